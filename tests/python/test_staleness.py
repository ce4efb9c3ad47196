"""The staleness gate, seen through `Atlas.search` with no explicit scan: a
change to the indexed files rescans once, anything else never rescans,
bookkeeping rows planted in a committed database cannot pin an old index, a
database held elsewhere fails the query instead of passing for an old one, and
an old index that cannot be written answers until a file changes."""
import json
import os
import sqlite3
import subprocess
import sys
import threading
import time

import pytest

from kolma_native import Atlas

FIXTURE = {
    "app/__init__.py": "",
    "app/users.py": "def delete_all_users():\n    return 0\n",
    "app/orders.py": "def list_orders():\n    return []\n",
    "app/broken.py": "def broken(:\n",              # fails to parse on every scan
    "secrets/keys.py": "def api_key():\n    return 'k'\n",  # denied by the security configuration
    "build/gen.py": "def generated():\n    pass\n",         # in an ignored directory
}
# Every file gets this time, a fraction of a second past a whole second.
BASE_NS = (int(time.time()) - 100) * 10**9 + 100


def scan_runs(root):
    with sqlite3.connect(f"file:{root}/.kolma/atlas.sqlite?mode=ro", uri=True) as conn:
        return conn.execute("SELECT COUNT(*) FROM scan_runs").fetchone()[0]


def found(atlas, name):
    return [(r["qualified_name"], r["file_path"]) for r in atlas.search(name) if r["symbol_name"] == name]


@pytest.fixture
def indexed(make_project):
    """A project indexed by its first search, with every file at BASE_NS."""
    root = make_project(FIXTURE)
    for dirpath, _, names in os.walk(root):
        for name in names:
            os.utime(os.path.join(dirpath, name), ns=(BASE_NS, BASE_NS))
    atlas = Atlas(str(root))
    assert found(atlas, "list_orders") == [("app.orders.list_orders", "app/orders.py")]
    assert found(atlas, "broken") == [] and found(atlas, "api_key") == [] and found(atlas, "generated") == []
    assert scan_runs(root) == 1
    return root, atlas


def write(path, text, mtime_ns=None):
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_text(text)
    if mtime_ns is not None:
        os.utime(path, ns=(mtime_ns, mtime_ns))


def rewrite_orders(root, mtime_ns):
    write(root / "app/orders.py", "def new_orders():\n    return []\n", mtime_ns)


# name -> (change, query, what the search must then find)
CHANGES = {
    "written in the same second": (lambda root: rewrite_orders(root, BASE_NS + 1),
                                   "new_orders", [("app.orders.new_orders", "app/orders.py")]),
    "deleted": (lambda root: os.remove(root / "app/orders.py"), "list_orders", []),
    "renamed": (lambda root: os.rename(root / "app/orders.py", root / "app/sales.py"),
                "list_orders", [("app.sales.list_orders", "app/sales.py")]),
    "restored with an older time": (lambda root: rewrite_orders(root, BASE_NS - 10**12),
                                    "new_orders", [("app.orders.new_orders", "app/orders.py")]),
    "resized, same time": (lambda root: write(root / "app/orders.py", "def list_orders():\n    return [1]\n"
                                              "\n\ndef more_orders():\n    pass\n", BASE_NS),
                           "more_orders", [("app.orders.more_orders", "app/orders.py")]),
    # A time in the future (a skewed clock) is judged by the digest alone, so
    # it cannot make every later search rescan.
    "dated in the future": (lambda root: rewrite_orders(root, time.time_ns() + 3600 * 10**9),
                            "new_orders", [("app.orders.new_orders", "app/orders.py")]),
}


@pytest.mark.parametrize("change", CHANGES)
def test_a_change_to_the_indexed_files_rescans_once(indexed, change):
    root, atlas = indexed
    apply, query, expected = CHANGES[change]
    apply(root)
    assert found(atlas, query) == expected
    assert scan_runs(root) == 2
    found(atlas, query)
    assert scan_runs(root) == 2


# name -> change that leaves the scan set as it was
UNSEEN = {
    "nothing": lambda root: None,
    "a denied file": lambda root: write(root / "secrets/keys.py", "def other_key():\n    pass\n"),
    "an ignored directory": lambda root: (write(root / "build/gen.py", "x = 1\n"), write(root / "build/new.py", "")),
    "a hidden directory": lambda root: write(root / ".cache/tmp.py", "y = 2\n"),
}


@pytest.mark.parametrize("change", UNSEEN)
def test_a_fresh_index_is_never_rescanned(indexed, change):
    root, atlas = indexed
    UNSEEN[change](root)
    for _ in range(3):
        atlas.search("list_orders")
        atlas.search_spans("delete_all_users")
    assert scan_runs(root) == 1


def plant_fake_index(conn):
    """Replaces the real artifacts with one for a file that does not exist."""
    columns = [row[1] for row in conn.execute("PRAGMA table_info(artifacts)")]
    row = dict(zip(columns, conn.execute("SELECT * FROM artifacts LIMIT 1").fetchone()))
    conn.execute("DELETE FROM artifacts")
    row.update(id=None, qualified_name="app.planted.planted_fake", symbol_name="planted_fake",
               file_path="app/planted.py")
    conn.execute(f"INSERT INTO artifacts ({', '.join(columns)}) VALUES ({', '.join('?' * len(columns))})",
                 [row[c] for c in columns])


FORGET_DIGEST = "DELETE FROM metadata WHERE key IN ('scan_set_digest', 'last_known_latest_mtime_ns')"
PLANTED = {
    # As a stranger's committed database written by an earlier build would carry them.
    "a scan in 2099 and a newest time in 5138": [
        "UPDATE scan_runs SET completed_at = '2099-01-01 00:00:00'",
        "UPDATE metadata SET value = '99999999999' WHERE key = 'last_known_latest_mtime'", FORGET_DIGEST],
    "a scan in 2099": ["UPDATE scan_runs SET completed_at = '2099-01-01 00:00:00'"],
    "a whole-second newest time in 5138": [
        "UPDATE metadata SET value = '99999999999' WHERE key = 'last_known_latest_mtime'", FORGET_DIGEST],
    "a nanosecond newest time in 2286": [
        "UPDATE metadata SET value = '9999999999000000000' WHERE key = 'last_known_latest_mtime_ns'"],
}


@pytest.mark.parametrize("planted", PLANTED)
def test_planted_bookkeeping_dated_in_the_future_cannot_pin_the_index(make_project, planted):
    root = make_project({"app/__init__.py": "", "app/users.py": FIXTURE["app/users.py"]})
    Atlas(str(root)).search("delete_all_users")
    with sqlite3.connect(root / ".kolma/atlas.sqlite") as conn:
        plant_fake_index(conn)
        for statement in PLANTED[planted]:
            conn.execute(statement)
    conn.close()
    cloned = Atlas(str(root))
    assert found(cloned, "planted_fake") == []
    assert found(cloned, "delete_all_users") == [("app.users.delete_all_users", "app/users.py")]


HELD_CHILD = """
import sys
import kolma_native
kolma_native.init_logging("info")
atlas = kolma_native.Atlas(sys.argv[1])
print("ready", flush=True)
sys.stdin.readline()
try:
    atlas.search("list_orders")
    print("answered", flush=True)
except RuntimeError as e:
    print(e, flush=True)
sys.stdin.readline()
print([r["qualified_name"] for r in atlas.search("list_orders")], flush=True)
"""
# Longer than the busy timeout of two bookkeeping reads, shorter than three:
# a gate that took each failed read for an absent value would see the rest.
HOLD_SECS = 12


# Opened while the database is held: its schema is not taken for absent.
OPENING_CHILD = """
import sys
import kolma_native
try:
    kolma_native.Atlas(sys.argv[1])
    print("opened")
except RuntimeError as e:
    print(e)
"""


def test_a_database_held_elsewhere_fails_the_query_and_rescans_nothing(indexed):
    root, _ = indexed
    child = subprocess.Popen([sys.executable, "-c", HELD_CHILD, str(root)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    holder = sqlite3.connect(root / ".kolma/atlas.sqlite", isolation_level=None, check_same_thread=False)
    release = threading.Timer(HOLD_SECS, holder.rollback)
    try:
        assert child.stdout.readline() == "ready\n"
        holder.execute("BEGIN EXCLUSIVE")
        release.start()
        opening = subprocess.Popen([sys.executable, "-c", OPENING_CHILD, str(root)], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True)
        child.stdin.write("go\n")
        child.stdin.flush()
        answer = child.stdout.readline()
        opened, _ = opening.communicate(timeout=60)
    finally:
        release.cancel()
        holder.rollback()
        holder.close()
    out, err = child.communicate("go\n", timeout=60)
    assert answer == "Database error: get_metadata: database is locked\n", err
    assert opened == "Database error: get_schema_version: database is locked\n"
    assert out == "['app.orders.list_orders']\n"
    for line in ("No previous scan found", "rescanning", "performing"):
        assert line not in err
    assert scan_runs(root) == 1


NO_WRITE_CHILD = """
import os, sys
import kolma_native
root = sys.argv[1]
kolma_native.init_logging("warn")
atlas = kolma_native.Atlas(root)
os.write(2, b"--- old index\\n")
print([r["qualified_name"] for r in atlas.search("list_orders")], flush=True)
os.write(2, b"--- changed file\\n")
with open(os.path.join(root, "app/orders.py"), "a") as f:
    f.write("\\n\\ndef more_orders():\\n    pass\\n")
try:
    atlas.search("more_orders")
    print("answered", flush=True)
except RuntimeError as e:
    print(e, flush=True)
"""
# name -> (shell commands that leave .kolma unwritable in the child's own
#          mount namespace, with $K for .kolma and $T for a scratch directory;
#          the text SQLite gives for the failed write)
UNWRITABLE = {
    "the index file on a read-only mount": ('mount --bind -o ro "$K/atlas.sqlite" "$K/atlas.sqlite"',
                                            "attempt to write a readonly database"),
    # The file stays writable; its journal cannot be created beside it.
    "its directory on a read-only mount": ('mount --bind "$K" "$T" && mount --bind -o ro "$K" "$K" && '
                                           'mount --bind "$T/atlas.sqlite" "$K/atlas.sqlite"',
                                           "unable to open database file"),
    "a full disk": ('cp -a "$K/." "$T/" && mount -t tmpfs -o size=1m tmpfs "$K" && cp -a "$T/." "$K/" && '
                    '{ dd if=/dev/zero of="$K/filler" bs=4k 2>/dev/null; true; }',
                    "database or disk is full"),
}
IN_OWN_MOUNTS = ("unshare", "--mount", "--propagation", "private", "sh", "-c")


def own_mounts_available(tmp):
    try:
        done = subprocess.run([*IN_OWN_MOUNTS, f'mount -t tmpfs tmpfs "{tmp}"'], capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return done.returncode == 0


@pytest.mark.parametrize("unwritable", UNWRITABLE)
def test_an_old_index_that_cannot_be_written_answers_until_a_file_changes(make_project, tmp_path, unwritable):
    if not own_mounts_available(tmp_path):
        pytest.skip("cannot mount in a mount namespace of its own here (needs unshare and the right to mount)")
    root = make_project({"app/__init__.py": "", "app/orders.py": FIXTURE["app/orders.py"]})
    Atlas(str(root)).scan()
    with sqlite3.connect(root / ".kolma/atlas.sqlite") as conn:
        conn.execute("UPDATE scan_runs SET completed_at = datetime('now', '-2 hours')")
    conn.close()
    setup, sqlite_text = UNWRITABLE[unwritable]
    scratch = tmp_path / "scratch"
    scratch.mkdir()
    script = f'K="$1/.kolma" T="$2"; {setup} && exec "$3" -c "$4" "$1"'
    done = subprocess.run([*IN_OWN_MOUNTS, script, "sh", str(root), str(scratch), sys.executable, NO_WRITE_CHILD],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    answered, failed = done.stdout.splitlines()
    assert answered == "['app.orders.list_orders']"
    old_index = done.stderr.split("--- old index\n")[1].split("--- changed file\n")[0]
    warnings = [line for line in old_index.splitlines() if " WARN" in line]
    assert len(warnings) == 1, old_index
    assert "Index exceeded max age but cannot be rewritten, answering from it as it stands" in warnings[0]
    assert sqlite_text in warnings[0]
    assert failed.startswith("Database error: ") and failed.endswith(sqlite_text), failed
    assert scan_runs(root) == 1


PLANTED_FIXTURE = {
    "app.py": FIXTURE["app/orders.py"],
    "pkg/mod.py": "def in_pkg():\n    pass\n",
    "empty.py": "",  # read by every scan, yet nothing of it is indexed
    ".gitignore": "gen.py\n",
    "gen.py": "x = 1\n",
    ".ignore": "skip.py\n",
    "skip.py": "x = 1\n",
    ".hidden.py": "x = 1\n",
    ".cache/mod.py": "x = 1\n",
}
# name -> (the planted record, readable files the scan would index without rows: a rescan)
PLANTED_RECORDS = {
    "ignored by .gitignore": (["gen.py"], False),
    "ignored by .ignore": (["skip.py"], False),
    "hidden names": ([".hidden.py", ".cache/mod.py"], False),
    "behind a directory link": (["linked/mod.py"], False),
    "already indexed": (["app.py", "pkg/mod.py"], False),
    "readable now and never indexed": (["empty.py"], True),
}
READ_ONLY_CHILD = """
import sys
import kolma_native
kolma_native.init_logging("warn")
atlas = kolma_native.Atlas(sys.argv[1])
for _ in range(2):
    print([r["qualified_name"] for r in atlas.search("list_orders")], flush=True)
"""


@pytest.fixture(params=PLANTED_RECORDS)
def planted_record(request, make_project):
    """An indexed work tree whose index lists files as unread; whether they ask for a rescan."""
    root = make_project(PLANTED_FIXTURE)
    (root / ".git").mkdir()
    os.symlink("pkg", root / "linked")
    Atlas(str(root)).scan()
    record, rescans = PLANTED_RECORDS[request.param]
    with sqlite3.connect(root / ".kolma/atlas.sqlite") as conn:
        conn.execute("UPDATE metadata SET value = ? WHERE key = 'unread_files'", (json.dumps(record),))
    conn.close()
    return root, rescans


def test_a_planted_record_of_unread_files_costs_a_writable_index_at_most_one_rescan(planted_record):
    root, rescans = planted_record
    atlas = Atlas(str(root))
    for _ in range(2):
        assert found(atlas, "list_orders") == [("app.list_orders", "app.py")]
    assert scan_runs(root) == 1 + rescans


def test_a_planted_record_of_unread_files_leaves_an_index_that_cannot_be_written_answering(planted_record,
                                                                                           tmp_path):
    if not own_mounts_available(tmp_path):
        pytest.skip("cannot mount in a mount namespace of its own here (needs unshare and the right to mount)")
    root, rescans = planted_record
    script = 'mount --bind -o ro "$1/.kolma/atlas.sqlite" "$1/.kolma/atlas.sqlite" && exec "$2" -c "$3" "$1"'
    done = subprocess.run([*IN_OWN_MOUNTS, script, "sh", str(root), sys.executable, READ_ONLY_CHILD],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["['app.list_orders']"] * 2
    # Opening the index warns of its mode; what counts is each rescan that could not be written.
    warnings = [line for line in done.stderr.splitlines() if " WARN" in line and "cannot be rewritten" in line]
    # Each search tries the file again; only a rescan it asked for meets the unwritable index.
    assert len(warnings) == 2 * rescans, done.stderr
    for warning in warnings:
        assert "A file the last scan could not read is readable now but the index cannot be rewritten" in warning
        assert "attempt to write a readonly database" in warning
    assert scan_runs(root) == 1


def test_a_file_that_reads_again_after_a_walk_that_judged_nothing_fails_on_an_unwritable_index(make_project,
                                                                                                tmp_path):
    if not own_mounts_available(tmp_path):
        pytest.skip("cannot mount in a mount namespace of its own here (needs unshare and the right to mount)")
    root = make_project(PLANTED_FIXTURE)
    Atlas(str(root)).scan()
    # Without the digest of the files indexed (an index an older build wrote) the walk vouches for nothing,
    # as one cut short by its budget: other files may have changed unseen.
    with sqlite3.connect(root / ".kolma/atlas.sqlite") as conn:
        conn.execute("UPDATE metadata SET value = ? WHERE key = 'unread_files'", (json.dumps(["empty.py"]),))
        conn.execute("DELETE FROM metadata WHERE key = 'scan_set_digest'")
    conn.close()
    child = """
import sys
import kolma_native
kolma_native.init_logging("warn")
try:
    print(kolma_native.Atlas(sys.argv[1]).search("list_orders"))
except RuntimeError as error:
    print(error)
"""
    script = 'mount --bind -o ro "$1/.kolma/atlas.sqlite" "$1/.kolma/atlas.sqlite" && exec "$2" -c "$3" "$1"'
    done = subprocess.run([*IN_OWN_MOUNTS, script, "sh", str(root), sys.executable, child],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith("Database error: ") and "attempt to write a readonly database" in done.stdout
    assert "cannot be rewritten" not in done.stderr
