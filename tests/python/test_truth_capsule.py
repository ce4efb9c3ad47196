"""The truth capsule of FastAPI endpoints, on a small bookstore service and on generated multi-router projects."""
import re
import shutil
import sqlite3
import struct
from pathlib import Path

import pytest

from conftest import assert_interrupted, run_child, run_interrupted, write_tree
from kolma_native import Atlas

BOOKSTORE = Path(__file__).resolve().parent / "fixtures" / "bookstore"
GATE_OFF = {".kolma/config.toml": "[atlas]\nauto_scan_on_first_search = false\n"}


def f32(value):
    """A Python float rounded to 32 bits, as the capsule's scores are."""
    return struct.unpack("f", struct.pack("f", value))[0]


def score(base, divisor=1):
    return f32(f32(base) / divisor)


def item(kind, evidence, file_path, start, end, symbol, value):
    return {
        "evidence": [evidence],
        "score": value,
        "span": {"end_line": end, "file_path": file_path, "hash": None, "kind": kind, "snippet": None,
                 "start_line": start, "symbol": symbol},
    }


def edge(kind, detail):
    return {"detail": detail, "kind": kind, "location": None}


def unavailable(message):
    return f"Database error: Atlas unavailable: {message} (recoverable: false)"


MIDDLEWARE = [
    item("middleware", "ast:middleware", "app/main.py", 20, 24, "app.main.add_timing_header", score(0.6)),
    item("middleware", "ast:middleware", "app/main.py", 28, 31, "app.main.add_request_id", score(0.6)),
]


@pytest.fixture(scope="module")
def bookstore(tmp_path_factory):
    root = tmp_path_factory.mktemp("capsule") / "bookstore"
    shutil.copytree(BOOKSTORE, root)
    atlas = Atlas(str(root))
    assert atlas.scan()["files_failed"] == 0
    return atlas


def capsule_without_time(atlas, **kwargs):
    capsule = atlas.fastapi_truth_capsule(**kwargs)
    elapsed = capsule["stats"].pop("elapsed_ms")
    assert isinstance(elapsed, int) and elapsed >= 0
    return capsule


def test_order_placement_capsule_field_by_field(bookstore):
    capsule = capsule_without_time(bookstore, method="POST", path="/orders")
    assert capsule == {
        "capsule_id": "fastapi_capsule:POST:/orders/:app.api.orders.place_order",
        "endpoint": {"handler_qualified_name": "app.api.orders.place_order", "method": "POST", "operation_id": None,
                     "path_template": "/orders/"},
        "groups": {
            "call_slice": [
                item("call_slice", "graph:calls", "app/services/orders.py", 14, 19,
                     "app.services.orders.OrderService.place", 0.75),
                item("call_slice", "graph:calls", "app/core/errors.py", 10, 11,
                     "app.core.errors.stock_exception_handler", 0.75),
                # Callees of OrderService.place, in call order: repositories reached through self.
                item("call_slice", "graph:calls", "app/repositories/books.py", 5, 6,
                     "app.repositories.books.BookRepository.find_by_id", 0.375),
                # "book.get" has one indexed candidate by its last piece.
                item("call_slice", "graph:calls", "app/services/books.py", 11, 15,
                     "app.services.books.BookService.get", 0.375),
                item("call_slice", "graph:calls", "app/core/errors.py", 4, 7, "app.core.errors.OutOfStock", 0.375),
                item("call_slice", "graph:calls", "app/services/orders.py", 31, 32,
                     "app.services.orders.OrderService._price", 0.375),
                item("call_slice", "graph:calls", "app/repositories/orders.py", 5, 6,
                     "app.repositories.orders.OrderRepository.add_order", 0.375),
                item("call_slice", "graph:calls", "app/db/session.py", 7, 8, "app.db.session.Session.fetch", 0.25),
                item("call_slice", "graph:calls", "app/db/session.py", 10, 12, "app.db.session.Session.store", 0.25),
            ],
            "dependencies": [
                item("dependency", "ast:depends", "app/services/orders.py", 35, 36,
                     "app.services.orders.get_order_service", 0.8999999761581421),
                item("dependency", "ast:depends", "app/db/session.py", 18, 23, "app.db.session.get_session",
                     0.44999998807907104),
                item("dependency", "ast:depends", "app/core/security.py", 14, 19,
                     "app.core.security.get_current_user", score(0.9, 3)),
                # The fourth entry (oauth2_scheme) names no artifact but keeps its place.
                item("dependency", "ast:depends", "app/core/security.py", 10, 11,
                     "app.core.security.get_user_repository", score(0.9, 5)),
            ],
            "exceptions": [
                item("exception", "graph:calls", "app/core/errors.py", 10, 11,
                     "app.core.errors.stock_exception_handler", score(0.7)),
            ],
            "handler": [item("handler", "ast:def", "app/api/orders.py", 12, 17, "app.api.orders.place_order", 1.0)],
            "middleware": MIDDLEWARE,
            "route_wiring": [],
            "schemas": [item("model", "ast:def", "app/schemas.py", 16, 20, "app.schemas.OrderOut", score(0.8))],
            "tests": [],
        },
        "is_partial": True,
        "mode": "static",
        "resolved_by": "method_path",
        "stats": {"cache_hit": False, "db_queries": 0, "files_parsed": 0, "files_read": 0},
        "strict": False,
        "unresolved": [edge("dependency_edge", "oauth2_scheme"), edge("call_edge", "JSONResponse"),
                       edge("call_edge", "HTTPException"), edge("call_edge", "round")],
    }
    # Dicts keep ascending key order at every level.
    assert list(capsule) == sorted(capsule)
    assert list(capsule["groups"]["call_slice"][0]["span"]) == sorted(capsule["groups"]["call_slice"][0]["span"])
    assert score(0.9, 5) == 0.17999999225139618 and score(0.6) == 0.6000000238418579


def test_book_lookup_capsule_field_by_field(bookstore):
    # GET /books/{book_id} and not GET /books/search: the literal segment "search" cannot serve "42".
    capsule = capsule_without_time(bookstore, method="get", path="/books/42/")
    assert capsule["capsule_id"] == "fastapi_capsule:GET:/books/{book_id}:app.api.books.get_book"
    assert capsule["groups"] == {
        "call_slice": [
            item("call_slice", "graph:calls", "app/services/books.py", 11, 15, "app.services.books.BookService.get",
                 0.75),
            item("call_slice", "graph:calls", "app/repositories/books.py", 5, 6,
                 "app.repositories.books.BookRepository.find_by_id", 0.375),
            item("call_slice", "graph:calls", "app/db/session.py", 7, 8, "app.db.session.Session.fetch", 0.25),
        ],
        "dependencies": [
            item("dependency", "ast:depends", "app/services/books.py", 29, 30, "app.services.books.get_book_service",
                 score(0.9)),
            item("dependency", "ast:depends", "app/db/session.py", 18, 23, "app.db.session.get_session",
                 score(0.9, 2)),
        ],
        "exceptions": [],
        "handler": [item("handler", "ast:def", "app/api/books.py", 30, 34, "app.api.books.get_book", 1.0)],
        "middleware": MIDDLEWARE,
        "route_wiring": [],
        "schemas": [item("model", "ast:def", "app/api/books.py", 17, 21, "app.api.books.BookOut", score(0.8))],
        "tests": [],
    }
    # FastAPI's own handler is not in the index: an exception edge, and a call edge of the slice.
    assert capsule["unresolved"] == [edge("exception_edge", "http_exception_handler"),
                                     edge("call_edge", "http_exception_handler"), edge("call_edge", "HTTPException")]


def test_book_creation_capsule_walks_the_service_through_self(bookstore):
    capsule = capsule_without_time(bookstore, handler_qualified_name="app.api.books.create_book")
    assert capsule["resolved_by"] == "handler_qualified_name"
    groups = capsule["groups"]
    assert [(i["span"]["symbol"], i["score"]) for i in groups["dependencies"]] == [
        ("app.services.books.get_book_service", score(0.9)), ("app.db.session.get_session", score(0.9, 2)),
        ("app.core.security.require_admin", score(0.9, 3)), ("app.core.security.get_current_user", score(0.9, 4)),
        ("app.core.security.get_user_repository", score(0.9, 6))]
    # The request model (same file) first, then the response model.
    assert [(i["span"]["symbol"], i["score"]) for i in groups["schemas"]] == [
        ("app.api.books.BookIn", score(0.8)), ("app.api.books.BookOut", score(0.8, 2))]
    assert [(i["span"]["symbol"], i["score"]) for i in groups["call_slice"]] == [
        ("app.services.books.BookService.create", 0.75), ("app.services.books.BookService._check_isbn", 0.375),
        ("app.repositories.books.BookRepository.add_book", 0.375), ("app.db.session.Session.store", 0.25)]
    assert capsule["unresolved"] == [
        edge("dependency_edge", "oauth2_scheme"), edge("call_edge", "payload.model_dump"),
        # len(isbn.replace(...)): calls of one line in the order they were recorded, the outer first
        edge("call_edge", "len"), edge("call_edge", "isbn.replace"), edge("call_edge", "HTTPException")]


@pytest.mark.parametrize(
    "method, path, handler, template",
    [
        ("GET", "/books/search", "app.api.books.search_books", "/books/search"),
        ("GET", "/books/7", "app.api.books.get_book", "/books/{book_id}"),
        ("GET", "/books/7/files/covers/front.png", "app.api.books.download_file",
         "/books/{book_id}/files/{file_path:path}"),
        ("POST", "/books/", "app.api.books.create_book", "/books/"),
        ("DELETE", "/orders/3", "app.api.orders.cancel_order", "/orders/{order_id}"),
        ("GET", "/orders/3", "app.api.orders.get_order", "/orders/{order_id}"),
        ("GET", "/admin/v1/reports/daily", "app.api.admin.daily_report", "/admin/v1/reports/daily"),
        ("GET", "/admin/users/5", "app.api.admin.admin_user", "/admin/users/{user_id}"),
        ("GET", "/health", "app.main.health", "/health"),
    ],
)
def test_each_bookstore_endpoint_by_the_url_a_client_calls(bookstore, method, path, handler, template):
    endpoint = bookstore.fastapi_truth_capsule(method=method, path=path)["endpoint"]
    assert (endpoint["handler_qualified_name"], endpoint["path_template"]) == (handler, template)


def test_a_string_taken_by_a_decorator_below_the_route_is_not_its_path(make_project):
    atlas = Atlas(str(make_project({"app/instances.py": """
        from fastapi import APIRouter
        router = APIRouter(prefix="/api")

        @router.post("/instances", response_model=Instance)
        @limiter.limit("1000/minute")
        @cache("instances")
        def create_instance():
            return {}
    """})))
    endpoint = atlas.fastapi_truth_capsule(method="POST", path="/api/instances")["endpoint"]
    assert (endpoint["handler_qualified_name"], endpoint["path_template"]) == (
        "app.instances.create_instance", "/api/instances")
    assert atlas.search("create_instance")[0]["route_path"] == "/instances"


def test_a_route_path_given_by_keyword_or_by_a_name_is_never_the_limiters(make_project):
    atlas = Atlas(str(make_project({"app/limited.py": """
        from fastapi import APIRouter
        router = APIRouter(prefix="/api")
        PATH = "/computed"

        @router.get(path="/alone")
        def alone():
            return {}

        @router.get(path="/limited")
        @limiter.limit("20/minute")
        def limited():
            return {}

        @router.get(PATH)
        @limiter.limit("7/minute")
        def computed():
            return {}
    """})))
    for path, handler in [("/api/alone", "app.limited.alone"), ("/api/limited", "app.limited.limited")]:
        assert atlas.fastapi_truth_capsule(method="GET", path=path)["endpoint"]["handler_qualified_name"] == handler
    for path in ["/api/20/minute", "/api/7/minute"]:
        with pytest.raises(RuntimeError) as info:
            atlas.fastapi_truth_capsule(method="GET", path=path)
        assert str(info.value) == unavailable(f"No FastAPI endpoint matched method='GET' and path='{path}'")
    [router] = atlas.analyze_fastapi_router_topology()["routers"]
    assert [(e["qualified_name"], e["route_path"]) for e in router["endpoints"]] == [
        ("app.limited.alone", "/alone"), ("app.limited.computed", None), ("app.limited.limited", "/limited")]


def write_service(root, routers):
    """A FastAPI project of `routers` router modules, each with nested routers; returns its routes."""
    routes = []
    (root / "svc" / "api").mkdir(parents=True)
    (root / "svc" / "__init__.py").write_text("")
    (root / "svc" / "api" / "__init__.py").write_text("")
    main = ["from fastapi import FastAPI", "", "app = FastAPI()", ""]
    for i in range(routers):
        name = f"r{i}"
        module = f"svc.api.{name}"
        prefix = f"/{name}"
        lines = ["from fastapi import APIRouter", "", f"router = APIRouter(prefix='{prefix}')",
                 "history = APIRouter(prefix='/history')", ""]
        handlers = [
            ("get", "/", "list_items", prefix + "/"),
            ("post", "/", "create_item", prefix + "/"),
            ("get", "/search", "search_items", prefix + "/search"),
            ("get", "/{item_id}", "read_item", prefix + "/{item_id}"),
            ("put", "/{item_id}", "update_item", prefix + "/{item_id}"),
            ("delete", "/{item_id}", "delete_item", prefix + "/{item_id}"),
            ("get", "/{item_id}/owner/{owner_id:int}", "item_owner", prefix + "/{item_id}/owner/{owner_id:int}"),
            ("get", "/files/{name:path}", "item_file", prefix + "/files/{name:path}"),
        ]
        for method, path, func, full in handlers:
            lines += [f"@router.{method}('{path}')", f"def {func}():", "    return {}", ""]
            routes.append((method.upper(), full, f"{module}.{func}"))
        lines += ["@history.get('/{item_id}')", "def item_history():", "    return []", "",
                  "router.include_router(history, prefix='/v2')"]
        routes.append(("GET", f"{prefix}/v2/history/{{item_id}}", f"{module}.item_history"))
        (root / "svc" / "api" / f"{name}.py").write_text("\n".join(lines) + "\n")
        main += [f"from svc.api import {name}", f"app.include_router({name}.router)"]
    main += ["", "@app.get('/')", "def index():", "    return {}", "",
             "@app.get('/status/{component}')", "def status(component: str):", "    return {}"]
    routes += [("GET", "/", "svc.main.index"), ("GET", "/status/{component}", "svc.main.status")]
    (root / "svc" / "main.py").write_text("\n".join(main) + "\n")
    return routes


def concrete(template):
    """The template with a sample value in each parameter."""
    parts = []
    for part in template.split("/"):
        if part.startswith("{") and part.endswith(":path}"):
            parts.append("docs/guide.md")
        elif part.startswith("{"):
            parts.append("7")
        else:
            parts.append(part)
    return "/".join(parts)


def test_every_endpoint_of_a_multi_router_project_is_reachable(tmp_path):
    routes = write_service(tmp_path, routers=12)
    atlas = Atlas(str(tmp_path))
    atlas.scan()
    assert len(atlas.search_by_feature("endpoint")) == len(routes)
    for method, template, handler in routes:
        for path in (template, concrete(template)):
            capsule = atlas.fastapi_truth_capsule(method=method, path=path, strict=True)
            assert capsule["endpoint"]["handler_qualified_name"] == handler, (method, path)
            assert capsule["endpoint"]["path_template"] == template


def test_kwargs_are_read_in_order_with_their_types(bookstore):
    handler = "app.api.orders.get_order"
    numpy_true = type("bool_", (), {"__module__": "numpy", "__bool__": lambda self: True})()
    numpy_without_truth = type("bool", (), {"__module__": "numpy"})()
    cases = [
        ({"strict": 1}, TypeError, "'int' object cannot be cast as 'bool'"),
        ({"include_snippets": "yes"}, TypeError, "'str' object cannot be cast as 'bool'"),
        ({"strict": numpy_without_truth}, TypeError, "object of type 'bool' does not define a '__bool__' conversion"),
        ({"method": 5}, TypeError, "'int' object cannot be cast as 'str'"),
        ({"path": 1, "strict": "yes"}, TypeError, "'int' object cannot be cast as 'str'"),
        ({"mode": b"static"}, TypeError, "'bytes' object cannot be cast as 'str'"),
        ({"max_dependency_depth": 2.0}, TypeError, None),
        ({"snippet_max_lines": "3"}, TypeError, None),
        ({"handler_qualified_name": "\ud800"}, UnicodeEncodeError, None),
    ]
    for kwargs, exc, text in cases:
        with pytest.raises(exc) as info:
            bookstore.fastapi_truth_capsule(**{"handler_qualified_name": handler, **kwargs})
        if text is not None:
            assert str(info.value) == text, kwargs
    with pytest.raises(TypeError):
        bookstore.fastapi_truth_capsule("GET", "/orders/1")

    # Accepted forms; the read-only keys change nothing.
    plain = capsule_without_time(bookstore, handler_qualified_name=handler)
    assert capsule_without_time(bookstore, handler_qualified_name=handler, mode=None, strict=None, foo=object(),
                                max_spans=1, include_snippets=True, snippet_max_lines=20,
                                operation_id="getOrder") == plain
    assert plain["endpoint"]["operation_id"] is None
    assert all(i["span"]["snippet"] is None for group in plain["groups"].values() for i in group)
    assert capsule_without_time(bookstore, handler_qualified_name=handler, max_call_depth=True,
                                max_call_nodes=True)["groups"]["call_slice"] == plain["groups"]["call_slice"][:1]
    # The handler name decides; method and path are not looked at.
    assert capsule_without_time(bookstore, handler_qualified_name=handler, method="POST", path="/nowhere") == plain
    strict = capsule_without_time(bookstore, handler_qualified_name="app.api.books.get_book", strict=numpy_true)
    assert strict["strict"] is True and strict["is_partial"] is True  # call and exception edges never fail


def test_a_bad_keyword_fails_before_the_index_is_touched(tmp_path):
    shutil.copytree(BOOKSTORE, tmp_path / "p")
    atlas = Atlas(str(tmp_path / "p"))
    with pytest.raises(TypeError):
        atlas.fastapi_truth_capsule(method=5, path="/orders")
    assert atlas.health()["last_scan"] is None
    # A request naming nothing fails only after the gate has scanned.
    with pytest.raises(RuntimeError):
        atlas.fastapi_truth_capsule()
    assert atlas.health()["last_scan"] is not None


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({}, "Truth Capsule request must provide either handler_qualified_name or (method, path)"),
        ({"method": "GET"}, "Truth Capsule request must provide either handler_qualified_name or (method, path)"),
        ({"mode": "STATIC", "method": "GET", "path": "/health"},
         "Unsupported Truth Capsule mode 'STATIC'; only 'static' is implemented"),
        ({"handler_qualified_name": "app.services.books.get_book_service"},
         "Handler qualified name 'app.services.books.get_book_service' did not resolve to a FastAPI endpoint"),
        ({"handler_qualified_name": "", "method": "GET", "path": "/health"},
         "Handler qualified name '' did not resolve to a FastAPI endpoint"),
        ({"method": "PATCH", "path": "/books/1"}, "No FastAPI endpoint matched method='PATCH' and path='/books/1'"),
        ({"method": "GET", "path": "/books/1/reviews"},
         "No FastAPI endpoint matched method='GET' and path='/books/1/reviews'"),
        ({"method": "POST", "path": "/orders/", "strict": True},
         "Truth Capsule strict mode failed: 1 unresolved structural edges (dependencies/schemas/router). "
         "Use strict=false for a partial capsule."),
    ],
)
def test_failure_messages(bookstore, kwargs, message):
    with pytest.raises(RuntimeError) as info:
        bookstore.fastapi_truth_capsule(**kwargs)
    assert str(info.value) == unavailable(message)


def test_threshold_and_ambiguity_messages(make_project):
    root = make_project({
        "app/a.py": """
            from fastapi import APIRouter
            router = APIRouter()

            @router.get("/items/{item_id}")
            def read_a(item_id: int):
                return {}

            @router.get("/{a}/{b}/{c}/{d}/{e}/{f}/{g}/{h}/{i}")
            def deep():
                return {}
        """,
        "app/b.py": """
            from fastapi import APIRouter
            router = APIRouter()

            @router.get("/items/{item_id}")
            def read_b(item_id: int):
                return {}
        """,
    })
    atlas = Atlas(str(root))
    # A tie goes to the endpoint first in the source; strict refuses it.
    assert atlas.fastapi_truth_capsule(method="GET", path="/items/1")["endpoint"]["handler_qualified_name"] == \
        "app.a.read_a"
    with pytest.raises(RuntimeError) as info:
        atlas.fastapi_truth_capsule(method="GET", path="/items/1", strict=True)
    assert str(info.value) == unavailable("Ambiguous route for method='GET', path='/items/1'. Multiple endpoints "
                                          "share the best score; use handler_qualified_name.")
    with pytest.raises(RuntimeError) as info:
        atlas.fastapi_truth_capsule(method="GET", path="/1/2/3/4/5/6/7/8/9")
    assert str(info.value) == unavailable("Best route score 5 below threshold for method='GET', "
                                          "path='/1/2/3/4/5/6/7/8/9'")


TYPED_ROUTES = {"/int/{param:int}": "by_int", "/float/{param:float}": "by_float", "/uuid/{param:uuid}": "by_uuid",
                "/uuid/{param}": "by_name", "/slug/{param:slug}": "by_unknown_converter"}


@pytest.fixture(scope="module")
def typed_routes(tmp_path_factory):
    root = tmp_path_factory.mktemp("typed") / "proj"
    (root / "app").mkdir(parents=True)
    handlers = "".join(f"\n@app.get('{route}')\ndef {name}(param):\n    return {{}}\n"
                       for route, name in TYPED_ROUTES.items())
    (root / "app" / "main.py").write_text("from fastapi import FastAPI\napp = FastAPI()\n" + handlers)
    return Atlas(str(root))


@pytest.mark.parametrize(
    "path, handler",
    [
        ("/int/42", "app.main.by_int"),
        ("/int/abc", None),
        ("/int/-4", None),
        ("/float/2.5", "app.main.by_float"),
        ("/float/2.", None),
        ("/uuid/123e4567-e89b-12d3-a456-426614174000", "app.main.by_uuid"),
        ("/uuid/123e4567e89b12d3a456426614174000", "app.main.by_uuid"),
        ("/uuid/123E4567E89B12D3A456426614174000", "app.main.by_uuid"),
        ("/uuid/123e4567-e89b12d3a456-426614174000", "app.main.by_uuid"),
        ("/uuid/123e4567e89b12d3a45642661417400", "app.main.by_name"),
        ("/uuid/123e4567e89b12d3a4564266141740000", "app.main.by_name"),
        ("/uuid/123e4567", "app.main.by_name"),
        ("/slug/abc", "app.main.by_unknown_converter"),
        ("/slug/a/b", None),
    ],
)
def test_a_typed_parameter_competes_only_for_what_its_converter_reads(typed_routes, path, handler):
    if handler is None:
        with pytest.raises(RuntimeError) as info:
            typed_routes.fastapi_truth_capsule(method="GET", path=path)
        assert str(info.value) == unavailable(f"No FastAPI endpoint matched method='GET' and path='{path}'")
    else:
        capsule = typed_routes.fastapi_truth_capsule(method="GET", path=path)
        assert capsule["endpoint"]["handler_qualified_name"] == handler


def test_an_index_without_endpoints(make_project):
    atlas = Atlas(str(make_project({"lib.py": "def f():\n    return 1\n"})))
    with pytest.raises(RuntimeError) as info:
        atlas.fastapi_truth_capsule(method="GET", path="/")
    assert str(info.value) == unavailable("No FastAPI endpoint artifacts found in Atlas index")


def test_capsules_follow_changes_to_the_index(tmp_path):
    root = tmp_path / "p"
    shutil.copytree(BOOKSTORE, root)
    atlas = Atlas(str(root))
    handler = "app.api.books.get_book"
    assert atlas.fastapi_truth_capsule(handler_qualified_name=handler)["groups"]["call_slice"]

    # A new file: the gate rescans and the new endpoint is there.
    (root / "app" / "api" / "authors.py").write_text(
        "from fastapi import APIRouter\nrouter = APIRouter(prefix='/authors')\n\n"
        "@router.get('/{author_id}')\ndef get_author(author_id: int):\n    return {}\n")
    capsule = atlas.fastapi_truth_capsule(method="GET", path="/authors/3")
    assert capsule["endpoint"]["handler_qualified_name"] == "app.api.authors.get_author"

    # A write from another connection, with the gate off: the capsule reads the tables again.
    (root / ".kolma" / "config.toml").write_text(GATE_OFF[".kolma/config.toml"])
    ungated = Atlas(str(root))
    assert ungated.fastapi_truth_capsule(handler_qualified_name=handler)["groups"]["call_slice"]
    with sqlite3.connect(root / ".kolma" / "atlas.sqlite") as db:
        db.execute("DELETE FROM calls")
    assert ungated.fastapi_truth_capsule(handler_qualified_name=handler)["groups"]["call_slice"] == []


def test_a_failure_is_logged_inside_the_span(make_project):
    root = make_project({"lib.py": "def f():\n    return 1\n"})
    proc = run_child(
        """
        import sys, kolma_native
        kolma_native.init_logging("info")
        try:
            kolma_native.Atlas(sys.argv[1] if len(sys.argv) > 1 else PROJECT).fastapi_truth_capsule(method="GET", path="/")
        except RuntimeError:
            pass
        """.replace("PROJECT", repr(str(root))),
        env_remove=("KOLMA_LOG",),
    )
    assert proc.returncode == 0, proc.stderr.decode()
    errors = [re.sub(r"\x1b\[\d+m", "", line) for line in proc.stderr.decode().splitlines() if "ERROR" in line]
    assert len(errors) == 1
    plain = errors[0]
    assert plain.endswith(" ERROR fastapi_truth_capsule: kolma_atlas: error=Atlas unavailable: No FastAPI endpoint "
                          "artifacts found in Atlas index. The index cannot be guaranteed valid."), plain


def wide_endpoint(callees):
    """An endpoint calling `callees` distinct names, with as many model names."""
    models = ", ".join(f"M{i}" for i in range(callees))
    calls = "".join(f"    name{i}()\n" for i in range(callees))
    return (f"from fastapi import FastAPI\napp = FastAPI()\n\n"
            f"@app.post('/wide', response_model=Union[{models}])\ndef wide(body: Body):\n{calls}")


@pytest.mark.parametrize(
    "warm",
    [
        # Every table in memory: only the capsule's own loops can look.
        "a.fastapi_truth_capsule(method='POST', path='/wide')",
        # The tables in memory, the callee lists not yet built from them.
        "a.analyze_function_impact('app.main.wide')",
    ],
)
def test_ctrl_c_ends_the_capsule(tmp_path, warm):
    root = write_tree(tmp_path / "p", {**GATE_OFF, "app/main.py": wide_endpoint(3000)})
    Atlas(str(root)).scan()
    done = run_interrupted(root, f"a = k.Atlas(root)\n{warm}",
                           "functools.partial(a.fastapi_truth_capsule, method='POST', path='/wide')")
    assert_interrupted(done)
