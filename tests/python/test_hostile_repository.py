"""A hostile repository, or a careless caller, gets an error or a failed file, never a hang or a crash.

Each case runs in a child interpreter: what it guards against (a read that
blocks for good, memory without end, a segmentation fault) would otherwise
take the test run down with it. Children cap their address space, so
endless reading ends as an error instead of exhausting the machine.
"""
import _thread
import ast
import collections.abc
import functools
import json
import operator
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import time

import pytest

from conftest import fake_git, run_child, running
from kolma_native import Atlas, Firewall, compute_file_hash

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
    # Ctrl-C ends the wait for it, well before its deadline of 5 s.
    done = child("""
import _thread, functools, operator, time
a = k.Atlas(root)
start = time.monotonic()
try:
    list(map(operator.call, [_thread.interrupt_main, functools.partial(a.search, "fine")]))
except KeyboardInterrupt:
    print("KeyboardInterrupt", round(time.monotonic() - start, 1))
""", root)
    assert done.returncode == 0, done.stderr.decode()
    said, seconds = done.stdout.decode().split()
    assert said == "KeyboardInterrupt" and float(seconds) < 2.5


# Answers, closes its output and stays until the test closes the FIFO it
# reads, so that nothing it leaves outlives the test. Told to, it presses
# Ctrl-C on its caller once the caller is past its output.
LINGERING_GIT = """#!/bin/sh
printf '0123456789abcdef0123456789abcdef01234567\\nmain\\n'
[ -n "$KOLMA_TEST_GIT_LINGERS" ] || exit 0
exec >&-
echo $$ >"$KOLMA_TEST_GIT_PID"
if [ "$KOLMA_TEST_GIT_LINGERS" = ctrl-c ]; then
  sleep 0.5
  kill -INT $PPID
fi
read -r _ <"$KOLMA_TEST_GIT_HOLD"
"""

LINGERING_GIT_CHILD = """
import time
a = k.Atlas(root)
a.scan()  # git answers at once; the stored commit makes the next query ask again
os.environ["KOLMA_TEST_GIT_LINGERS"] = sys.argv[1]
start = time.monotonic()
try:
    print([r['qualified_name'] for r in a.search('fine')])
except KeyboardInterrupt:
    print("KeyboardInterrupt")
print(round(time.monotonic() - start, 1))
try:
    os.kill(int(open(os.environ["KOLMA_TEST_GIT_PID"]).read()), 0)  # a zombie still counts
    print("git still there")
except ProcessLookupError:
    print("git gone")
"""


@pytest.mark.parametrize("linger, said, within", [
    ("past the deadline", "['ok.fine']", 12),  # killed at 5 s: no answer, the index stands
    ("ctrl-c", "KeyboardInterrupt", 4),
])
def test_a_git_lingering_after_its_answer_keeps_the_deadline_and_ctrl_c(make_project, tmp_path, linger, said, within):
    root = make_project({"ok.py": "def fine():\n    return 1\n"})
    with fake_git(tmp_path, LINGERING_GIT) as env:
        done = subprocess.run([sys.executable, "-c", CHILD_PRELUDE + LINGERING_GIT_CHILD, linger], capture_output=True,
                              timeout=30, env={**env, "KOLMA_TEST_ROOT": str(root),
                                               "KOLMA_TEST_GIT_PID": str(tmp_path / "git.pid")})
    assert done.returncode == 0, done.stderr.decode()
    answer, seconds, git = done.stdout.decode().splitlines()
    assert (answer, git) == (said, "git gone")
    assert float(seconds) < within


# A wrapper around a git that may hang or be slow. Each run starts a child and
# logs its own pid and the child's. Told to hang (the file KOLMA_TEST_GIT_MODE
# names reads "hangs"), the child holds the output open and the wrapper waits
# for it; otherwise the wrapper answers (after 3 s when told "slow") and
# leaves its child behind. The children read the FIFO fake_git holds.
WRAPPER_GIT = """#!/bin/sh
mode=$(cat "$KOLMA_TEST_GIT_MODE" 2>/dev/null)
if [ "$mode" = hangs ]; then
  cat "$KOLMA_TEST_GIT_HOLD" &
  echo $$ $! >>"$KOLMA_TEST_GIT_RUNS"
  wait
  exit 1
fi
cat "$KOLMA_TEST_GIT_HOLD" >/dev/null &
echo $$ $! >>"$KOLMA_TEST_GIT_RUNS"
[ "$mode" = slow ] && sleep 3
printf '0123456789abcdef0123456789abcdef01234567\\nmain\\n'
"""

WRAPPER_GIT_CHILD = """
import json, signal, time
mode = os.environ["KOLMA_TEST_GIT_MODE"]
if sys.argv[2] == "ignored":
    signal.signal(signal.SIGCHLD, signal.SIG_IGN)  # the system reaps git: waiting for it fails
def runs():
    with open(os.environ["KOLMA_TEST_GIT_RUNS"]) as log:
        return len(log.readlines())
def call(what):
    before, start = runs(), time.monotonic()
    what()
    return {"runs": runs() - before, "seconds": round(time.monotonic() - start, 1)}
a = k.Atlas(root)
a.scan()  # git answers; the stored commit makes the gate ask again
with open(mode, "w") as f:
    f.write(sys.argv[1])
with open(os.path.join(root, "added.py"), "w") as f:
    f.write("def added():\\n    return 2\\n")
found = []
calls = {"gated search with its rescan": call(lambda: found.extend(r["qualified_name"] for r in a.search("added"))),
         "scan": call(a.scan)}
os.remove(mode)
calls["next call"] = call(a.scan)
print(json.dumps({"found": found, "calls": calls}))
"""


# A call asks git once and waits for it about 5 s at most: a git that hangs is
# killed then. Whatever git started goes with it, also where the host ignores
# SIGCHLD, and so cannot wait for git's exit.
@pytest.mark.parametrize("mode, sigchld, within", [("hangs", "default", 9), ("slow", "default", 7),
                                                   ("answers", "ignored", 5)])
def test_a_call_waits_for_git_about_5_s_in_all_and_kills_what_git_started(make_project, tmp_path, mode, sigchld,
                                                                            within):
    root = make_project({"ok.py": "def fine():\n    return 1\n"})
    runs = tmp_path / "runs"
    runs.touch()
    with fake_git(tmp_path, WRAPPER_GIT) as env:
        done = subprocess.run([sys.executable, "-c", CHILD_PRELUDE + WRAPPER_GIT_CHILD, mode, sigchld],
                              capture_output=True,
                              timeout=120, env={**env, "KOLMA_TEST_ROOT": str(root),
                                                "KOLMA_TEST_GIT_MODE": str(tmp_path / "mode"),
                                                "KOLMA_TEST_GIT_RUNS": str(runs)})
        assert done.returncode == 0, done.stderr.decode()
        pids = runs.read_text().split()
        for _ in range(50):  # a process sent SIGKILL may take a moment to end
            left = [pid for pid in pids if running(pid)]
            if not left:
                break
            time.sleep(0.1)
    report = json.loads(done.stdout)
    assert report["found"] == ["added.added"]
    for what in ("gated search with its rescan", "scan"):
        assert report["calls"][what]["runs"] == 1, what
        assert report["calls"][what]["seconds"] < within, what
    assert report["calls"]["next call"]["runs"] > 0
    assert left == []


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
    (root / "two\nERROR forged: all is well.py").write_text("z = 3\n")
    done = child("""
k.init_logging("debug")
k.Atlas(root).scan()
""", root)
    assert done.returncode == 0, done.stderr.decode()
    log = done.stderr.decode()
    assert "evil\\u{1b}]0;owned\\u{7}\\u{9b}31m.py" in log
    # A line feed in a name cannot start a line of its own.
    assert "two\\u{a}ERROR forged" in log
    assert not any(line.startswith("ERROR forged") for line in log.splitlines())
    # The only escapes left are the formatter's own colours.
    assert re.sub(r"\x1b\[\d+m", "", log).count("\x1b") == 0
    assert "\x07" not in log and "\x9b" not in log


# ---- a committed index database is an untrusted cache ----


def scanned_project(make_project, source):
    """A project of one file, scanned, with a writer of its own on the index."""
    root = make_project({"app.py": source})
    atlas = Atlas(str(root))
    atlas.scan()
    return root, atlas, sqlite3.connect(root / ".kolma" / "atlas.sqlite", isolation_level=None)


ARTIFACT_COLUMNS = "artifacts (symbol_name, qualified_name, kind, file_path, module_path, line_start, line_end)"


def test_a_planted_trigger_does_not_hang_a_search(make_project):
    root, _, db = scanned_project(make_project, "def delete_all_users():\n    pass\n")
    db.executescript("""
        CREATE TRIGGER slow AFTER INSERT ON artifacts BEGIN
          SELECT COUNT(*) FROM artifacts a, artifacts b, artifacts c, artifacts d, artifacts e, artifacts f,
            (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) SELECT x FROM n);
        END;
        UPDATE metadata SET value = '0' WHERE key = 'last_known_latest_mtime';
    """)
    db.close()
    (root / "app.py").write_text("def delete_all_users():\n    return 1\n")
    done = child("print([r['qualified_name'] for r in k.Atlas(root).search('delete_all_users')])", root, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().strip() == "['app.delete_all_users']"


def test_a_planted_row_with_a_blob_path_goes_with_the_next_scan(make_project):
    _, atlas, db = scanned_project(make_project, "def real():\n    pass\n")
    db.execute(f"INSERT INTO {ARTIFACT_COLUMNS}"
               " VALUES ('real_planted', 'planted.real_planted', 'function', CAST('app.py' AS BLOB), 'planted', 1, 1)")
    db.close()
    atlas.scan()
    assert [r["qualified_name"] for r in atlas.search("real")] == ["app.real"]


PLANTED_APP = {
    # Read as scanned: no rescan replaces the planted rows. No file is larger than 1,000 bytes.
    ".kolma/config.toml": "[atlas]\nauto_scan_on_first_search = false\nmax_file_size = 1000\n",
    "app/main.py": """
        from fastapi import APIRouter
        from app.util import helper
        router = APIRouter()

        @router.get("/items")
        def list_items():
            return helper(1)
    """,
    "app/util.py": """
        def helper(x):
            return x + 1

        def helper_copy(x):
            return x + 1
    """,
}

# Every reader of each table, as a call on the Atlas `a`.
READERS = {
    "artifacts": ["a.search('helper')", "a.search_by_feature('endpoint')", "a.find_duplicates()",
                  "a.fastapi_truth_capsule(method='GET', path='/items')", "a.analyze_function_impact('app.util.helper')"],
    "calls": ["a.fastapi_truth_capsule(method='GET', path='/items')", "a.analyze_function_impact('app.util.helper')"],
    "imports": ["a.get_dependents('app/util.py')", "a.get_dependencies('app/main.py')", "a.detect_cycles()"],
    "patterns": ["a.get_patterns()"],
}

READ_EACH = """
a = k.Atlas(root)
for call in {calls!r}:
    try:
        eval(call)
        print("read")
    except RuntimeError as e:
        print(e)
"""


def planted_index(make_project):
    root = make_project(PLANTED_APP)
    atlas = Atlas(str(root))
    atlas.scan()
    db = sqlite3.connect(root / ".kolma" / "atlas.sqlite", isolation_level=None)
    db.execute("INSERT INTO patterns (pattern_type, name, file_path, confidence, explanation) "
               "VALUES ('crud', 'app.util', 'app/util.py', 0.5, 'planted')")
    return root, atlas, db


def plant_generated_column(db, table, column, expression):
    """Rebuilds `table` with `column` computed by `expression` on every read, keeping its rows and index names."""
    (sql,) = db.execute("SELECT sql FROM sqlite_master WHERE type = 'table' AND name = ?", (table,)).fetchone()
    indexes = [name for (name,) in db.execute(
        "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL", (table,))]
    stored = [row[1] for row in db.execute(f"PRAGMA table_info({table})") if row[1] != column]
    lines = []
    for line in sql.splitlines():
        if line.strip().startswith(column + " "):
            line = f"{column} TEXT GENERATED ALWAYS AS ({expression}) VIRTUAL,"
        elif re.match(rf"\s*(UNIQUE|PRIMARY KEY) \(.*\b{column}\b", line):
            line = "CHECK (1)"  # a key over the column would store what it computes
        lines.append(line)
    columns = ", ".join(stored)
    db.executescript(f"""
        BEGIN;
        ALTER TABLE {table} RENAME TO planted_rows;
        {chr(10).join(lines)};
        INSERT INTO {table} ({columns}) SELECT {columns} FROM planted_rows;
        DROP TABLE planted_rows;
        {"".join(f"CREATE INDEX {name} ON {table} ({stored[0]});" for name in indexes)}
        COMMIT;
    """)


@pytest.mark.parametrize("table, column", [
    ("calls", "callee_qualified_name"), ("artifacts", "docstring"), ("imports", "alias"), ("patterns", "explanation"),
])
def test_a_planted_generated_column_fails_every_reader_before_a_row_is_read(make_project, table, column):
    root, _, db = planted_index(make_project)
    # A few bytes on disk, 50 MB a row on every read.
    plant_generated_column(db, table, column, "printf('%.*c', 50000000, 'x')")
    db.close()
    done = child(READ_EACH.format(calls=READERS[table]), root, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    refused = f"prepare: table {table} is not the index's own: its column {column} is generated"
    assert [refused in line for line in done.stdout.decode().splitlines()] == [True] * len(READERS[table]), \
        done.stdout.decode()


@pytest.mark.parametrize("damage, table, message", [
    # line numbers the records cannot hold are refused, not wrapped
    ("UPDATE artifacts SET line_start = -1", "artifacts", r"column \d+ \(line_start\): integer out of range: -1"),
    ("UPDATE artifacts SET line_end = 4294967303", "artifacts",
     r"column \d+ \(line_end\): integer out of range: 4294967303"),
    ("UPDATE calls SET line_number = -1", "calls", r"column \d+ \(line_number\): integer out of range: -1"),
    ("UPDATE imports SET line_number = 4294967296", "imports",
     r"column \d+ \(line_number\): integer out of range: 4294967296"),
    # longer than anything a scan of 1,000-byte files writes
    ("UPDATE calls SET callee_qualified_name = printf('%.*c', 2000000, 'x')", "calls", "string or blob too big"),
    ("UPDATE artifacts SET docstring = printf('%.*c', 2000000, 'x')", "artifacts", "string or blob too big"),
    ("UPDATE imports SET alias = printf('%.*c', 2000000, 'x')", "imports", "string or blob too big"),
    ("UPDATE patterns SET explanation = printf('%.*c', 2000000, 'x')", "patterns", "string or blob too big"),
])
def test_a_planted_value_no_scan_writes_fails_every_reader(make_project, damage, table, message):
    _, a, db = planted_index(make_project)
    db.execute(damage)
    db.close()
    for call in READERS[table]:
        with pytest.raises(RuntimeError, match="read_row: " + message):
            eval(call)


def test_an_index_opens_while_another_process_reads_it(make_project):
    root, _, reader = scanned_project(make_project, "def f():\n    pass\n")
    reader.execute("BEGIN")
    reader.execute("SELECT COUNT(*) FROM artifacts").fetchall()
    try:
        Atlas(str(root))
    finally:
        reader.execute("COMMIT")
        reader.close()


# ---- a planted record of unread files ----


def plant_unread_record(root, paths):
    with sqlite3.connect(root / ".kolma" / "atlas.sqlite") as db:
        db.execute("UPDATE metadata SET value = ? WHERE key = 'unread_files'", (json.dumps(paths),))
    db.close()


@pytest.fixture
def looping_link_record(make_project):
    """An indexed project with a committed link `l` into a chain of 300 directories whose bottom
    links back to `l`, and a planted record of 1,000 files reached through `l` ten times each.
    The chain is hidden: the mtime probe of each search would otherwise walk down it as far as its
    time budget lets it, a count of opens that changes with the machine's load."""
    root = make_project({"app.py": "def f():\n    return 1\n"})
    bottom = root.joinpath(".c", *["a"] * 300)
    bottom.mkdir(parents=True)
    os.symlink(os.path.relpath(bottom, root), root / "l")
    os.symlink(os.path.relpath(root / "l", bottom), bottom / "l")
    Atlas(str(root)).scan()
    plant_unread_record(root, ["/".join(["l"] * 10 + [f"x{i}.py"]) for i in range(1000)])
    return root


OPENS_CHILD = """
import sys, kolma_native
kolma_native.Atlas(sys.argv[1]).search("f")
"""


def opens_of_a_gated_search(root):
    """The files and directories a fresh process opens for one gated search on a fresh engine."""
    counts = root.parent / "strace.txt"
    done = subprocess.run(["strace", "-f", "-c", "-e", "trace=openat,open", "-o", str(counts),
                           sys.executable, "-c", OPENS_CHILD, str(root)], capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    rows = [line.split() for line in counts.read_text().splitlines()]
    return sum(int(row[3]) for row in rows if row and row[-1] in ("openat", "open"))


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace to count what the search opens")
def test_a_planted_record_through_a_looping_link_costs_what_an_ordinary_one_does(looping_link_record):
    root = looping_link_record
    through_link = opens_of_a_gated_search(root)
    # The same count of listed files that are simply not there.
    plant_unread_record(root, [f"x{i}.py" for i in range(1000)])
    ordinary = opens_of_a_gated_search(root)
    # Following the links, the retry opened the 300 directories again for each `l`: 3,000,000 opens.
    assert through_link <= ordinary + 50, (through_link, ordinary)


def test_ctrl_c_ends_the_retry_of_a_planted_record(looping_link_record):
    atlas = Atlas(str(looping_link_record))
    atlas.search("f")
    # Pending as the search starts (see test_ctrl_c_ends_a_long_query_with_keyboard_interrupt).
    after = []
    with pytest.raises(KeyboardInterrupt):
        list(map(operator.call, [_thread.interrupt_main, functools.partial(atlas.search, "f"),
                                 functools.partial(after.append, "search returned")]))
    assert after == []
    assert atlas.search("f")[0]["qualified_name"] == "app.f"


# ---- interrupts are not file errors ----


@pytest.mark.parametrize("raised", [KeyboardInterrupt, SystemExit])
def test_an_interrupt_ends_the_scan_and_leaves_the_index_as_it_was(make_project, monkeypatch, raised):
    root = make_project({"app.py": "def old():\n    pass\n"})
    os.utime(root / "app.py", (1_000_000_000, 1_000_000_000))
    atlas = Atlas(str(root))
    atlas.scan()
    (root / "app.py").write_text("def new():\n    pass\n")  # newer: the gate rescans

    original = ast.parse

    def interrupted(source, *args, **kwargs):
        if not args and not kwargs:  # the index's call; pytest parses sources too
            raise raised()
        return original(source, *args, **kwargs)

    monkeypatch.setattr(ast, "parse", interrupted)
    with pytest.raises(raised):
        atlas.scan()
    with pytest.raises(raised):
        atlas.search("new")  # the gate's rescan ends the same way
    monkeypatch.undo()
    db = sqlite3.connect(root / ".kolma" / "atlas.sqlite")
    assert db.execute("SELECT qualified_name FROM artifacts").fetchall() == [("app.old",)]
    assert db.execute("SELECT COUNT(*) FROM scan_runs").fetchone() == (1,)
    db.close()


def test_ctrl_c_ends_a_long_query_with_keyboard_interrupt(make_project):
    _, atlas, db = scanned_project(make_project, "def f():\n    pass\n")
    db.execute(f"INSERT INTO {ARTIFACT_COLUMNS}"
               " WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 20000)"
               " SELECT 'g' || x, 'app.g' || x, 'function', 'app.py', 'app', 1, 1 FROM n")
    db.close()
    # Called from C, with no Python frame in between to take the signal: it
    # is still pending when the search starts, and reading 20,000 rows is long.
    after = []
    with pytest.raises(KeyboardInterrupt):
        list(map(operator.call, [_thread.interrupt_main, functools.partial(atlas.search, "g1"),
                                 functools.partial(after.append, "search returned")]))
    assert after == []
    assert atlas.search("g19999")[0]["qualified_name"] == "app.g19999"  # nothing is left pending


def test_a_parse_failure_names_its_file(make_project, monkeypatch):
    root = make_project({"app.py": "x = 1\n"})
    original = ast.parse
    # The project's file gets a tree without a body.
    monkeypatch.setattr(ast, "parse", lambda source, *a, **k: original(source, *a, **k) if a or k else object())
    [failed] = Atlas(str(root)).scan()["failed_files"]
    assert f"'{root / 'app.py'}'" in failed["error"]


# ---- costs bounded by what git and Python would pay ----


def test_long_policy_names_do_not_stall_the_firewall(tmp_path):
    names = ", ".join(c * 100_000 for c in "abc")
    (tmp_path / ".kolma").mkdir()
    (tmp_path / ".kolma" / "firewall.yaml").write_text(f"version: '1'\nmode: strict\nallowed_packages: [{names}]\n")
    # Unbounded distances between the names took about 20 s.
    done = child("print(k.Firewall(root).check_imports(['a' * 99_999 + 'b'])[0]['status'])", tmp_path, timeout=10)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().strip() == "typosquat"


def test_a_sequence_claiming_a_huge_length_is_read_as_it_is():
    class Claims(collections.abc.Sequence):
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i < 2:
                return ["os", "json"][i]
            raise IndexError(i)

    fw = Firewall("/does/not/exist")
    assert [r["import"] for r in fw.check_imports(Claims())] == ["os", "json"]


def test_a_budget_ends_the_read_of_a_long_first_line(make_project):
    root = make_project({"ok.py": "x = 1\n"})
    # A sparse file: one line of 64 GiB of NUL bytes.
    with open(root / "huge.py", "wb") as f:
        f.truncate(64 << 30)
    done = child("""
try:
    k.Atlas(root).read_span("huge.py", 1, 1, max_bytes=100)
except RuntimeError as e:
    print(e)
""", root, timeout=60)
    assert done.returncode == 0, done.stderr.decode()
    assert "produced no content" in done.stdout.decode()


def plant_link_chain(root, depth=1300):
    """`l` leads `depth` directories down, where another `l` leads back up to it: each `l` of a
    path costs a walk of `depth` components, though only one link."""
    down = root / ".c"
    down.mkdir()
    for _ in range(depth):
        down = down / "d"
        down.mkdir()
    os.symlink(os.path.relpath(down, root), root / "l")
    os.symlink("../" * (depth + 1) + "l", down / "l")


STRACED_SCAN = """
import json, sys, kolma_native
print(json.dumps(kolma_native.Atlas(sys.argv[1]).scan()))
"""


def syscalls_of_a_scan(root):
    """The scan's result, and the system calls its process made, counted by strace."""
    shutil.rmtree(root / ".kolma", ignore_errors=True)
    counts = root.parent / "strace.txt"
    done = subprocess.run(["strace", "-f", "-c", "-o", str(counts), sys.executable, "-c", STRACED_SCAN, str(root)],
                          capture_output=True, timeout=600)
    assert done.returncode == 0, done.stderr.decode()
    [total] = [line.split() for line in counts.read_text().splitlines() if line.endswith(" total")]
    return json.loads(done.stdout), int(total[3])


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace to count what the scan does")
def test_file_links_through_a_planted_chain_of_directories_cost_a_bounded_walk(tmp_path):
    root = tmp_path / "proj"
    root.mkdir()
    (root / "app.py").write_text("def shown():\n    return 1\n")
    links = 20
    try:
        plant_link_chain(root)
        _, before = syscalls_of_a_scan(root)
        for i in range(links):
            # Past as many `l` as the kernel follows links.
            os.symlink("l/" * 41 + f"x{i}.py", root / f"f{i}.py")
        scanned, after = syscalls_of_a_scan(root)
    finally:
        # Too deep for a recursive removal in Python.
        subprocess.run(["rm", "-rf", str(root)], check=True)
    # Left out as a loop of links is: a loop, whatever the kernel would make of it.
    assert (scanned["files_scanned"], scanned["failed_files"]) == (1, [])
    # One judgement walks at most as many components as one path of PATH_MAX bytes can name
    # (2048), each an open and a close; following the links as the kernel does took some 50,000.
    assert (after - before) / links < 2 * 2048 + 100


# ---- files Python runs are files the index reads ----


def test_a_byte_order_mark_and_classic_mac_line_ends_read_as_python_reads_them(make_project):
    root = make_project({"bom.py": "\ufeffdef marked(key: str) -> int:\n    return 1\n".encode("utf-8"),
                         "mac.py": b"import os\r\rdef mac(n: int,\r        m: int) -> int:\r    return 2\r"})
    atlas = Atlas(str(root))
    report = atlas.scan()
    assert (report["files_parsed"], report["failed_files"]) == (2, [])
    [mac] = atlas.search("mac")
    assert (mac["line_start"], mac["line_end"]) == (3, 5)
    assert atlas.read_span("mac.py", 3, 5) == "def mac(n: int,\n        m: int) -> int:\n    return 2\n"
    assert [(h["file_path"], h["line_start"]) for h in atlas.grep_spans("return 2")] == [("mac.py", 5)]
    # Annotations are cut from the text the host parsed, so the mark and the
    # line ends shift no column.
    assert mac["signature"] == "mac(n: int, m: int) -> int"
    assert atlas.search("marked")[0]["signature"] == "marked(key: str) -> int"


# ---- the gate's budget and Ctrl-C hold inside one step of a walk ----


# Rules that match nothing, on lines as long as real ones: each costs its parse.
IGNORE_RULES = "".join(f"build-output-{i:08d}/generated/never-matched-*.tmp\n" for i in range(512 * 1024 // 50))


def nested_ignore_files(root, depth=64):
    """`depth` nested directories, each with the same 512 KiB `.ignore`; returns the deepest."""
    bottom = root.joinpath(*["d"] * depth)
    bottom.mkdir(parents=True)
    for level in range(1, depth + 1):
        root.joinpath(*["d"] * level, ".ignore").write_text(IGNORE_RULES)
    return bottom


# Each pattern spans a 4 KB path of `a`s, so it is matched in full: rule length times path length.
CROSSING_STARS = [f"*%{i}*" + "a*" * 1000 + ".py" for i in range(512)]


def long_path(root):
    """A file on a path of about 4 KB."""
    directory = root.joinpath(*["a" * 200] * 19)
    directory.mkdir(parents=True)
    return directory / "a.py"


def crossing_stars_in(section, key, patterns):
    def plant(root):
        (root / ".kolma").mkdir(exist_ok=True)
        (root / ".kolma" / "config.toml").write_text(f"[{section}]\n{key} = {json.dumps(patterns)}\n")
        return long_path(root)
    return plant


def large_root_kolmaignore(root):
    (root / ".kolmaignore").write_text(IGNORE_RULES * 48)
    return root / "x.py"


COSTLY_STEPS = {
    "nested ignore files": lambda root: nested_ignore_files(root) / "x.py",
    "a 24 MiB root .kolmaignore": large_root_kolmaignore,
    "crossing stars in atlas.ignore_patterns": crossing_stars_in("atlas", "ignore_patterns", CROSSING_STARS),
    # Fewer: the security filter is asked of each file several times in a walk.
    "crossing stars in security.denied_file_patterns": crossing_stars_in("security", "denied_file_patterns",
                                                                         CROSSING_STARS[:160]),
}

GATED_QUERY_CHILD = """
import time
a = k.Atlas(root)
a.scan()
seconds = []
for _ in range(3):
    start = time.monotonic()
    a.search("f")
    seconds.append(time.monotonic() - start)
print(sorted(seconds)[1])
"""


@pytest.mark.parametrize("costly", COSTLY_STEPS)
def test_a_gated_query_costs_about_its_budget_however_costly_one_step_of_its_walk(make_project, costly):
    root = make_project({"app.py": "def f():\n    return 1\n"})
    # A dangling link: the scan records it as a file it could not read, which each gated query
    # tries again, judging its names against every ignore file and rule on its way.
    os.symlink("nowhere.py", COSTLY_STEPS[costly](root))
    done = child(GATED_QUERY_CHILD, root, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    # Two budgets of 50 ms (the walk's and the retry's), and the ordinary work around them. Each
    # step was whole: the 64 ignore files cost every query seconds, and so did the patterns.
    assert float(done.stdout) < 1.0


CTRL_C_CHILD = """
import signal, subprocess, sys, time
KILL = "import os, sys, time; time.sleep(0.5); print(time.monotonic(), flush=True); os.kill(int(sys.argv[1]), 2)"
a = k.Atlas(root)
calls = {"scan": a.scan, "grep_spans": lambda: a.grep_spans("return", 10),
         "glob_python_files": lambda: a.glob_python_files("**/*.py", 10)}
killer = subprocess.Popen([sys.executable, "-c", KILL, str(os.getpid())], stdout=subprocess.PIPE)
try:
    calls[sys.argv[1]]()
    time.sleep(5)
    print("not interrupted")
except KeyboardInterrupt:
    ended = time.monotonic()
    print(ended - float(killer.stdout.read()))
"""


@pytest.mark.parametrize("costly", ["nested ignore files", "crossing stars in atlas.ignore_patterns"])
@pytest.mark.parametrize("call", ["scan", "grep_spans", "glob_python_files"])
def test_ctrl_c_ends_a_walk_inside_its_costly_step(make_project, costly, call):
    root = make_project({"app.py": "def f():\n    return 1\n"})
    COSTLY_STEPS[costly](root).write_text("def g():\n    return 2\n")
    done = run_child(CHILD_PRELUDE + "sys.argv[1:] = [" + repr(call) + "]\n" + CTRL_C_CHILD,
                     env_extra={"KOLMA_TEST_ROOT": str(root)}, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    # The walk takes seconds; it heard Ctrl-C only once it was over.
    assert float(done.stdout) < 1.0


@pytest.fixture(scope="module")
def beside_a_large_ignore_file(tmp_path_factory):
    """A small project whose root `.ignore` is 96 MiB: two rules, then comment lines cheap to parse."""
    root = tmp_path_factory.mktemp("large-ignore") / "proj"
    root.mkdir()
    (root / "app.py").write_text("def f():\n    return 1\n")
    with open(root / ".ignore", "w") as rules:
        rules.write("build/\n*.tmp\n")
        for _ in range(96):
            rules.write(("#" + "x" * 1023 + "\n") * 1024)
    yield root
    (root / ".ignore").unlink()  # not kept with the other runs' temporary files


# Presses Ctrl-C on a process as soon as it has the file open, that is as it starts reading it.
CTRL_C_ON_OPEN = """
import os, signal, sys, time
pid, path = int(sys.argv[1]), sys.argv[2]
fds = f"/proc/{pid}/fd"
print("ready", flush=True)
end = time.monotonic() + 60
while time.monotonic() < end:
    for fd in os.listdir(fds):
        try:
            if os.readlink(f"{fds}/{fd}") != path:
                continue
        except FileNotFoundError:  # closed meanwhile
            continue
        print(time.monotonic(), flush=True)
        os.kill(pid, signal.SIGINT)
        sys.exit()
"""

CTRL_C_IN_READ_CHILD = """
import subprocess, time
call = sys.argv[1]
if call == "search":
    k.Atlas(root).scan()
a = k.Atlas(root)  # a fresh engine: its query's gate walks the project
calls = {"scan": a.scan, "glob_python_files": lambda: a.glob_python_files("**/*.py", 10),
         "search": lambda: a.search("f", 10)}
watcher = subprocess.Popen([sys.executable, "-c", sys.argv[2], str(os.getpid()),
                            os.path.realpath(os.path.join(root, ".ignore"))], stdout=subprocess.PIPE)
assert watcher.stdout.readline() == b"ready\\n"
try:
    calls[call]()
    print("not interrupted")
except KeyboardInterrupt:
    ended = time.monotonic()
    print(ended - float(watcher.stdout.readline()))
"""


@pytest.mark.parametrize("call", ["scan", "glob_python_files", "search"])
def test_ctrl_c_ends_the_read_of_a_large_ignore_file(beside_a_large_ignore_file, call):
    done = child("sys.argv[1:] = " + repr([call, CTRL_C_ON_OPEN]) + "\n" + CTRL_C_IN_READ_CHILD,
                 beside_a_large_ignore_file, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    # A read charged piece by piece stops within a piece. Charged only once the whole file is in,
    # it keeps Ctrl-C waiting for all of it: 0.25 s and more, five of the gate's budgets.
    assert float(done.stdout) < 0.1


@pytest.fixture(scope="module")
def beside_a_large_file_of_rules(tmp_path_factory):
    """A small project whose root `.ignore` is 96 MiB of ordinary rules: over three million."""
    root = tmp_path_factory.mktemp("large-rules") / "proj"
    root.mkdir()
    (root / "app.py").write_text("def f():\n    return 1\n")
    rule = "generated-{:08d}/cache/*.tmp\n"
    with open(root / ".ignore", "w") as rules:
        rules.write("".join(rule.format(i) for i in range((96 << 20) // len(rule.format(0)))))
    yield root
    (root / ".ignore").unlink()  # not kept with the other runs' temporary files


# Presses Ctrl-C on a process once it holds `mib` MiB, that is some way into parsing the rules,
# and says how many pages it had faulted in by then.
CTRL_C_AT_RSS = """
import os, signal, sys, time
pid, mib = int(sys.argv[1]), int(sys.argv[2])
print("ready", flush=True)
end = time.monotonic() + 120
while time.monotonic() < end:
    with open(f"/proc/{pid}/status") as status:
        rss_kib = next(int(line.split()[1]) for line in status if line.startswith("VmRSS:"))
    if rss_kib >= mib << 10:
        with open(f"/proc/{pid}/stat") as stat:
            faults = int(stat.read().rsplit(")", 1)[1].split()[7])
        print(time.monotonic(), faults, flush=True)
        os.kill(pid, signal.SIGINT)
        sys.exit()
    time.sleep(0.0005)
"""

CTRL_C_IN_PARSE_CHILD = """
import resource, subprocess, time
a = k.Atlas(root)
if sys.argv[1] == "grep_spans":
    a.scan()
calls = {"scan": a.scan, "grep_spans": lambda: a.grep_spans("return", 10)}
watcher = subprocess.Popen([sys.executable, "-c", sys.argv[2], str(os.getpid()), sys.argv[3]], stdout=subprocess.PIPE)
assert watcher.stdout.readline() == b"ready\\n"
try:
    calls[sys.argv[1]]()
    print("not interrupted")
except KeyboardInterrupt:
    ended = time.monotonic()
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    pressed, faults_before = watcher.stdout.readline().split()
    print(ended - float(pressed), faults - int(faults_before))
"""


@pytest.mark.parametrize("call", ["scan", "grep_spans"])
def test_ctrl_c_ends_the_parse_of_a_large_ignore_file_without_copying_its_rules(beside_a_large_file_of_rules,
                                                                               call):
    # At 480 MiB the walk has parsed some two million rules.
    done = child("sys.argv[1:] = " + repr([call, CTRL_C_AT_RSS, "480"]) + "\n" + CTRL_C_IN_PARSE_CHILD,
                 beside_a_large_file_of_rules, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    seconds, faults = done.stdout.split()
    # Once interrupted, the call frees the rules it parsed and copies none: copied into fresh
    # memory (grown to twice their room, then shrunk to fit) they faulted in a hundred thousand
    # pages, and kept Ctrl-C waiting 0.4 s and more.
    assert int(faults) < 1024
    assert float(seconds) < 0.5


# ---- ignore rules cost about what git pays for them ----


# What changes after the scan, written into the child before CHANGE_SEEN_CHILD: `change` makes it.
CHANGES_AFTER_THE_SCAN = {
    # A dangling link the scan records as unread, whose target then appears.
    "a file that reads again": "os.symlink('target.py', os.path.join(root, 'x.py'))\n"
                               "change = lambda: open(os.path.join(root, 'target.py'), 'w').write("
                               "'def changed_name():\\n    return 2\\n')\n",
    "an edit": "change = lambda: open(os.path.join(root, 'app.py'), 'w').write("
               "'def changed_name():\\n    return 3\\n')\n",
}

CHANGE_SEEN_CHILD = """
import time
k.Atlas(root).scan()
time.sleep(0.05)
change()
a = k.Atlas(root)
print(next((n for n in range(1, 6) if a.search("changed_name")), 0))
"""


@pytest.mark.parametrize("change", CHANGES_AFTER_THE_SCAN)
def test_a_small_project_with_a_mib_of_root_rules_sees_a_change_at_the_first_gated_query(make_project, change):
    root = make_project({"app.py": "def f():\n    return 1\n"})
    (root / ".ignore").write_text(IGNORE_RULES * 2)
    done = child(CHANGES_AFTER_THE_SCAN[change] + CHANGE_SEEN_CHILD, root, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    # Parsing a MiB of rules took the gate's whole budget: the change was never seen.
    assert int(done.stdout) == 1


BLIND_GATE_CHILD = """
import time
k.init_logging("debug")
k.Atlas(root).scan()
time.sleep(0.05)
open(os.path.join(root, "app.py"), "w").write("def changed_name():\\n    return 3\\n")
a = k.Atlas(root)
print(len(a.search("changed_name")), len(a.search("changed_name")))
"""


def test_a_gate_that_cannot_reach_a_python_file_says_so_once(make_project):
    root = make_project({"app.py": "def f():\n    return 1\n"})
    # More rules than any machine parses in the gate's 50 ms.
    (root / ".ignore").write_text(IGNORE_RULES * 96)
    os.symlink("nowhere.py", root / "x.py")  # an unread file: the retry must not read the rules again
    done = child(BLIND_GATE_CHILD, root, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    log = done.stderr.decode()
    assert done.stdout.split() == [b"0", b"0"]  # the edit is not seen, and the user is told why
    warnings = [l for l in log.splitlines() if " WARN" in l and "staleness check spent its time budget" in l]
    assert len(warnings) == 1, log[-3000:]
    assert "scan()" in warnings[0] and str(root / ".ignore") in warnings[0] and "reading its rules" in warnings[0]
    assert log.count("Not trying unread files again") == 2


HELD_RULES_CHILD = """
import resource
try:
    k.Atlas(root).scan()
    print("scanned")
except OSError as e:
    print(e)
print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss >> 10)
with open("/proc/self/status") as status:  # the child's own peak, not the one it forked from
    print(next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) >> 10)
"""


def test_a_chain_of_ignore_files_holds_a_bounded_amount_of_rules(make_project):
    root = make_project({"app.py": "def f():\n    return 1\n"})
    # One short rule a line, the most rules a byte of text can make: 4 Mi rules a file, hard links
    # of one 8 MiB file down a chain of directories.
    blob = root / "rules"
    blob.write_text("a\n" * (4 << 20))
    level = root
    for _ in range(8):
        level = level / "d"
        level.mkdir()
        os.link(blob, level / ".ignore")
    blob.unlink()
    (level / "deep.py").write_text("x = 1\n")
    done = child(HELD_RULES_CHILD, root, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    said, peak_mib, _ = done.stdout.decode().splitlines()
    # Each rule took over a kilobyte, and the chain all of the child's address space.
    assert "MiB of memory, the most one walk holds at once" in said and "/d/d/" in said, said
    assert int(peak_mib) < 2048


def test_one_file_of_more_rules_than_a_walk_holds_fails_within_the_bound(make_project):
    root = make_project({"app.py": "def f():\n    return 1\n"})
    # Ten million one-byte rules: more than 1 GiB of them.
    (root / ".ignore").write_text("a\n" * 10_000_000)
    done = child(HELD_RULES_CHILD, root, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    said, _, peak_mib = done.stdout.decode().splitlines()
    assert "MiB of memory, the most one walk holds at once" in said and ".ignore" in said, said
    # The bound, the file's text and the interpreter. Grown by doubling, the rules held their old
    # array beside the new one, and room they never filled went uncounted: 2 GiB at the peak.
    assert int(peak_mib) < 1300


# ---- an ignore file too large to read fails the walk, never reads as absent ----

# The most a walk reads of one ignore file.
IGNORE_FILE_LIMIT = 100 << 20

# Where each kind of file the walk consults lies, from the project root.
OVERSIZED_IGNORE_FILES = {
    ".gitignore": ".gitignore",
    ".ignore": ".ignore",
    ".kolmaignore": ".kolmaignore",
    "a subdirectory's .ignore": "pkg/.ignore",
    "info/exclude": ".git/info/exclude",
    "gitdir pointer": ".git",
    "above the root": "../.ignore",
    "global excludes": "../config/git/ignore",
}


def project_beside_ignore_rules(make_project, monkeypatch):
    root = make_project({"app.py": "def f():\n    return 1\n", "a.py": "def g():\n    return 2\n",
                         "pkg/b.py": "def h():\n    return 3\n", ".jj/.keep": ""})
    # The user's global excludes file is the one a test plants, if any.
    monkeypatch.setenv("HOME", str(root.parent))
    monkeypatch.setenv("XDG_CONFIG_HOME", str(root.parent / "config"))
    return root


def plant_sparse_rules(path, size):
    """A rule for `a.py`, then zeros to `size` bytes: sparse, it costs no disk."""
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(path, "wb") as f:
        f.write(b"a.py\n")
        f.truncate(size)


def failure(call):
    try:
        call()
    except OSError as e:
        return str(e)
    return "no error"


@pytest.mark.parametrize("where", OVERSIZED_IGNORE_FILES)
def test_an_ignore_file_past_the_size_limit_fails_every_walk_naming_it(make_project, monkeypatch, where):
    root = project_beside_ignore_rules(make_project, monkeypatch)
    atlas = Atlas(str(root))
    atlas.scan()
    planted = root / OVERSIZED_IGNORE_FILES[where]
    plant_sparse_rules(planted, IGNORE_FILE_LIMIT + 1)
    said = f"ignore file '{os.path.realpath(planted)}' is larger than 100 MiB, the most a walk reads of one file"
    # The gated queries too: an index that was fresh a moment ago is no answer either.
    calls = {"scan": atlas.scan, "search": lambda: atlas.search("g"), "grep_spans": lambda: atlas.grep_spans("return"),
             "glob_python_files": lambda: atlas.glob_python_files("**/*.py"),
             "search_spans": lambda: atlas.search_spans("g")}
    failures = {name: failure(call) for name, call in calls.items()}
    assert all(said in failed for failed in failures.values()), failures


def test_an_ignore_file_at_the_size_limit_is_read(make_project, monkeypatch):
    root = project_beside_ignore_rules(make_project, monkeypatch)
    # Read both as globs and as gitignore rules.
    plant_sparse_rules(root / ".kolmaignore", IGNORE_FILE_LIMIT)
    atlas = Atlas(str(root))
    atlas.scan()
    assert sorted(atlas.glob_python_files("**/*.py")) == ["app.py", "pkg/b.py"]


# ---- the retry opens the file it judged where it judged it ----


SWAP_CHILD = """
import os, sys, time
root = sys.argv[1]
pkg, kept = os.path.join(root, "pkg"), os.path.join(root, "pkg.kept")
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    os.rename(pkg, kept)
    os.symlink(".hidden", pkg)
    os.unlink(pkg)
    os.rename(kept, pkg)
"""

SWAPPED_QUERIES_CHILD = """
import subprocess, sys, time
k.init_logging("kolma_atlas=info")
a = k.Atlas(root)
a.scan()
swapper = subprocess.Popen([sys.executable, "-c", sys.argv[1], root, "3"])
while swapper.poll() is None:
    a.search("f")
"""


def test_a_directory_swapped_for_a_link_during_the_retry_is_never_passed_through(make_project):
    root = make_project({"app.py": "def f():\n    return 1\n", ".hidden/new.py": "def g():\n    return 2\n"})
    (root / "pkg").mkdir()
    os.symlink("nowhere.py", root / "pkg" / "new.py")  # never readable
    done = run_child(CHILD_PRELUDE + "sys.argv[1:] = [" + repr(SWAP_CHILD) + "]\n" + SWAPPED_QUERIES_CHILD,
                     env_extra={"KOLMA_TEST_ROOT": str(root)}, timeout=120)
    assert done.returncode == 0, done.stderr.decode()
    log = done.stderr.decode()
    assert "rescanning" in log  # the swaps were seen: the walk misses `pkg/new.py` while `pkg` is a link
    # Only `.hidden/new.py` reads, and only through the link.
    assert "A file that failed to read is readable now" not in log
