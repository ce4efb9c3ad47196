"""Function change impact: on a scanned project whose calls go through `self`,
imported functions and module attributes, and on call rows written straight
into a fresh index for the exact rules of the walk."""
import json
import sqlite3

import pytest

import kolma_native

PROJECT = {
    "app/__init__.py": "",
    "app/db/__init__.py": "",
    "app/db/repository.py": """
        class OrderRepository:
            def load_order(self, order_id):
                return self.fetch(order_id)

            def store_order(self, order):
                self.fetch(order["id"])

            def fetch(self, key):
                return {"id": key}


        class UserRepository:
            def load_user(self, user_id):
                return self.fetch(user_id)

            def fetch(self, key):
                return {"id": key}
        """,
    "app/util/__init__.py": "",
    "app/util/cache.py": """
        def fetch(key):
            return key
        """,
    "app/services/__init__.py": "",
    "app/services/pricing.py": """
        def tax(amount):
            return amount * 0.2


        def total(amount):
            return amount + tax(amount)
        """,
    "app/services/orders.py": """
        from app.db.repository import OrderRepository
        from app.services import pricing
        from app.services.pricing import total


        class OrderService:
            def __init__(self):
                self.repo = OrderRepository()

            def get_order(self, order_id):
                return self.repo.load_order(order_id)

            def place_order(self, order):
                order["total"] = total(order["amount"])
                self.repo.store_order(order)
                return self.get_order(order["id"])

            def quote(self, amount):
                return pricing.tax(amount)
        """,
    "app/api/__init__.py": "",
    "app/api/orders.py": """
        from fastapi import APIRouter

        from app.services.orders import OrderService

        router = APIRouter(prefix="/orders")
        service = OrderService()


        @router.get("/{order_id}")
        def read_order(order_id: int):
            return service.get_order(order_id)


        @router.post("/")
        def create_order(order: dict):
            return service.place_order(order)


        @router.get("/quote/{amount}")
        def get_quote(amount: float):
            return service.quote(amount)
        """,
    "app/api/users.py": """
        from fastapi import APIRouter

        from app.db.repository import UserRepository

        router = APIRouter(prefix="/users")


        @router.get("/{user_id}")
        def read_user(user_id: int):
            return UserRepository().load_user(user_id)
        """,
    "tests/test_orders.py": """
        from app.services.orders import OrderService


        def test_place_order():
            OrderService().place_order({"id": 1, "amount": 10})
        """,
}

REPO = "app.db.repository"
SERVICE = "app.services.orders.OrderService"


@pytest.fixture(scope="module")
def shop(tmp_path_factory):
    from conftest import write_tree

    root = write_tree(tmp_path_factory.mktemp("impact") / "shop", PROJECT)
    atlas = kolma_native.Atlas(str(root))
    assert atlas.scan()["files_failed"] == 0
    return atlas


def items_of(report, kind):
    return {(i["qualified_name"], i["file_path"]) for i in report["affected_items"] if i["impact_type"] == kind}


@pytest.mark.parametrize("target, direct, transitive, endpoints, tests", [
    # Methods calling a method of their own class through `self`: the other class's
    # method of the same name is not called.
    (f"{REPO}.OrderRepository.fetch",
     {(f"{REPO}.OrderRepository.load_order", "app/db/repository.py"),
      (f"{REPO}.OrderRepository.store_order", "app/db/repository.py")},
     {(f"{SERVICE}.get_order", "app/services/orders.py"), (f"{SERVICE}.place_order", "app/services/orders.py"),
      ("app.api.orders.read_order", "app/api/orders.py"), ("app.api.orders.create_order", "app/api/orders.py"),
      ("tests.test_orders.test_place_order", "tests/test_orders.py")},
     ["app.api.orders.read_order", "app.api.orders.create_order"], 1),
    (f"{REPO}.UserRepository.fetch",
     {(f"{REPO}.UserRepository.load_user", "app/db/repository.py")},
     {("app.api.users.read_user", "app/api/users.py")},
     ["app.api.users.read_user"], 0),
    # A function called by name after `from ... import`, and through its module's name.
    ("app.services.pricing.tax",
     {("app.services.pricing.total", "app/services/pricing.py"), (f"{SERVICE}.quote", "app/services/orders.py")},
     {(f"{SERVICE}.place_order", "app/services/orders.py"), ("app.api.orders.create_order", "app/api/orders.py"),
      ("app.api.orders.get_quote", "app/api/orders.py"),
      ("tests.test_orders.test_place_order", "tests/test_orders.py")},
     ["app.api.orders.create_order", "app.api.orders.get_quote"], 1),
    # Another module's function of the same short name as the repository methods.
    ("app.util.cache.fetch", set(), set(), [], 0),
    # An endpoint does not expose itself.
    ("app.api.orders.read_order", set(), set(), [], 0),
])
def test_callers_and_endpoints_on_a_scanned_project(shop, target, direct, transitive, endpoints, tests):
    report = shop.analyze_function_impact(target)
    assert items_of(report, "direct_caller") == direct
    assert items_of(report, "transitive_caller") == transitive
    exposure = [i for i in report["affected_items"] if i["impact_type"] == "api_exposure"]
    assert [i["qualified_name"] for i in exposure] == endpoints  # in index order
    assert all(i["distance"] == 0 and i["file_path"].startswith("app/api/") for i in exposure)
    assert (report["direct_callers"], report["transitive_callers"], report["api_endpoints"],
            report["test_files"]) == (len(direct), len(transitive), len(endpoints), tests)
    assert report["risk_level"] == ("critical" if endpoints else "low" if direct else "none")
    kinds = [i["impact_type"] for i in report["affected_items"]]
    assert kinds == sorted(kinds, key=["direct_caller", "transitive_caller", "api_exposure"].index)


def test_report_form(shop):
    report = shop.analyze_function_impact(f"{REPO}.UserRepository.fetch")
    assert list(report) == ["target", "risk_level", "direct_callers", "transitive_callers", "test_files",
                            "api_endpoints", "summary", "affected_items"]
    assert report["summary"] == (f"Change to '{REPO}.UserRepository.fetch' affects: 1 direct caller(s), "
                                 "1 transitive caller(s), 1 API endpoint(s) [Risk: critical]")
    assert report["affected_items"] == [
        {"qualified_name": f"{REPO}.UserRepository.load_user", "file_path": "app/db/repository.py",
         "impact_type": "direct_caller", "distance": 1, "line_number": None},
        {"qualified_name": "app.api.users.read_user", "file_path": "app/api/users.py",
         "impact_type": "transitive_caller", "distance": 2, "line_number": None},
        {"qualified_name": "app.api.users.read_user", "file_path": "app/api/users.py",
         "impact_type": "api_exposure", "distance": 0, "line_number": None},
    ]
    json.dumps(report)  # plain Python values only


# ---- exact rules, over call rows written into a fresh index ------------------------------------


def call_index(root, calls, endpoints=()):
    """A fresh index with `calls` ("caller>callee" or (caller, callee, file)) and
    endpoint artifacts given by qualified name."""
    root.mkdir()
    atlas = kolma_native.Atlas(str(root))
    rows = []
    for line, call in enumerate(calls, 1):
        caller, callee, file = call if isinstance(call, tuple) else (*call.split(">"), None)
        rows.append((caller, callee, file or caller.rsplit(".", 1)[0].replace(".", "/") + ".py", line))
    with sqlite3.connect(atlas.health()["db_path"]) as db:
        db.executemany("INSERT INTO calls (caller_qualified_name, callee_qualified_name, caller_file, line_number, "
                       "call_type) VALUES (?, ?, ?, ?, 'direct')", rows)
        db.executemany(
            "INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, tags, http_method, "
            "route_path, line_start, line_end) VALUES (?, ?, 'endpoint', ?, ?, '[\"fastapi_route\"]', 'get', '/x', ?, ?)",
            [(e.rsplit(".", 1)[1], e, e.rsplit(".", 1)[0].replace(".", "/") + ".py", e.rsplit(".", 1)[0], n, n)
             for n, e in enumerate(endpoints, 1)])
    return atlas


@pytest.fixture
def calls(tmp_path):
    made = []

    def make(rows, endpoints=()):
        made.append(tmp_path / f"index{len(made)}")
        return call_index(made[-1], rows, endpoints)

    return make


def summary_items(report):
    return [(i["qualified_name"], i["impact_type"], i["distance"]) for i in report["affected_items"]]


def chain_to(target, length):
    """m.c1 calls target, m.c2 calls m.c1, ..."""
    return [f"m.c1>{target}"] + [f"m.c{k}>m.c{k - 1}" for k in range(2, length + 1)]


def test_depth_limit_and_distance(calls):
    report = calls(chain_to("m.t", 12)).analyze_function_impact("m.t")
    assert summary_items(report) == [("m.c1", "direct_caller", 1)] + [
        (f"m.c{k}", "transitive_caller", 2) for k in range(2, 11)]  # ten calls away is the last found


def test_self_calls_and_shortcuts_are_listed_once(calls):
    atlas = calls(["m.t>m.t", "m.a>m.t", "m.b>m.a", "m.b>m.t"])
    assert sorted(summary_items(atlas.analyze_function_impact("m.t"))) == [
        ("m.a", "direct_caller", 1), ("m.b", "direct_caller", 1), ("m.t", "direct_caller", 1)]


def test_exact_names_only(calls):
    atlas = calls(["m.a>pkg.one.save", "m.b>pkg.two.save"])
    assert summary_items(atlas.analyze_function_impact("pkg.one.save")) == [("m.a", "direct_caller", 1)]
    for unknown in ("save", "pkg.one", "pkg.one.save.x", ""):
        report = atlas.analyze_function_impact(unknown)
        assert report["affected_items"] == [] and report["risk_level"] == "none"
        assert report["summary"] == f"Change to '{unknown}' has no detected impact (none)"


def test_empty_index(calls):
    report = calls([]).analyze_function_impact("pkg.f")
    assert report == {"target": "pkg.f", "risk_level": "none", "direct_callers": 0, "transitive_callers": 0,
                      "test_files": 0, "api_endpoints": 0,
                      "summary": "Change to 'pkg.f' has no detected impact (none)", "affected_items": []}


def test_a_caller_is_placed_in_its_own_file(calls):
    # The stored order (caller name, then line) meets x.handler first as the callee of
    # a.first in a.py; x.handler itself lives in x.py.
    atlas = calls([("x.handler", "m.t", "x.py"), ("a.first", "x.handler", "a.py")])
    assert [(i["qualified_name"], i["file_path"]) for i in atlas.analyze_function_impact("m.t")["affected_items"]] \
        == [("x.handler", "x.py"), ("a.first", "a.py")]


def test_endpoints_reaching_the_function(calls):
    atlas = calls(["api.e>svc.a", "svc.a>m.t", "api.e2>api.e", "api.far>" + "m.c10"] + chain_to("m.t", 10)[1:]
                  + ["m.c1>m.t"], endpoints=["api.e", "api.e2", "api.far"])
    report = atlas.analyze_function_impact("m.t")
    exposed = [(i["qualified_name"], i["file_path"]) for i in report["affected_items"]
               if i["impact_type"] == "api_exposure"]
    # api.far is eleven calls away: not reached.
    assert exposed == [("api.e", "api.py"), ("api.e2", "api.py")]
    assert ("api.e", "transitive_caller", 2) in summary_items(report)
    assert report["risk_level"] == "critical" and report["api_endpoints"] == 2
    # The endpoint itself is not exposed by its own change; the endpoint calling it is.
    assert [i["qualified_name"] for i in atlas.analyze_function_impact("api.e")["affected_items"]
            if i["impact_type"] == "api_exposure"] == ["api.e2"]


@pytest.mark.parametrize("callers, risk", [(1, "low"), (2, "low"), (3, "medium"), (9, "medium"), (10, "high")])
def test_risk_follows_the_caller_count(calls, callers, risk):
    rows = [f"m.c{k}>m.t" for k in range(callers)]
    # Test files add to their count, never to the risk.
    rows.append(("tests.test_m.test_t", "m.nothing", "tests/test_m.py"))
    report = calls(rows).analyze_function_impact("m.t")
    assert report["risk_level"] == risk


def test_test_files_among_callers(calls):
    atlas = calls([("tests.test_m.test_t", "m.t", "tests/test_m.py"), ("m.a", "m.t", "m/a.py"),
                   ("tests.conftest.fixture", "m.a", "tests/conftest.py")])
    report = atlas.analyze_function_impact("m.t")
    assert (report["direct_callers"], report["transitive_callers"], report["test_files"]) == (2, 1, 1)
    assert report["risk_level"] == "medium"


def test_function_impact_follows_the_database(calls):
    atlas = calls(["m.a>m.t"])
    assert atlas.analyze_function_impact("m.t")["direct_callers"] == 1
    with sqlite3.connect(atlas.health()["db_path"]) as db:
        db.execute("INSERT INTO calls (caller_qualified_name, callee_qualified_name, caller_file, line_number, "
                   "call_type) VALUES ('m.b', 'm.t', 'm.py', 9, 'direct')")
    assert atlas.analyze_function_impact("m.t")["direct_callers"] == 2
    with sqlite3.connect(atlas.health()["db_path"]) as db:
        db.execute("DROP TABLE artifacts")
    with pytest.raises(RuntimeError, match=r"^Database error: (prepare|read_row): no such table: artifacts"):
        atlas.analyze_function_impact("m.t")


def test_arguments(calls):
    atlas = calls([])
    assert atlas.analyze_function_impact(qualified_name="m.t")["target"] == "m.t"
    assert atlas.analyze_function_impact.__text_signature__ == "($self, qualified_name)"
    for bad in ((), (1,), ("a", "b")):
        with pytest.raises(TypeError):
            atlas.analyze_function_impact(*bad)
