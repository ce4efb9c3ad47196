import re

import kolma_native
import pytest

from conftest import run_child


def endpoint(qualified_name, file_path, methods, route_path, router_prefix):
    return {
        "file_path": file_path,
        "http_methods": methods,
        "qualified_name": qualified_name,
        "route_path": route_path,
        "router_prefix": router_prefix,
    }


APP_ROUTES = [
    endpoint("app.main.health", "app/main.py", ["get"], "/health", None),
    endpoint("app.main.version", "app/main.py", ["get"], "/version", None),
]


def router(name, prefix, modules, includes, endpoints, is_app=False):
    return {
        "endpoints": endpoints,
        "includes": includes,
        "is_app": is_app,
        "modules": modules,
        "name": name,
        "prefix": prefix,
    }


def test_fixture_topology_is_one_router_per_module(scaling_app):
    report = kolma_native.Atlas(str(scaling_app)).analyze_fastapi_router_topology()
    assert list(report) == ["direct_app_routes", "routers"]
    assert report["direct_app_routes"] == APP_ROUTES
    assert report["routers"] == [
        # Inferred from the routers' shared first prefix piece.
        router(
            "api",
            "/api",
            [],
            ["app.routers.admin.router", "app.routers.items.router", "app.routers.orders.router",
             "app.routers.users.router"],
            [],
        ),
        router("app", None, ["app.main"], [], APP_ROUTES, is_app=True),
        router(
            "app.routers.admin.router",
            "/api/admin",
            ["app.routers.admin"],
            [],
            [
                endpoint("app.routers.admin.reindex", "app/routers/admin.py", ["post"], "/reindex", "/api/admin"),
                endpoint("app.routers.admin.stats", "app/routers/admin.py", ["get"], "/stats", "/api/admin"),
            ],
        ),
        router(
            "app.routers.items.router",
            "/api/items",
            ["app.routers.items"],
            [],
            [
                endpoint("app.routers.items.delete_item", "app/routers/items.py", ["delete"], "/{item_id}", "/api/items"),
                endpoint("app.routers.items.get_item", "app/routers/items.py", ["get"], "/{item_id}", "/api/items"),
                endpoint("app.routers.items.import_items", "app/routers/items.py", ["post"], "/import", "/api/items"),
            ],
        ),
        router(
            "app.routers.orders.router",
            "/api/orders",
            ["app.routers.orders"],
            [],
            [
                endpoint("app.routers.orders.get_order", "app/routers/orders.py", ["get"], "/{order_id}", "/api/orders"),
                endpoint("app.routers.orders.place_order", "app/routers/orders.py", ["post"], "/", "/api/orders"),
            ],
        ),
        router(
            "app.routers.users.router",
            "/api/users",
            ["app.routers.users"],
            [],
            [
                endpoint("app.routers.users.create_user", "app/routers/users.py", ["post"], "/", "/api/users"),
                endpoint("app.routers.users.list_users", "app/routers/users.py", ["get"], "/", "/api/users"),
                endpoint("app.routers.users.me", "app/routers/users.py", ["get"], "/me", "/api/users"),
            ],
        ),
    ]


def test_topology_names_shared_variables_and_ignores_a_broken_policy(make_project):
    root = make_project({
        "main.py": """
            from fastapi import FastAPI
            app = FastAPI()
            @app.get("/")
            def root(): ...
        """,
        "api.py": """
            from fastapi import APIRouter
            router = APIRouter()
            class Views:
                @router.get("/v")
                async def view(self): ...
        """,
        "admin.py": """
            from fastapi import APIRouter
            admin = APIRouter()
            @admin.get("/a")
            async def a(): ...
        """,
        ".kolma/fastapi_scaling.yaml": "endpoints: [not, a, mapping]\n",
    })
    routers = {r["name"]: r for r in kolma_native.Atlas(str(root)).analyze_fastapi_router_topology()["routers"]}
    # A variable used by one module keeps its plain name; the handler of a
    # class carries its class in the qualified name.
    assert set(routers) == {"admin", "app", "router"}
    assert [e["qualified_name"] for e in routers["router"]["endpoints"]] == ["api.Views.view"]
    assert routers["app"]["includes"] == ["admin", "router"]


def test_topology_of_a_project_without_routes(make_project):
    root = make_project({"lib.py": "def f(): ...\n"})
    assert kolma_native.Atlas(str(root)).analyze_fastapi_router_topology() == {"direct_app_routes": [], "routers": []}


def test_topology_takes_no_arguments(make_project):
    atlas = kolma_native.Atlas(str(make_project({"lib.py": "x = 1\n"})))
    with pytest.raises(TypeError):
        atlas.analyze_fastapi_router_topology(1)
    assert kolma_native.Atlas.analyze_fastapi_router_topology.__text_signature__ == "($self)"


def test_topology_logs_refused_and_broken_files(scaling_app):
    proc = run_child(
        """
        import sys, kolma_native
        kolma_native.init_logging("debug")
        kolma_native.Atlas(sys.argv[1] if len(sys.argv) > 1 else ROOT).analyze_fastapi_router_topology()
        """.replace("ROOT", repr(str(scaling_app))),
        env_remove=("KOLMA_LOG",),
    )
    assert proc.returncode == 0, proc.stderr.decode()
    lines = [re.sub(r"\x1b\[[0-9;]*m", "", l) for l in proc.stderr.decode().splitlines()]
    in_span = [l for l in lines if "analyze_fastapi_router_topology" in l]
    skipped = [l for l in in_span if "Skipping file denied by security configuration during router topology analysis" in l]
    failed = [l for l in in_span if "Failed to parse file during FastAPI router topology analysis" in l]
    assert len(skipped) == 1 and " DEBUG " in skipped[0] and "password_reset.py" in skipped[0]
    assert len(failed) == 1 and " WARN " in failed[0]
    assert "broken.py" in failed[0] and "error=" in failed[0]
