"""Architectural pattern detection and the stored findings, through the Python class."""
import json
import re

import pytest

from conftest import run_child
from index_rows import add_artifacts, execute, fresh_index
from kolma_native import Atlas

PROJECT = {
    "shop/__init__.py": "",
    "shop/orders.py": """
        class OrderService:
            def create_order(self): ...
            def get_order(self): ...
            def delete_order(self): ...
    """,
    "app/user_repository.py": """
        class UserRepository:
            def find_by_id(self, id): ...
            def save(self, user): ...
    """,
    "app/billing_service.py": """
        class BillingService:
            def charge(self): ...
            def refund(self): ...
    """,
    "app/api/users.py": """
        def create_user(): ...
        def get_user(): ...
        async def list_users(): ...
    """,
    # Verbs are substrings, and indicators follow the verb list, not the functions.
    "app/misc.py": "def budget_total(): ...\ndef playlist(): ...\ndef read_me(): ...\n",
    "app/two.py": "def create_a(): ...\ndef delete_a(): ...\n",
    "app/config.py": "class Config:\n    def getInstance(cls): ...\n",
    "app/a/handlers.py": "class Handler: ...\n",
    "app/b/handlers.py": "class Handler: ...\n",
    "app/widgets.py": "class WidgetFactory:\n    def build(self): ...\n",
    "app/nested.py": "class Outer:\n    class InnerService:\n        def start(self): ...\n        def stop(self): ...\n",
}

KEYS = ["pattern_type", "name", "file_path", "confidence", "artifacts", "indicators", "explanation"]


def finding(kind, name, path, confidence, explanation, artifacts=(), indicators=()):
    return dict(zip(KEYS, [kind, name, path, confidence, list(artifacts), list(indicators), explanation]))


# In the order of the passes; the groups of one pass come in no fixed order.
EXPECTED = [
    finding("crud", "OrderService", "shop/orders.py", 0.75,
            "Class 'OrderService' implements CRUD operations: create, get, delete",
            ["shop.orders.OrderService", "shop.orders.OrderService.create_order",
             "shop.orders.OrderService.get_order", "shop.orders.OrderService.delete_order"],
            ["create", "get", "delete"]),
    finding("crud", "misc", "app/misc.py", 0.75, "Module 'misc' implements CRUD operations: read, get, list",
            ["app.misc.budget_total", "app.misc.playlist", "app.misc.read_me"], ["read", "get", "list"]),
    finding("crud", "users", "app/api/users.py", 0.75, "Module 'users' implements CRUD operations: create, get, list",
            ["app.api.users.create_user", "app.api.users.get_user", "app.api.users.list_users"],
            ["create", "get", "list"]),
    finding("repository", "UserRepository", "app/user_repository.py", 0.4 + 3 / 7 * 0.6,
            "Class 'UserRepository' follows Repository pattern (data access abstraction)"),
    finding("factory", "WidgetFactory", "app/widgets.py", 0.5 + 1 / 3,
            "Class 'WidgetFactory' follows Factory pattern (object creation)"),
    finding("service_layer", "BillingService", "app/billing_service.py", 0.6 + 3 / 10,
            "Class 'BillingService' is a service layer component (3 methods)"),
    finding("service_layer", "Handler", "app/a/handlers.py", 0.8,
            "Class 'Handler' is a service layer component (2 methods)"),
    finding("service_layer", "InnerService", "app/nested.py", 0.6 + 3 / 10,
            "Class 'InnerService' is a service layer component (3 methods)"),
    finding("service_layer", "OrderService", "shop/orders.py", 1.0,
            "Class 'OrderService' is a service layer component (4 methods)"),
    finding("singleton", "Config", "app/config.py", 0.7, "Class 'Config' appears to implement Singleton pattern"),
]


def pass_of(p):
    if p["pattern_type"] == "crud":
        return 0 if p["explanation"].startswith("Class") else 1
    return ["repository", "factory", "service_layer", "singleton"].index(p["pattern_type"]) + 2


def stored_rows(root):
    rows = execute(root, f"SELECT {', '.join(KEYS)} FROM patterns ORDER BY id")
    return [dict(zip(KEYS, r[:4] + (json.loads(r[4]), json.loads(r[5]), r[6]))) for r in rows]


@pytest.fixture
def scanned(make_project):
    root = make_project(PROJECT)
    atlas = Atlas(str(root))
    atlas.scan()
    return atlas, root


def test_findings_of_a_scanned_project(scanned):
    atlas, root = scanned
    found = atlas.detect_patterns()
    assert [list(p) for p in found] == [KEYS] * len(found)
    passes = [pass_of(p) for p in found]
    assert passes == sorted(passes)
    assert sorted(found, key=lambda p: (pass_of(p), p["name"])) == EXPECTED

    # The table holds exactly what was returned, in the same order; the
    # read-back sorts by confidence, then name.
    assert stored_rows(root) == found
    assert atlas.get_patterns() == sorted(found, key=lambda p: (-p["confidence"], p["name"]))

    # A second run replaces the rows instead of adding to them.
    again = atlas.detect_patterns()
    assert stored_rows(root) == again and len(again) == len(found)


def test_file_stems_name_module_findings(tmp_path):
    paths = ["app/__init__.py", "pkg/archive.tar.py", ".hidden", "pkg/x.py/", "pkg/./y.py/.", "a/..", ""]
    root = tmp_path / "idx"
    atlas = fresh_index(root)
    rows = []
    for i, path in enumerate(paths):
        rows += [("function", f"m{i}.{verb}_thing", path, 10 * n, None) for n, verb in enumerate(["create", "get"])]
        rows.append(("async_function", f"m{i}.list_things", path, 30, None))
    # Methods and classes whose qualified name has a single segment join no group.
    rows += [("method", "create", "z.py", 1, None), ("method", "get", "z.py", 2, None),
             ("method", "delete", "z.py", 3, None), ("class", "ZService", "z.py", 4, None)]
    add_artifacts(root, rows)
    names = {p["file_path"]: p["name"] for p in atlas.detect_patterns()}
    assert names == {"app/__init__.py": "__init__", "pkg/archive.tar.py": "archive.tar", ".hidden": ".hidden",
                     "pkg/x.py/": "x", "pkg/./y.py/.": "y", "a/..": "a/..", "": ""}


def test_empty_index_keeps_old_findings_and_no_finding_clears_them(tmp_path):
    root = tmp_path / "idx"
    atlas = fresh_index(root)
    execute(root, "INSERT INTO patterns (pattern_type, name, file_path, confidence) VALUES ('factory', 'Old', 'o.py', 0.9)")
    assert atlas.detect_patterns() == []
    assert [p["name"] for p in atlas.get_patterns()] == ["Old"]

    add_artifacts(root, [("function", "m.helper", "m.py", 1, None)])
    assert atlas.detect_patterns() == []
    assert atlas.get_patterns() == []


# The index connection runs no triggers, so the faults come from constraints
# that another connection adds: a unique index over the rows yet to come
# (ids only grow) refuses the second new row, and a row elsewhere that
# references a stored finding refuses its delete.
@pytest.mark.parametrize("refuse, undo, operation", [
    (["CREATE UNIQUE INDEX refuse ON patterns ((1)) WHERE id > 1000000"], ["DROP INDEX refuse"], "insert_pattern"),
    (["CREATE TABLE refuse (pattern INTEGER REFERENCES patterns(id))",
      "INSERT INTO refuse SELECT min(id) FROM patterns"], ["DROP TABLE refuse"], "clear_patterns"),
], ids=["insert", "delete"])
def test_a_failed_replacement_leaves_the_previous_findings(scanned, refuse, undo, operation):
    atlas, root = scanned
    before = atlas.detect_patterns()
    assert len(before) >= 2
    execute(root, "UPDATE sqlite_sequence SET seq = 1000000 WHERE name = 'patterns'", *refuse)
    with pytest.raises(RuntimeError, match=f"^Database error: {operation}: "):
        atlas.detect_patterns()
    assert stored_rows(root) == before

    execute(root, *undo)
    assert atlas.detect_patterns() == before


def test_read_back_accepts_foreign_rows(tmp_path):
    root = tmp_path / "idx"
    atlas = fresh_index(root)
    assert atlas.get_patterns() == []
    rows = [
        ("Service", "a", 0.6, "[]", None),
        ("SERVICE_LAYER", "b", 2, '["x", "y"]', "e"),
        ("Repository", "c", -0.3, "not json", "e"),
        ("mvc", "d", 1.5, '{"a": 1}', "e"),
        ("", "e", 0.6, "[1]", "e"),
        ("FACADE", "f", 0.6, ' ["\\u00e9"] ', "e"),
    ]
    conn_rows = ", ".join(f"('{t}', '{n}', 'p.py', {c}, '{a}', '[]', {'NULL' if e is None else repr(e)})"
                          for t, n, c, a, e in rows)
    execute(root, "INSERT INTO patterns (pattern_type, name, file_path, confidence, artifacts, indicators, "
                  f"explanation) VALUES {conn_rows}")
    got = [(p["pattern_type"], p["name"], p["confidence"], p["artifacts"], p["explanation"])
           for p in atlas.get_patterns()]
    # Sorted by the stored confidence: 2 and 1.5 both read back as 1.0.
    assert got == [
        ("service_layer", "b", 1.0, ["x", "y"], "e"),
        ("crud", "d", 1.0, [], "e"),
        ("service_layer", "a", 0.6, [], ""),
        ("crud", "e", 0.6, [], "e"),
        ("facade", "f", 0.6, ["\u00e9"], "e"),
        ("repository", "c", 0.0, [], "e"),
    ]


@pytest.mark.parametrize("column, value", [
    ("name", "NULL"), ("pattern_type", "NULL"), ("artifacts", "NULL"), ("file_path", "x'00'"),
    ("confidence", "'high'"), ("indicators", "3"),
])
def test_read_back_refuses_values_of_the_wrong_kind(tmp_path, column, value):
    root = tmp_path / "idx"
    atlas = fresh_index(root)
    # A table without the constraints of ours, as another tool might have left it.
    execute(root, "DROP TABLE patterns",
            "CREATE TABLE patterns (id INTEGER PRIMARY KEY, pattern_type, name, file_path, confidence, artifacts, "
            "indicators, explanation)",
            "INSERT INTO patterns VALUES (1, 'crud', 'n', 'f.py', 0.5, '[]', '[]', 'e')",
            f"UPDATE patterns SET {column} = {value}")
    with pytest.raises(RuntimeError, match="^Database error: read_row: "):
        atlas.get_patterns()


def test_log_events(tmp_path, make_project):
    empty = tmp_path / "empty"
    fresh_index(empty)
    plain = make_project({"m.py": "def helper(): ...\n"})
    Atlas(str(plain)).scan()
    code = f"""
        import kolma_native
        kolma_native.init_logging("debug")
        for root in {[str(empty), str(plain)]!r}:
            kolma_native.Atlas(root).detect_patterns()
    """
    proc = run_child(code)
    assert proc.returncode == 0, proc.stderr.decode()
    lines = [re.sub(r"\x1b\[[0-9;]*m", "", l).split(" ", 1)[1]
             for l in proc.stderr.decode().splitlines() if "pattern" in l.lower()]
    assert lines == [
        " INFO detect_patterns: kolma_atlas: No artifacts found, skipping pattern detection",
        " INFO kolma_native: Pattern detection complete pattern_count=0",
        "DEBUG detect_patterns: kolma_atlas: Retrieved artifacts for pattern detection artifact_count=1",
        "DEBUG detect_patterns: kolma_atlas::storage::repository: Stored patterns count=0",
        " INFO detect_patterns: kolma_atlas: Detected patterns pattern_count=0",
        " INFO kolma_native: Pattern detection complete pattern_count=0",
    ]
