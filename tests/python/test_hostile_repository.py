"""A hostile repository, or a careless caller, gets an error or a failed file, never a hang or a crash.

Each case runs in a child interpreter: what it guards against (a read that
blocks for good, memory without end, a segmentation fault) would otherwise
take the test run down with it. Children cap their address space, so
endless reading ends as an error instead of exhausting the machine.
"""
import os
import re
import shutil
import subprocess

import pytest

from conftest import run_child
from kolma_native import Atlas, compute_file_hash

CHILD_PRELUDE = """
import os, resource, sys
if "asan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer reserves far more address space
    resource.setrlimit(resource.RLIMIT_AS, (3 << 30, 3 << 30))
import kolma_native as k
root = os.environ["KOLMA_TEST_ROOT"]
"""


def child(code, root, **kwargs):
    return run_child(CHILD_PRELUDE + code, env_extra={"KOLMA_TEST_ROOT": str(root)}, **kwargs)


def plant(root, relative, kind):
    path = root / relative
    path.parent.mkdir(parents=True, exist_ok=True)
    if kind == "fifo":
        os.mkfifo(path)
    else:
        os.symlink("/dev/zero", path)


# ---- special files planted where the index and the firewall read ----


@pytest.mark.parametrize("relative", ["pipe.py", ".kolmaignore", ".gitignore", ".git/info/exclude",
                                      ".kolma/config.toml"])
@pytest.mark.parametrize("kind", ["fifo", "zero"])
def test_special_files_do_not_stall_the_index(make_project, relative, kind):
    root = make_project({"ok.py": "def fine():\n    return 1\n", ".git/info/.keep": ""})
    plant(root, relative, kind)
    done = child("""
a = k.Atlas(root)
report = a.scan()
print(report["files_parsed"], sorted(os.path.basename(f["path"]) for f in report["failed_files"]))
print([h["file_path"] for h in a.grep_spans("fine")])
""", root)
    assert done.returncode == 0, done.stderr.decode()
    parsed, grep = done.stdout.decode().splitlines()
    # A .py entry that is no regular file fails alone; planted ignore and
    # configuration files count as absent.
    failed = "['pipe.py']" if relative == "pipe.py" and kind == "fifo" else "[]"
    assert parsed == f"1 {failed}"
    assert grep == "['ok.py']"


@pytest.mark.parametrize("kind", ["fifo", "zero"])
def test_special_firewall_policy_falls_back_to_the_defaults(tmp_path, kind):
    plant(tmp_path, ".kolma/firewall.yaml", kind)
    done = child("""
f = k.Firewall(root)
print(f.get_policy_info()["config_source"])
try:
    f.analyze_file(root + "/.kolma/firewall.yaml")
except RuntimeError as e:
    print(e)
""", tmp_path)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().splitlines() == [
        "production_defaults", "Failed to parse file: Cannot read file: Invalid argument (os error 22)"]


@pytest.mark.skipif(os.geteuid() != 0, reason="device nodes need root (a project unpacked as root can carry them)")
def test_a_device_node_in_the_project_is_not_read(make_project):
    root = make_project({"ok.py": "def fine():\n    return 1\n"})
    os.mknod(root / "zero.py", 0o600 | 0o020000, os.makedev(1, 5))
    done = child("""
a = k.Atlas(root)
print(a.scan()["files_failed"])
try:
    a.read_span("zero.py", 1, 1)
except RuntimeError as e:
    print(e)
""", root)
    assert done.returncode == 0, done.stderr.decode()
    failed, span = done.stdout.decode().splitlines()
    assert failed == "1"
    assert span.endswith("zero.py: Failed to read line 1: Invalid argument (os error 22)")


@pytest.mark.skipif(shutil.which("git") is None, reason="needs git")
def test_a_stuck_git_does_not_stall_the_staleness_gate(make_project):
    root = make_project({"ok.py": "def fine():\n    return 1\n"})
    git = ["git", "-c", "user.name=t", "-c", "user.email=t@t", "-c", "commit.gpgsign=false"]
    subprocess.run(git + ["init", "-q"], cwd=root, check=True)
    subprocess.run(git + ["add", "ok.py"], cwd=root, check=True)
    subprocess.run(git + ["commit", "-qm", "x"], cwd=root, check=True)
    Atlas(str(root)).scan()  # stores the commit, so the next query asks git again
    # git blocks for good reading a FIFO as its HEAD.
    os.remove(root / ".git" / "HEAD")
    os.mkfifo(root / ".git" / "HEAD")
    done = child("print([r['qualified_name'] for r in k.Atlas(root).search('fine')])", root)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().strip() == "['ok.fine']"


# ---- arguments a careless caller passes ----


def test_a_nul_in_a_path_argument_names_no_file(make_project):
    root = make_project({"ok.py": "x = 1\n"})
    # The system would read up to the NUL: another directory, another file.
    with pytest.raises(FileNotFoundError, match="Project not found"):
        Atlas(f"{root}\0/elsewhere")
    with pytest.raises(OSError, match="file name contained an unexpected NUL byte"):
        compute_file_hash(f"{root}/ok.py\0.bak")


# ---- host code run in the middle of a parse ----


def test_a_tree_changed_while_it_is_walked_does_not_crash(make_project):
    root = make_project({"mod.py": "import os\n" + "".join(f"def f{i}(x):\n    return g(x)\n" for i in range(40))})
    done = child("""
import ast, gc
original = ast.parse
trees = []

def emptying_lineno(node):
    # Runs whenever the walker reads a function's line: it empties and
    # refills the module body the walker is iterating.
    if trees:
        body = trees.pop().body
        body.clear()
        body.extend(ast.Pass() for _ in range(500))
        gc.collect()
    return node.__dict__.get("lineno", 1)

def parse(source, *args, **kwargs):
    tree = original(source, *args, **kwargs)
    trees.append(tree)
    ast.FunctionDef.lineno = property(emptying_lineno)
    return tree

ast.parse = parse
report = k.Atlas(root).scan()
print(report["files_parsed"], report["files_failed"])
""", root)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().split() == ["1", "0"]


DEEP_SOURCE = "def f():\n    return g(a" + "+a" * 3900 + ")\n"
SMALL_STACK_THREAD = """
import threading
sys.setrecursionlimit(100000)
threading.stack_size(512 * 1024)
out = []
def run():
    try:
        out.append(WORK)
    except BaseException as e:
        out.append(f"{type(e).__name__}: {e}")
worker = threading.Thread(target=run)
worker.start()
worker.join()
print(out)
"""


def test_a_deep_tree_in_a_small_thread_stack_fails_the_file_only(make_project):
    # A raised recursion limit lets the host build the tree; the thread's
    # stack, not a level count, is what the walkers must not exceed. What the
    # host itself does with this tree differs between versions, so ask it
    # first and hold the index to the same outcome.
    root = make_project({"deep.py": DEEP_SOURCE, "ok.py": "x = 1\n"})
    host = child("import ast\n" + SMALL_STACK_THREAD.replace(
        "WORK", "type(ast.parse(open(os.path.join(root, 'deep.py')).read())).__name__"), root)
    if host.returncode < 0:
        pytest.skip(f"this interpreter itself crashes (signal {-host.returncode}) building the tree on a small thread stack")
    assert host.returncode == 0, host.stderr.decode()
    host_outcome = host.stdout.decode()

    done = child(SMALL_STACK_THREAD.replace(
        "WORK", "(lambda r: (r['files_parsed'], [f['error'] for f in r['failed_files']]))(k.Atlas(root).scan())"), root)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().startswith("[(1, [")
    if host_outcome == "['Module']\n":
        assert "Syntax tree nested deeper than the thread's stack allows" in done.stdout.decode()
    else:  # the host refused the tree: its own error is the file's
        host_error = host_outcome.strip()[2:-2]
        assert host_error.startswith("RecursionError: ")
        assert host_error in done.stdout.decode()


# ---- what the repository's names can do to the log ----


def test_control_characters_in_file_names_reach_the_log_escaped(make_project):
    root = make_project({"ok.py": "x = 1\n"})
    (root / "evil\x1b]0;owned\x07\x9b31m.py").write_text("y = 2\n")
    done = child("""
k.init_logging("debug")
k.Atlas(root).scan()
""", root)
    assert done.returncode == 0, done.stderr.decode()
    log = done.stderr.decode()
    assert "evil\\u{1b}]0;owned\\u{7}\\u{9b}31m.py" in log
    # The only escapes left are the formatter's own colours.
    assert re.sub(r"\x1b\[\d+m", "", log).count("\x1b") == 0
    assert "\x07" not in log and "\x9b" not in log
