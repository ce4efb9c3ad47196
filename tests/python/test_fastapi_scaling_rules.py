"""The scaling rules over the fixture project, compared file by file: the walk
order across files is not fixed, the order within one file is."""

import shutil
from collections import defaultdict

import kolma_native

from conftest import FIXTURES


def per_file(entries, *keys):
    out = defaultdict(list)
    for entry in entries:
        out[entry["file_path"]].append(tuple(entry[k] for k in keys) if len(keys) > 1 else entry[keys[0]])
    return dict(out)


def analyze(project):
    return kolma_native.Atlas(str(project)).analyze_fastapi_scaling()


def test_a_policy_file_sets_off_every_rule_family(scaling_app):
    # A reports router with a BaseHTTPMiddleware class, a test calling an
    # endpoint, and the policy file.
    shutil.copytree(FIXTURES / "scaling_rules", scaling_app, dirs_exist_ok=True)
    report = analyze(scaling_app)
    assert report["policy_version"] == "fixture-1"

    findings = per_file(report["violations"], "category", "qualified_name", "severity", "scope")
    project_wide = sorted(
        v["message"] for v in report["violations"]
        if v["file_path"] is None and v["category"] != "threshold_router_endpoints"
    )
    del findings[None]
    assert findings == {
        "app/main.py": [
            ("sync_handler", "app.main.health", "Low", "endpoint"),
            ("direct_app_route", "app.main.health", "High", "endpoint"),
            ("direct_app_route", "app.main.version", "High", "endpoint"),
            ("blocking_sleep", "app.main.timing_header", "High", "middleware"),
        ],
        "app/db.py": [
            ("resource_missing_yield", "app.db.get_raw_session", "High", "dependency"),
            ("missing_lifespan_for_resource", "app.db.get_raw_session", "High", "endpoint"),
        ],
        "app/models.py": [
            ("model_max_fields", "app.models.Item", "Medium", "dependency"),
            ("model_max_validators", "app.models.Item", "Medium", "dependency"),
        ],
        "app/routers/users.py": [
            ("sync_handler", "app.routers.users.list_users", "Low", "endpoint"),
            ("blocking_http", "app.routers.users.create_user", "High", "endpoint"),
        ],
        "app/routers/items.py": [
            ("sync_handler", "app.routers.items.delete_item", "Low", "endpoint"),
            ("blocking_http", "app.routers.items.import_items", "High", "endpoint"),
            ("cpu_bound", "app.routers.items.import_items", "Medium", "endpoint"),
            ("heavy_data", "app.routers.items.import_items", "Medium", "background_task"),
        ],
        "app/routers/orders.py": [
            ("resource_scope", "app.routers.orders.place_order", "Critical", "endpoint"),
            ("inline_resource_in_endpoint", "app.routers.orders.place_order", "Critical", "endpoint"),
            ("missing_lifespan_for_resource", "app.routers.orders.place_order", "High", "endpoint"),
        ],
        "app/routers/reports.py": [
            ("cpu_bound", "app.routers.reports.export_report", "Medium", "endpoint"),
            ("base_http_middleware", "app.routers.reports.AuditMiddleware", "Low", "middleware"),
        ],
    }
    assert project_wide == [
        "Module 'app.routers.items' defines 3 endpoints (max allowed per module: 2)",
        "Module 'app.routers.users' defines 3 endpoints (max allowed per module: 2)",
        "Project defines 1 FastAPI middleware layers (max allowed: 0)",
        "Project has 3 synchronous endpoints (max allowed: 2)",
    ]
    assert any(v["category"] == "threshold_router_endpoints" for v in report["violations"])
    by_message = {v["message"]: v for v in report["violations"]}
    assert by_message[
        "Function 'app.routers.orders.place_order' (scope Endpoint) creates resource kind 'http_client' via call "
        "'httpx.AsyncClient' which is outside allowed_scopes"
    ]["suggestion"] is None
    assert by_message[
        "Endpoint 'app.routers.items.import_items' calls 'requests.get' which matches a configured blocking_calls "
        "pattern"
    ]["suggestion"] == "Use an async HTTP client"

    # Only the first creation of a kind in each module is mapped; the startup
    # handlers of app.main cover that module alone.
    assert sorted(
        (e["resource_kind"], e["module"], e["first_usage"]["qualified_name"], e["has_lifespan_handler"])
        for e in report["lifespan_map"]
    ) == [
        ("db", "app.db", "app.db.get_raw_session", False),
        ("db", "app.main", "app.main.open_pool", True),
        ("http_client", "app.routers.orders", "app.routers.orders.place_order", False),
    ]
    assert report["middleware_stack"] == [{
        "blocking_calls": [
            {"callee": "time.sleep", "category": "blocking_sleep", "pattern": "time.sleep", "severity": "High"}],
        "file_path": "app/main.py", "is_async": True, "line_end": 31, "line_start": 26,
        "qualified_name": "app.main.timing_header", "router_name": "app",
    }]
    assert per_file(report["background_insights"], "qualified_name", "heavy_call", "enqueued_via_job_queue",
                    "is_inline_heavy_call") == {
        "app/routers/items.py": [("app.routers.items.import_items", "pandas.read_csv", False, True)],
        "app/routers/reports.py": [("app.routers.reports.export_report", "pandas.read_excel", True, False)],
    }
    assert report["external_calls"] == [{
        "callee": "httpx.AsyncClient", "category": "external_http", "file_path": "app/routers/orders.py",
        "pattern": "httpx.", "qualified_name": "app.routers.orders.place_order", "severity": "Medium",
    }]
    assert per_file(report["db_queries"], "callee", "category") == {
        "app/routers/users.py": [("session.commit", None)],
        "app/routers/orders.py": [("session.commit", None)],
        "app/routers/items.py": [("session.execute", "db_query"), ("session.commit", None)],
    }
    # A pattern without a category lists its database patterns as "db_query".
    assert per_file(report["db_patterns"], "callee", "category") == {
        "app/routers/users.py": [("session.commit", "db_query")],
        "app/routers/orders.py": [("session.commit", "db_query")],
        "app/routers/items.py": [("session.execute", "db_query"), ("session.commit", "db_query")],
    }
    assert report["env_links"] == [{
        "callee": "os.getenv", "category": "env_access", "file_path": "app/routers/reports.py",
        "pattern": "os.getenv", "qualified_name": "app.routers.reports.export_report", "severity": "Low",
    }]
    assert sorted((t["endpoint"], t["test_caller"], t["test_file"], t["call_line"]) for t in report["test_links"]) == [
        ("app.routers.items.get_item", "tests.test_items.test_get_item", "tests/test_items.py", 5),
        ("app.routers.users.list_users", "tests.test_users.test_list_users", "tests/test_users.py", 5),
    ]


def test_the_built_in_policy_lists_calls_without_judging_them(scaling_app):
    report = analyze(scaling_app)
    assert per_file(report["side_effects"], "qualified_name", "callee", "category") == {
        "app/routers/users.py": [("app.routers.users.create_user", "session.commit", "commit")],
        "app/routers/orders.py": [("app.routers.orders.place_order", "session.commit", "commit")],
        "app/routers/items.py": [("app.routers.items.delete_item", "session.commit", "commit")],
    }
    # One commit shows in four sections.
    assert per_file(report["external_calls"], "callee", "pattern", "category", "severity") == {
        "app/routers/users.py": [("session.commit", "session.commit", "db_commit", "High"),
                                 ("requests.post", "requests.", "external_http", "Medium")],
        "app/routers/orders.py": [("httpx.AsyncClient", "httpx.", "external_http", "Medium"),
                                  ("session.commit", "session.commit", "db_commit", "High")],
        "app/routers/items.py": [("requests.get", "requests.", "external_http", "Medium"),
                                 ("session.commit", "session.commit", "db_commit", "High")],
    }
    database = {
        "app/routers/users.py": [("session.commit", "db_commit")],
        "app/routers/orders.py": [("session.commit", "db_commit")],
        "app/routers/items.py": [("session.execute", "db_query"), ("session.commit", "db_commit")],
    }
    assert per_file(report["db_queries"], "callee", "category") == database
    assert per_file(report["db_patterns"], "callee", "category") == database
    # The environment patterns carry no scopes: no endpoint findings, but the
    # settings class's reads are still linked.
    assert report["env_links"] == []
    assert report["config_env_links"] == [{
        "env_hits": [
            {"callee": "os.getenv", "category": "env_access", "pattern": "os.getenv", "severity": "Medium"},
            {"callee": "os.environ.get", "category": "env_access", "pattern": "os.environ.get", "severity": "Medium"},
        ],
        "file_path": "app/config.py",
        "settings_name": "app.config.Settings",
    }]
    auth = {e["qualified_name"]: e for e in report["auth_wiring"]}
    assert len(auth) == report["stats"]["total_endpoints"] == 12
    # Security reaches admin.stats through its Security parameter and through
    # the dependency closure (require_admin -> get_current_user -> oauth2_scheme).
    assert auth["app.routers.admin.stats"]["security_dependencies"] == ["oauth2_scheme"]
    assert auth["app.routers.admin.stats"]["has_oauth2_provider"] is True
    assert auth["app.routers.orders.get_order"]["security_dependency_count"] == 0
    assert report["test_links"] == [{
        "call_line": 5, "endpoint": "app.routers.users.list_users", "endpoint_file": "app/routers/users.py",
        "test_caller": "tests.test_users.test_list_users", "test_file": "tests/test_users.py",
    }]
    assert report["background_insights"] == [] and report["lifespan_map"] == []
