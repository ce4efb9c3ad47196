"""A directory the scan cannot read is reported, not dropped in silence; an ignore file above the
project that it cannot read is passed over, with a warning naming it."""
import json
import os
import re
import shutil
import tempfile
from pathlib import Path

import pytest

from conftest import run_child, write_tree

NOBODY = 65534

# Run as a user the directory's mode applies to: the superuser reads it whatever its mode.
PRELUDE = """
import ast, json, os, sqlite3
import kolma_native
root, uid = {root!r}, {uid}
# Imported first: the interpreter's own files may not be readable by that user.
if os.geteuid() != uid:
    os.setgid(uid)
    os.setuid(uid)
kolma_native.init_logging("warn")

def scan_runs():
    with sqlite3.connect(f"file:{root}/.kolma/atlas.sqlite?mode=ro", uri=True) as conn:
        return conn.execute("SELECT COUNT(*) FROM scan_runs").fetchone()[0]
"""

CHILD = PRELUDE + """
atlas = kolma_native.Atlas(root)
first = atlas.scan()
before = [a["qualified_name"] for a in atlas.search("hidden_func")]
os.chmod(os.path.join(root, {locked!r}), {mode})
second = atlas.scan()
runs = scan_runs()
after = [a["qualified_name"] for a in atlas.search("hidden_func")]
shown = [a["qualified_name"] for a in atlas.search("shown_func")]
print(json.dumps({{"before": before, "second": second, "after": after, "shown": shown,
                  "rescans": scan_runs() - runs}}))
"""


@pytest.fixture
def project():
    # Outside the test's own temporary directory, which only its owner may enter.
    parent = tempfile.mkdtemp(prefix="kolma-unreadable-")
    root = write_tree(Path(parent) / "proj", {
        "app.py": "def shown_func():\n    return 1\n",
        "locked/mod.py": "def hidden_func():\n    return 2\n",
        "locked/.kolmaignore": "generated.py\n",
        ".kolmaignore": "generated.py\n",
    })
    os.chmod(parent, 0o755)
    uid = os.geteuid() if os.geteuid() != 0 else NOBODY
    for dirpath, dirnames, filenames in os.walk(root):
        for name in [dirpath, *(os.path.join(dirpath, n) for n in dirnames + filenames)]:
            os.chown(name, uid, -1)
    yield root, uid
    os.chmod(root / "locked", 0o755)
    shutil.rmtree(parent)


DENIED = "Permission denied (os error 13)"


@pytest.mark.parametrize("locked, mode, reason", [
    ("locked", 0o000, DENIED),
    # Listed, but no entry of it can be looked up: `chmod -R 644` leaves directories so.
    ("locked", 0o644, DENIED),
    # Its rules unknown, nothing in the directory can be judged; the report names the file to mend.
    ("locked/.kolmaignore", 0o000, f"cannot read ignore file '{{root}}/locked/.kolmaignore': {DENIED}"),
], ids=["directory 0000", "directory 0644", "ignore file 0000"])
def test_a_directory_the_scan_cannot_read_is_reported_and_the_rest_indexed(project, locked, mode, reason):
    root, uid = project
    proc = run_child(CHILD.format(root=str(root), uid=uid, locked=locked, mode=mode), cwd="/")
    assert proc.returncode == 0, proc.stderr.decode()
    seen = json.loads(proc.stdout)
    assert seen["before"] == ["locked.mod.hidden_func"]
    second = seen["second"]
    assert second["files_failed"] == 1
    [failed] = second["failed_files"]
    assert failed["path"] == str(root / "locked")
    assert failed["error"] == f"Failed to walk directory '{root}/locked': " + reason.format(root=root)
    assert seen["after"] == [] and seen["shown"] == ["app.shown_func"]
    # The staleness walk sees the directory as the scan did: no rescan on every query.
    assert seen["rescans"] == 0
    stderr = proc.stderr.decode()
    assert stderr.count("Failed to read directory") == 1 and "Permission denied" in stderr


def test_an_unreadable_root_ignore_file_leaves_the_whole_project_out(project):
    # Its globs reach every file of the project: none can be judged without them.
    root, uid = project
    proc = run_child(CHILD.format(root=str(root), uid=uid, locked=".kolmaignore", mode=0), cwd="/")
    assert proc.returncode == 0, proc.stderr.decode()
    seen = json.loads(proc.stdout)
    assert seen["before"] == ["locked.mod.hidden_func"]
    [failed] = seen["second"]["failed_files"]
    assert failed["path"] == str(root)
    assert failed["error"] == (f"Failed to walk directory '{root}': "
                               f"cannot read ignore file '{root}/.kolmaignore': {DENIED}")
    assert seen["after"] == [] and seen["shown"] == [] and seen["rescans"] == 0
    assert f"cannot read ignore file '{root}/.kolmaignore'" in proc.stderr.decode()


ABOVE_CHILD = PRELUDE + """
atlas = kolma_native.Atlas(root)
scanned = atlas.scan()
runs = scan_runs()
found = [[a["qualified_name"] for a in atlas.search("hidden_func")] for _ in range(3)]
print(json.dumps({{"scanned": scanned, "found": found, "rescans": scan_runs() - runs}}))
"""


# Below the project's parent: the files to write, the one another user keeps
# from the scan, and the file the warning names.
@pytest.mark.parametrize("files, locked, named", [
    ({".ignore": "*.py\n"}, ".ignore", ".ignore"),
    ({".git/info/exclude": "", ".gitignore": "*.py\n"}, ".gitignore", ".gitignore"),
    ({".git/info/exclude": "*.py\n"}, ".git", ".git/info/exclude"),
    ({".git": "gitdir: repo.git\n", "repo.git/info/exclude": "*.py\n"}, ".git", ".git"),
], ids=[".ignore", "work tree's .gitignore", ".git directory", "gitdir pointer"])
def test_an_unreadable_ignore_file_above_the_project_is_passed_over_with_one_warning(project, files, locked, named):
    # Anyone may leave such a file in a shared directory above every project (/tmp/.ignore).
    root, uid = project
    parent = root.parent
    write_tree(parent, files)
    target = parent / locked
    restored = 0o755 if target.is_dir() else 0o644
    # Another user's (the superuser's, to the child running as nobody); to a child that is its owner, no mode at all.
    os.chmod(target, (restored & 0o700) if os.geteuid() == 0 else 0)
    try:
        proc = run_child(ABOVE_CHILD.format(root=str(root), uid=uid), cwd="/")
    finally:
        os.chmod(target, restored)
    assert proc.returncode == 0, proc.stderr.decode()
    seen = json.loads(proc.stdout)
    assert (seen["scanned"]["files_scanned"], seen["scanned"]["failed_files"]) == (2, [])
    assert seen["found"] == [["locked.mod.hidden_func"]] * 3
    # The staleness gate passes it over as the scan did: no rescan on every query, nor a warning on each.
    assert seen["rescans"] == 0
    lines = (re.sub(r"\x1b\[[0-9;]*m", "", line) for line in proc.stderr.decode().splitlines())
    warnings = [line for line in lines if " WARN " in line]
    assert len(warnings) == 1, warnings
    assert "above the project root" in warnings[0]
    assert f"file={parent / named} " in warnings[0] and f"error={DENIED}" in warnings[0]


LINKED_MARKER_CHILD = PRELUDE + """
atlas = kolma_native.Atlas(root)
found = [[a["qualified_name"] for a in atlas.search("hidden_func")] for _ in range(3)]
rescanned = atlas.scan()
print(json.dumps({{"found": found, "failed": rescanned["failed_files"]}}))
"""


@pytest.mark.parametrize("marker", [".git", ".jj"])
def test_a_work_tree_marker_above_the_project_linked_where_its_user_cannot_look_is_passed_over(project, marker):
    # Another user's link into their own private directory: in a shared /tmp anyone can leave one.
    root, uid = project
    parent = root.parent
    good = run_child(ABOVE_CHILD.format(root=str(root), uid=uid), cwd="/")
    assert good.returncode == 0, good.stderr.decode()
    private = parent / "private"
    (private / "repo").mkdir(parents=True)
    (parent / marker).symlink_to(private / "repo")
    os.chmod(private, 0o700 if os.geteuid() == 0 else 0)
    try:
        proc = run_child(LINKED_MARKER_CHILD.format(root=str(root), uid=uid), cwd="/")
    finally:
        os.chmod(private, 0o755)
    assert proc.returncode == 0, proc.stderr.decode()
    seen = json.loads(proc.stdout)
    # The gated queries keep the sound index, and the scan walks the project.
    assert seen == {"found": [["locked.mod.hidden_func"]] * 3, "failed": []}
    lines = (re.sub(r"\x1b\[[0-9;]*m", "", line) for line in proc.stderr.decode().splitlines())
    warnings = [line for line in lines if " WARN " in line]
    assert len(warnings) == 1, warnings
    assert "above the project root" in warnings[0]
    assert f"file={parent / marker} " in warnings[0] and f"error={DENIED}" in warnings[0]


# A file's mode changes neither its size nor its time, which is all the
# staleness gate compares: the one that failed to read is tried again.
UNREAD_FILE_CHILD = PRELUDE + """
def names(atlas, query):
    return [a["qualified_name"] for a in atlas.search(query)]

atlas = kolma_native.Atlas(root)
target = os.path.join(root, "app.py")
os.chmod(target, 0)
failed = [f["path"] for f in atlas.scan()["failed_files"]]
runs = scan_runs()
while_unreadable = [names(atlas, "shown_func"), names(atlas, "shown_func")]
rescans_while_unreadable = scan_runs() - runs
os.chmod(target, 0o644)
readable_again = names(atlas, "shown_func")
runs = scan_runs()
# A file whose content fails to parse waits for a change of its own.
with open(os.path.join(root, "broken.py"), "w") as f:
    f.write("def broken(:\\n")
names(atlas, "shown_func")
runs = scan_runs()
names(atlas, "shown_func")
names(atlas, "shown_func")
print(json.dumps({{"failed": failed, "while_unreadable": while_unreadable,
                  "rescans_while_unreadable": rescans_while_unreadable, "readable_again": readable_again,
                  "rescans_for_broken": scan_runs() - runs}}))
"""


def test_a_file_that_failed_to_read_is_indexed_once_it_can_be_read(project):
    root, uid = project
    proc = run_child(UNREAD_FILE_CHILD.format(root=str(root), uid=uid), cwd="/")
    assert proc.returncode == 0, proc.stderr.decode()
    seen = json.loads(proc.stdout)
    assert [Path(p).name for p in seen["failed"]] == ["app.py"]
    assert seen["while_unreadable"] == [[], []] and seen["rescans_while_unreadable"] == 0
    assert seen["readable_again"] == ["app.shown_func"]
    assert seen["rescans_for_broken"] == 0


# Each gated query tries the next part of the record in turn, however many
# files stay unreadable; past its bound the scan records the first it met.
MANY_UNREAD_CHILD = """
import ast, json, os, sqlite3
import kolma_native
root, uid = {root!r}, {uid}
if os.geteuid() != uid:
    os.setgid(uid)
    os.setuid(uid)

def read_index(sql):
    with sqlite3.connect(f"file:{{root}}/.kolma/atlas.sqlite?mode=ro", uri=True) as conn:
        return conn.execute(sql).fetchone()[0]

def scan_runs():
    return read_index("SELECT COUNT(*) FROM scan_runs")

def recorded():
    return json.loads(read_index("SELECT value FROM metadata WHERE key = 'unread_files'"))

def write_unreadable(directory, count):
    os.mkdir(os.path.join(root, directory))
    for i in range(count):
        path = os.path.join(root, directory, f"m{{i}}.py")
        with open(path, "w") as f:
            f.write(f"def {{directory}}_{{i}}():\\n    pass\\n")
        os.chmod(path, 0)

atlas = kolma_native.Atlas(root)
write_unreadable("first", 1500)
atlas.scan()
last = recorded()[-1]
os.chmod(os.path.join(root, last), 0o644)
runs, queries = scan_runs(), 0
while scan_runs() == runs and queries < 5:
    atlas.search("shown_func")
    queries += 1
number = last.removeprefix("first/m").removesuffix(".py")
found = [a["qualified_name"] for a in atlas.search(f"first_{{number}}")]

write_unreadable("more", 8502)
failed = [os.path.relpath(f["path"], root) for f in atlas.scan()["failed_files"]]
print(json.dumps({{"queries": queries, "number": number, "found": found, "failed": failed,
                  "recorded": recorded()}}))
"""


def test_a_file_readable_again_is_found_among_many_that_stay_unreadable(project):
    root, uid = project
    proc = run_child(MANY_UNREAD_CHILD.format(root=str(root), uid=uid), cwd="/")
    assert proc.returncode == 0, proc.stderr.decode()
    seen = json.loads(proc.stdout)
    assert seen["queries"] <= 2
    assert seen["found"] == [f"first.m{seen['number']}.first_{seen['number']}"]
    assert len(seen["failed"]) == 1499 + 8502
    assert seen["recorded"] == seen["failed"][:10_000]


# Each gated query's retry holds a descriptor per directory on the way to a listed file, as the
# walk does: running out of them fails the query, naming the limit, never passes for a file that
# stays unreadable. Neither size nor time changes with the mode: only the retry can notice it.
DESCRIPTORS_CHILD = "import resource, sys\n" + PRELUDE + """
target = os.path.join(root, *["d"] * 60, "deep.py")
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
outcomes = {{}}
for limit in range(95, 55, -1):
    os.chmod(target, 0)
    atlas = kolma_native.Atlas(root)
    atlas.scan()
    os.chmod(target, 0o644)
    runs = scan_runs()
    resource.setrlimit(resource.RLIMIT_NOFILE, (limit, hard))
    try:
        atlas.search("shown_func")
        outcomes[limit] = "noticed" if scan_runs() > runs else "answered without it"
    except Exception as e:
        outcomes[limit] = "named the limit" if f"at most {{limit}} open files (RLIMIT_NOFILE)" in str(e) else repr(e)
    resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    del atlas
print(json.dumps(outcomes))
"""


def test_running_out_of_descriptors_in_the_retry_fails_the_query_naming_the_limit(project):
    root, uid = project
    deep = root.joinpath(*["d"] * 60)
    deep.mkdir(parents=True)
    (deep / "deep.py").write_text("def deep_func():\n    return 3\n")
    for level in range(61):
        os.chown(root.joinpath(*["d"] * level), uid, -1)
    os.chown(deep / "deep.py", uid, -1)
    proc = run_child(DESCRIPTORS_CHILD.format(root=str(root), uid=uid), cwd="/", timeout=300)
    assert proc.returncode == 0, proc.stderr.decode()
    outcomes = json.loads(proc.stdout)
    # Below what the walk to the file needs the query fails, naming the limit; from there on the
    # file is noticed (or the rescan it asks for runs out in turn, naming the limit).
    assert set(outcomes.values()) == {"named the limit", "noticed"}, outcomes
