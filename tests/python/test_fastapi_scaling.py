import re
from collections import defaultdict

import kolma_native
import pytest

from conftest import run_child

REPORT_KEYS = [
    "auth_wiring", "background_insights", "config_env_links", "db_patterns", "db_queries", "env_links",
    "external_calls", "lifespan_map", "middleware_stack", "policy_version", "side_effects", "stats", "test_links",
    "violations",
]
VIOLATION_KEYS = ["category", "file_path", "message", "qualified_name", "scope", "severity", "suggestion"]
SYNC_SUGGESTION = "Use async HTTP handlers or move blocking work into background tasks"


def scaling(root):
    return kolma_native.Atlas(str(root)).analyze_fastapi_scaling()


def by_file(violations, category):
    """Messages of one category per file: the walk order across files is not fixed."""
    out = defaultdict(list)
    for v in violations:
        if v["category"] == category:
            out[v["file_path"]].append(v["message"])
    return dict(out)


def sync_message(name):
    return f"Endpoint '{name}' is synchronous; convert to async to improve scalability"


def test_fixture_report_form_stats_and_sync_handlers(scaling_app):
    report = scaling(scaling_app)
    assert list(report) == REPORT_KEYS
    assert report["policy_version"] == "1.0"
    # The broken module is counted, the refused password module is not.
    assert report["stats"] == {
        "async_endpoints": 9,
        "files_failed": 1,
        "modules_with_endpoints": 5,
        "sync_endpoints": 3,
        "total_definitions": 33,
        "total_endpoints": 12,
    }
    assert by_file(report["violations"], "sync_handler") == {
        "app/main.py": [sync_message("app.main.health")],
        "app/routers/users.py": [sync_message("app.routers.users.list_users")],
        "app/routers/items.py": [sync_message("app.routers.items.delete_item")],
    }
    health = next(v for v in report["violations"] if v["qualified_name"] == "app.main.health")
    assert list(health) == VIOLATION_KEYS
    assert (health["severity"], health["scope"], health["suggestion"]) == ("Medium", "endpoint", SYNC_SUGGESTION)


THRESHOLD_PROJECT = {
    "svc/a.py": """
        from fastapi import APIRouter
        api = APIRouter()
        @api.get("/1")
        def one(): ...
        @api.get("/2")
        def two(): ...
        class Views:
            @api.get("/3")
            def three(self): ...
    """,
    "svc/c.py": """
        from fastapi import APIRouter
        api = APIRouter()
        @api.get("/6")
        async def six(): ...
    """,
    "svc/b.py": """
        from fastapi import FastAPI
        app = FastAPI()
        @app.get("/4")
        async def four(): ...
        @app.get("/5")
        async def five(): ...
    """,
}


@pytest.mark.parametrize(
    "policy, expected",
    [
        pytest.param(
            """
            version: strict
            endpoints:
              warn_on_sync_handlers: true
              sync_handler_severity: Low
              thresholds: {max_sync_endpoints: 2, max_endpoints_per_module: 2, max_endpoints_per_router: 2}
            """,
            [
                ("sync_handler", "Low", "Endpoint 'svc.a.Views.three' is synchronous; convert to async to improve scalability"),
                ("threshold_sync_endpoints", "High", "Project has 3 synchronous endpoints (max allowed: 2)"),
                ("threshold_module_endpoints", "Medium", "Module 'svc.a' defines 3 endpoints (max allowed per module: 2)"),
                ("threshold_router_endpoints", "Medium", "Router 'svc.a.api' exposes 3 endpoints (max allowed per router: 2)"),
            ],
            id="over-every-limit",
        ),
        pytest.param(
            """
            version: strict
            endpoints:
              thresholds: {max_sync_endpoints: 3, max_endpoints_per_module: 3, max_endpoints_per_router: 3}
            """,
            [],
            id="at-every-limit",
        ),
    ],
)
def test_endpoint_thresholds(make_project, policy, expected):
    root = make_project({**THRESHOLD_PROJECT, ".kolma/fastapi_scaling.yaml": policy})
    report = scaling(root)
    assert report["policy_version"] == "strict"
    assert report["stats"]["total_endpoints"] == 6 and report["stats"]["modules_with_endpoints"] == 3
    found = [(v["category"], v["severity"], v["message"]) for v in report["violations"]
             if v["category"] == "sync_handler" or v["category"].startswith("threshold_")]
    # Only the sync handlers' order depends on the walk; the one checked here is the last of its file.
    assert [f for f in found if f[0] != "sync_handler"] == [e for e in expected if e[0] != "sync_handler"]
    assert set(e for e in expected if e[0] == "sync_handler") <= set(found)
    for v in report["violations"]:
        if v["category"].startswith("threshold_"):
            assert (v["file_path"], v["qualified_name"], v["scope"]) == (None, None, "endpoint")


def test_switched_off_policy_and_endpoint_rules(make_project):
    root = make_project({**THRESHOLD_PROJECT, ".kolma/fastapi_scaling.yaml": "version: off\nenabled: false\n"})
    report = scaling(root)
    assert report["stats"] == {
        "async_endpoints": 0, "files_failed": 0, "modules_with_endpoints": 0, "sync_endpoints": 0,
        "total_definitions": 7, "total_endpoints": 0,
    }
    assert all(report[k] == [] for k in REPORT_KEYS if k not in ("policy_version", "stats"))

    (root / ".kolma/fastapi_scaling.yaml").write_text("version: v\nendpoints: {enabled: false, warn_on_sync_handlers: true}\n")
    report = scaling(root)
    assert report["stats"]["total_endpoints"] == 0
    assert not [v for v in report["violations"] if v["category"] == "sync_handler"]


def test_broken_policy_fails_the_call_and_is_logged(make_project):
    root = make_project({**THRESHOLD_PROJECT, ".kolma/fastapi_scaling.yaml": "endpoints: [1, 2]\n"})
    with pytest.raises(ValueError, match=r"^Invalid argument: Analysis config error in '.*fastapi_scaling\.yaml': "):
        scaling(root)

    proc = run_child(
        f"""
        import kolma_native
        kolma_native.init_logging("debug")
        try:
            kolma_native.Atlas({str(root)!r}).analyze_fastapi_scaling()
        except ValueError:
            pass
        """,
        env_remove=("KOLMA_LOG",),
    )
    lines = [re.sub(r"\x1b\[[0-9;]*m", "", l) for l in proc.stderr.decode().splitlines()]
    errors = [l for l in lines if " ERROR " in l and "analyze_fastapi_scaling" in l]
    assert len(errors) == 1 and "kolma_atlas: error=Analysis config error in" in errors[0]


def test_scaling_logs_refused_and_broken_files(scaling_app):
    proc = run_child(
        f"""
        import kolma_native
        kolma_native.init_logging("debug")
        kolma_native.Atlas({str(scaling_app)!r}).analyze_fastapi_scaling()
        """,
        env_remove=("KOLMA_LOG",),
    )
    assert proc.returncode == 0, proc.stderr.decode()
    lines = [re.sub(r"\x1b\[[0-9;]*m", "", l) for l in proc.stderr.decode().splitlines()]
    skipped = [l for l in lines if "Skipping file denied by security configuration during FastAPI scaling analysis" in l]
    failed = [l for l in lines if "Failed to parse file during FastAPI scaling analysis" in l]
    assert len(skipped) == 1 and " DEBUG " in skipped[0] and "password_reset.py" in skipped[0]
    assert len(failed) == 1 and " WARN " in failed[0] and "broken.py" in failed[0] and "error=" in failed[0]


def test_scaling_takes_the_atlas_exclusively(make_project):
    atlas = kolma_native.Atlas(str(make_project({"lib.py": "x = 1\n"})))
    with pytest.raises(TypeError):
        atlas.analyze_fastapi_scaling(1)
    assert kolma_native.Atlas.analyze_fastapi_scaling.__text_signature__ == "($self)"


def test_a_method_is_judged_by_its_own_calls(make_project):
    # A module function and a method of the same name: each finding names the
    # definition that made the call.
    root = make_project({
        "billing.py": """
            import requests
            import stripe
            def charge(amount):
                return stripe.Charge.create(amount=amount)
            class BillingService:
                def charge(self, amount):
                    return requests.post("https://pay.example.com")
        """,
        ".kolma/fastapi_scaling.yaml": """
            version: methods
            dependencies:
              resources:
                - kind: payment
                  create_call_patterns: [{pattern: "stripe.", is_prefix_match: true}]
                  allowed_scopes: [lifespan]
                - kind: http_client
                  create_call_patterns: [{pattern: "requests.", is_prefix_match: true}]
                  allowed_scopes: [lifespan]
        """,
    })
    found = sorted(v["message"] for v in scaling(root)["violations"] if v["category"] == "resource_scope")
    assert found == [
        "Function 'billing.BillingService.charge' (scope Dependency) creates resource kind 'http_client' via call "
        "'requests.post' which is outside allowed_scopes",
        "Function 'billing.charge' (scope Dependency) creates resource kind 'payment' via call "
        "'stripe.Charge.create' which is outside allowed_scopes",
    ]
