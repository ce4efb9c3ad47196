"""The index file at its path: files beside it that are not regular files never
block a call, and an index deleted or replaced under an open Atlas is opened
again at its path."""
import contextlib
import os
import shutil
import signal
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

import kolma_native

from conftest import run_child, write_tree

FILES = {"app.py": "def first_fn():\n    return 1\n"}


def make_odd(path, kind):
    if kind == "fifo":
        os.mkfifo(path)
    elif kind == "directory":
        os.mkdir(path)
    else:  # a link to a FIFO: followed, it would block as the FIFO does
        os.mkfifo(str(path) + ".target")
        os.symlink(str(path) + ".target", path)


# Each child runs with a timeout: on a build that opens such a file, the call
# blocks for good, Ctrl-C included.
OPEN_CHILD = """
import sys, kolma_native
try:
    kolma_native.Atlas(sys.argv[1]).count()
    print("opened")
except RuntimeError as e:
    print(e)
"""

# A journal planted after the open is found by the next read, which takes
# it for a hot journal to replay.
LATER_CHILD = """
import os, sys, kolma_native
atlas = kolma_native.Atlas(sys.argv[1])
atlas.scan()
os.mkfifo(os.path.join(sys.argv[1], ".kolma", "atlas.sqlite-journal"))
try:
    atlas.count()
    print("counted")
except RuntimeError as e:
    print("failed:", e)
"""


# A linked database itself is refused as a link, with a message of its own.
ODD_FILES = [(suffix, kind) for suffix in ("-journal", "-wal", "-shm", "")
             for kind in ("fifo", "directory", "link to a fifo") if suffix or kind != "link to a fifo"]


@pytest.mark.parametrize("suffix, kind", ODD_FILES)
def test_a_file_beside_the_index_that_is_not_regular_is_refused_before_it_is_opened(make_project, suffix, kind):
    root = make_project(FILES)
    if suffix:
        # An index with rows, as an archive of a project carries it: SQLite
        # looks for a journal to replay only beside a database that has some.
        kolma_native.Atlas(str(root)).scan()
    else:
        (root / ".kolma").mkdir()
    name = root / ".kolma" / f"atlas.sqlite{suffix}"
    make_odd(name, kind)
    done = subprocess.run([sys.executable, "-c", OPEN_CHILD, str(root)], capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 0, done.stderr
    assert done.stdout == (f"Database error: open: refusing to open the database: '{name}' "
                           "is not a regular file\n")


def test_a_journal_planted_after_the_open_fails_the_read_instead_of_blocking_it(make_project):
    root = make_project(FILES)
    done = subprocess.run([sys.executable, "-c", LATER_CHILD, str(root)], capture_output=True, text=True,
                          timeout=30)
    assert done.returncode == 0, done.stderr
    journal = root / ".kolma/atlas.sqlite-journal"
    assert done.stdout == f"failed: Database error: open: refusing to open the database: '{journal}' is not a regular file\n"


def delete_file(root):
    os.remove(root / ".kolma/atlas.sqlite")


def delete_directory(root):
    shutil.rmtree(root / ".kolma")


def rebuilt_by_another_process(root):
    shutil.rmtree(root / ".kolma")
    done = run_child(f"import kolma_native; print(kolma_native.Atlas({str(root)!r}).scan()['files_scanned'])")
    assert done.stdout == b"1\n", done.stderr


def replaced_by_a_copy(root):
    # Another file at the path (a restored backup, a `cp` over it): same rows, another inode.
    db = root / ".kolma/atlas.sqlite"
    shutil.copyfile(db, str(db) + ".copy")
    os.replace(str(db) + ".copy", db)


def moved_away_and_rebuilt(root):
    # `mv .kolma .kolma.old`: the index is still whole in the directory the Atlas holds.
    os.rename(root / ".kolma", root / ".kolma.old")
    done = run_child(f"import kolma_native; print(kolma_native.Atlas({str(root)!r}).scan()['files_scanned'])")
    assert done.stdout == b"1\n", done.stderr


GONE = {
    "the index file deleted": delete_file,
    "the .kolma directory deleted": delete_directory,
    "deleted and written anew by another process": rebuilt_by_another_process,
    "replaced by another file": replaced_by_a_copy,
    "moved away and written anew by another process": moved_away_and_rebuilt,
}


@pytest.mark.parametrize("gone", GONE)
def test_an_index_deleted_under_an_open_atlas_is_opened_again_at_its_path(make_project, gone):
    root = make_project(FILES)
    atlas, other = kolma_native.Atlas(str(root)), kolma_native.Atlas(str(root))
    atlas.scan()
    GONE[gone](root)
    moved_away = {path: path.read_bytes() for path in root.glob(".kolma.old/*")}
    (root / "app.py").write_text("def first_fn():\n    return 1\n\n\ndef second_fn():\n    return 2\n")
    # The gated query rescans into the index at the path, not into the deleted
    # file; a second Atlas that had it open too then finds that same new index.
    assert [a["qualified_name"] for a in atlas.search("second_fn")] == ["app.second_fn"]
    assert [a["qualified_name"] for a in other.search("second_fn")] == ["app.second_fn"]
    assert other.count() == 2
    assert atlas.count() == 2
    assert atlas.scan()["artifacts_found"] == 2
    with sqlite3.connect(root / ".kolma/atlas.sqlite") as conn:
        assert conn.execute("SELECT COUNT(*) FROM artifacts").fetchone()[0] == 2
    assert (root / ".kolma/atlas.sqlite").stat().st_mode & 0o777 == 0o600
    assert {path: path.read_bytes() for path in root.glob(".kolma.old/*")} == moved_away


# Another process renames a FIFO over the journal and a regular file back, in
# a loop, so that whatever looks at the name before opening it can be
# answered by one file and open the other.
SWAPPER = """
import os, sys, time
journal, until = sys.argv[1], time.monotonic() + float(sys.argv[2])
while time.monotonic() < until:
    os.mkfifo(journal + ".fifo")
    os.rename(journal + ".fifo", journal)
    with open(journal + ".file", "wb") as f:
        f.write(b"x" * 512)
    os.rename(journal + ".file", journal)
# A counter may already have rolled the last one back as a hot journal, which
# removes it.
try:
    os.remove(journal)
except FileNotFoundError:
    pass
"""

COUNTER = """
import sys, time, kolma_native
atlas, until, outcomes = None, time.monotonic() + float(sys.argv[2]), set()
while time.monotonic() < until:
    try:
        atlas = atlas or kolma_native.Atlas(sys.argv[1])
        outcomes.add(atlas.count())
    except RuntimeError:
        outcomes.add("refused")
print(sorted(map(str, outcomes)))
"""


def test_a_fifo_renamed_over_the_journal_in_a_loop_never_blocks_an_open(make_project):
    root = make_project({f"m{i}.py": f"def f{i}():\n    return {i}\n" for i in range(20)})
    kolma_native.Atlas(str(root)).scan()
    seconds = "3"
    swapper = subprocess.Popen([sys.executable, "-c", SWAPPER, str(root / ".kolma/atlas.sqlite-journal"), seconds])
    counters = [subprocess.Popen([sys.executable, "-c", COUNTER, str(root), seconds], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE, text=True) for _ in range(3)]
    try:
        # A build that opens the name blocks in open() for good, Ctrl-C included.
        for counter in counters:
            out, err = counter.communicate(timeout=30)
            assert counter.returncode == 0, err
            assert set(eval(out)) <= {"20", "refused"}, out
        assert swapper.wait(timeout=30) == 0
    finally:
        for child in counters + [swapper]:
            if child.poll() is None:
                child.kill()
                child.wait()
    with sqlite3.connect(root / ".kolma/atlas.sqlite") as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    assert kolma_native.Atlas(str(root)).count() == 20


SCANNER = "import sys, kolma_native; kolma_native.Atlas(sys.argv[1]).scan()"

# The new index's writer: its pages reach the file before it commits (a tiny
# page cache), so only its journal can undo them when it dies.
NEW_INDEX_WRITER = """
import os, sqlite3, sys, time, kolma_native
kolma_native.Atlas(sys.argv[1])
conn = sqlite3.connect(os.path.join(sys.argv[1], ".kolma", "atlas.sqlite"), isolation_level=None)
conn.execute("PRAGMA cache_size = 10")
conn.execute("BEGIN IMMEDIATE")
for i in range(3000):
    conn.execute("INSERT INTO metadata (key, value) VALUES (?, ?)", (f"uncommitted_{i}", "v" * 500))
print("writing", flush=True)
time.sleep(120)
"""


def journal_records(journal):
    """The count of pages a journal's header says it holds: not 0 once it is synced, ready to undo a commit."""
    try:
        with open(journal, "rb") as f:
            header = f.read(12)
    except FileNotFoundError:
        return None
    return int.from_bytes(header[8:12], "big") if len(header) == 12 else 0


def descriptors_of(pid, path):
    """How many descriptors of the process name the file at `path` (none once it has ended)."""
    path, count = os.path.realpath(path), 0
    try:
        for fd in os.listdir(f"/proc/{pid}/fd"):
            with contextlib.suppress(FileNotFoundError):
                count += os.readlink(f"/proc/{pid}/fd/{fd}") == path
    except FileNotFoundError:
        pass
    return count


def stopped_while_writing(root, journal, committing=False):
    """A scanner stopped (SIGSTOP) while its write transaction is open; when `committing`, while it writes the
    pages its synced journal can undo. Stopped with its journal open, both by SQLite and by the index's own
    descriptor that keeps it: a scanner stopped between the two opens its journal again by its name when it
    goes on, which fails once the test has deleted it."""
    def caught():
        records = journal_records(journal)
        return records is not None and (records > 0 or not committing) and descriptors_of(scanner.pid, journal) >= 2

    for _ in range(50):
        scanner = subprocess.Popen([sys.executable, "-c", SCANNER, str(root)], stderr=subprocess.PIPE)
        while scanner.poll() is None and not caught():
            pass
        if scanner.poll() is None:
            os.kill(scanner.pid, signal.SIGSTOP)
            if caught():
                return scanner
            os.kill(scanner.pid, signal.SIGCONT)
        scanner.wait()
    pytest.fail("no scan was caught while writing")


def test_a_scan_that_goes_on_into_a_deleted_index_leaves_the_new_one_intact(make_project):
    root = make_project({f"pkg/m{i}.py": f'def f{i}(x):\n    """{"doc " * 200}"""\n    return x.g{i}()\n'
                         for i in range(300)})
    kolma_native.Atlas(str(root)).scan()
    journal = root / ".kolma/atlas.sqlite-journal"
    scanner = stopped_while_writing(root, journal)
    writer = None
    try:
        shutil.rmtree(root / ".kolma")
        writer = subprocess.Popen([sys.executable, "-c", NEW_INDEX_WRITER, str(root)], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
        assert writer.stdout.readline() == "writing\n", writer.stderr.read()
        # The scan goes on into its deleted index and commits there.
        os.kill(scanner.pid, signal.SIGCONT)
        assert scanner.wait(timeout=60) == 0, scanner.stderr.read()
        assert journal.exists(), "the scan deleted the new index's journal"
        writer.kill()  # its writer dies mid-transaction
        writer.wait()
    finally:
        for child in (scanner, writer):
            if child is not None and child.poll() is None:
                os.kill(child.pid, signal.SIGCONT)
                child.kill()
                child.wait()
    with sqlite3.connect(root / ".kolma/atlas.sqlite") as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone() == ("ok",)
        assert conn.execute("SELECT COUNT(*) FROM metadata WHERE key LIKE 'uncommitted_%'").fetchone() == (0,)
    assert kolma_native.Atlas(str(root)).count() == 0


def indexed_with_a_backup(make_project):
    """A scanned project of 300 files; its index, the journal's path and a copy of the index beside the root."""
    root = make_project({f"pkg/m{i}.py": f'def f{i}(x):\n    """{"doc " * 200}"""\n    return x.g{i}()\n'
                         for i in range(300)})
    db, journal = root / ".kolma/atlas.sqlite", root / ".kolma/atlas.sqlite-journal"
    kolma_native.Atlas(str(root)).scan()
    backup = root.parent / "backup.sqlite"
    shutil.copyfile(db, backup)
    return root, db, journal, backup


def test_a_scan_that_commits_after_a_backup_is_restored_over_its_index_removes_its_own_journal(make_project):
    root, db, journal, backup = indexed_with_a_backup(make_project)
    scanner = stopped_while_writing(root, journal)
    try:
        # rsync, a restore or a checkout of a committed .kolma renames a file over the path.
        os.replace(backup, db)
        os.kill(scanner.pid, signal.SIGCONT)
        assert scanner.wait(timeout=60) == 0, scanner.stderr.read()
    finally:
        if scanner.poll() is None:
            os.kill(scanner.pid, signal.SIGCONT)
            scanner.kill()
            scanner.wait()
    # Left behind, the finished journal would be played back into the restored file.
    assert not journal.exists()
    assert kolma_native.Atlas(str(root)).count() == 300
    with sqlite3.connect(db) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone() == ("ok",)


def test_a_scan_under_way_when_a_backup_is_restored_over_its_index_leaves_the_backup_whole(make_project):
    root, db, journal, backup = indexed_with_a_backup(make_project)
    # The index grows past the backup before the scan that is caught writing.
    write_tree(root, {f"more/m{i}.py": f"def more_{i}():\n    return {i}\n" for i in range(60)})
    kolma_native.Atlas(str(root)).scan()
    scanner = stopped_while_writing(root, journal, committing=True)
    try:
        os.replace(backup, db)
        # Its journal lies beside the backup now, and no lock of the backup's
        # says that it is another file's: a reader would play it back.
        done = run_child(f"import kolma_native; print(kolma_native.Atlas({str(root)!r}).count())")
        assert done.stdout == b"300\n", done.stderr
        os.kill(scanner.pid, signal.SIGCONT)
        assert scanner.wait(timeout=60) == 0, scanner.stderr.read()
    finally:
        if scanner.poll() is None:
            os.kill(scanner.pid, signal.SIGCONT)
            scanner.kill()
            scanner.wait()
    assert not journal.exists()
    with sqlite3.connect(db) as conn:
        assert conn.execute("PRAGMA integrity_check").fetchone() == ("ok",)
    assert kolma_native.Atlas(str(root)).count() == 300


# A scan held up by another connection's write lock, then let go once the
# index was replaced: its first write finds the file at the path another.
HELD_UP_SCANNER = """
import sys, kolma_native
atlas = kolma_native.Atlas(sys.argv[1])
print("ready", flush=True)
sys.stdin.readline()
for _ in range(2):
    try:
        print(atlas.scan()["files_scanned"])
    except RuntimeError as error:
        print(error)
"""


def test_a_scan_whose_index_is_replaced_before_it_writes_says_so(make_project):
    root = make_project(FILES)
    db = root / ".kolma/atlas.sqlite"
    kolma_native.Atlas(str(root)).scan()
    (root / "app.py").write_text("def first_fn():\n    return 2\n")
    holder = sqlite3.connect(db, isolation_level=None)
    scanner = subprocess.Popen([sys.executable, "-c", HELD_UP_SCANNER, str(root)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert scanner.stdout.readline() == "ready\n", scanner.stderr.read()
        holder.execute("BEGIN IMMEDIATE")
        scanner.stdin.write("go\n")
        scanner.stdin.flush()
        time.sleep(1.5)  # walked, parsed, waiting for the lock (5 s at most)
        shutil.copyfile(db, str(db) + ".copy")
        os.replace(str(db) + ".copy", db)
        holder.execute("ROLLBACK")
        out, err = scanner.communicate(timeout=60)
    finally:
        holder.close()
        if scanner.poll() is None:
            scanner.kill()
            scanner.wait()
    failed, rescanned = out.splitlines()
    assert failed.startswith("Database error: "), err
    assert failed.endswith(": the index file was moved or replaced while this call wrote it; the next call opens "
                           "the index at its path"), failed
    # As the message says: the next call writes the index at the path.
    assert rescanned == "1"


# As a user the database's mode applies to: the superuser opens it whatever its mode. The module is
# imported first, since the user dropped to may not be able to enter the directory of the checkout.
FAILING_OPENS_CHILD = """
import os, sys
import kolma_native
root = sys.argv[1]
if os.geteuid() == 0:
    os.setgid(65534)
    os.setuid(65534)
before = len(os.listdir("/proc/self/fd"))
refusals = set()
for _ in range(200):
    try:
        kolma_native.Atlas(root)
    except RuntimeError as error:
        refusals.add(str(error))
print(len(os.listdir("/proc/self/fd")) - before, sorted(refusals))
"""


def test_an_atlas_that_cannot_open_its_index_leaves_no_descriptor_open():
    parent = Path(tempfile.mkdtemp(prefix="kolma-unopenable-"))
    try:
        os.chmod(parent, 0o755)
        root = write_tree(parent / "proj", FILES)
        kolma_native.Atlas(str(root)).scan()
        for path in (root, root / ".kolma"):
            os.chmod(path, 0o777)
        os.chmod(root / ".kolma/atlas.sqlite", 0)
        done = subprocess.run([sys.executable, "-c", FAILING_OPENS_CHILD, str(root)], capture_output=True,
                              text=True, timeout=60, cwd="/")
        assert done.returncode == 0, done.stderr
        leaked, refusals = done.stdout.split(" ", 1)
        assert "unable to open database file" in refusals
        assert leaked == "0"
    finally:
        shutil.rmtree(parent)


@pytest.mark.parametrize("at_open", [True, False], ids=["at Atlas()", "under an open Atlas"])
@pytest.mark.parametrize("target", ["elsewhere", "nowhere"], ids=["to a directory", "dangling"])
def test_a_kolma_link_is_refused_as_a_database_reached_through_a_link(make_project, at_open, target):
    root = make_project(FILES)
    (root / "elsewhere").mkdir()
    atlas = None if at_open else kolma_native.Atlas(str(root))
    if atlas is not None:
        atlas.scan()
        shutil.rmtree(root / ".kolma")
    os.symlink(target, root / ".kolma")
    with pytest.raises(RuntimeError) as refused:
        (atlas or kolma_native.Atlas(str(root))).count()
    assert str(refused.value) == "Database error: open: refusing to open a database through a symbolic link"
    assert list((root / "elsewhere").iterdir()) == []


@pytest.mark.parametrize("deleted", [False, True], ids=["renamed", "deleted"])
def test_a_project_gone_under_an_open_atlas_fails_every_call_and_is_not_made_again(make_project, deleted):
    root = make_project(FILES)
    atlas = kolma_native.Atlas(str(root))
    atlas.scan()
    moved = root.with_name("moved")
    os.rename(root, moved)
    index = (moved / ".kolma/atlas.sqlite").read_bytes()
    if deleted:
        shutil.rmtree(moved)
    # The walks that never open the index must not answer as for an empty project either.
    calls = (atlas.count, lambda: atlas.search("first_fn"), lambda: atlas.glob_python_files("*"),
             lambda: atlas.grep_spans("first_fn"))
    for call in calls:
        with pytest.raises(OSError) as failed:
            call()
        assert str(failed.value) == (f"I/O error: Failed to walk {root}: Failed to resolve project root: "
                                     "No such file or directory (os error 2)")
    assert not root.exists()
    if not deleted:
        assert (moved / ".kolma/atlas.sqlite").read_bytes() == index
