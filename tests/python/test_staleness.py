"""The staleness gate, seen through `Atlas.search` with no explicit scan: a
change to the indexed files rescans once, anything else never rescans, and
bookkeeping rows planted in a committed database cannot pin an old index."""
import os
import sqlite3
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
