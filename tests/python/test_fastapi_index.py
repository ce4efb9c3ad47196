"""What a scan of a small FastAPI service puts in the index, seen from Python."""
import shutil
from pathlib import Path

import pytest

from kolma_native import Atlas

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "shop_api"


@pytest.fixture(scope="module")
def artifacts(tmp_path_factory):
    root = tmp_path_factory.mktemp("shop") / "shop_api"
    shutil.copytree(EXAMPLE, root, ignore=shutil.ignore_patterns(".kolma"))
    atlas = Atlas(str(root))
    report = atlas.scan()
    assert report["files_failed"] == 0
    return {a["qualified_name"]: a for a in atlas.search("", limit=1000)}


@pytest.mark.parametrize(
    "name, kind, method, route, prefix, direct, chain, tags",
    [
        ("app.api.orders.create_order", "endpoint", "post", "/", "/orders",
         ["get_order_service", "get_current_user"], ["get_order_service", "get_current_user", "get_token", "oauth2_scheme"],
         ["http_post", "fastapi_route", "router_router", "auth_enforced", "auth_http_exception",
          "auth_enforced_by:get_current_user"]),
        ("app.api.orders.get_order", "endpoint", "get", "/{order_id}", "/orders",
         ["get_order_service"], ["get_order_service"], ["http_get", "fastapi_route", "router_router"]),
        ("app.api.users.read_me", "endpoint", "get", "/me", "/users", ["get_current_user"],
         ["get_current_user", "get_token", "oauth2_scheme"],
         ["http_get", "fastapi_route", "router_router", "auth_enforced", "auth_http_exception",
          "auth_enforced_by:get_current_user"]),
        ("app.main.health", "endpoint", "get", "/health", None, [], [], ["http_get", "fastapi_route", "router_app"]),
        ("app.core.security.get_token", "function", None, None, None, ["oauth2_scheme"], ["oauth2_scheme"], []),
    ],
)
def test_endpoints_and_dependencies(artifacts, name, kind, method, route, prefix, direct, chain, tags):
    a = artifacts[name]
    assert (a["kind"], a["http_method"], a["route_path"], a["router_prefix"]) == (kind, method, route, prefix)
    assert a["direct_dependencies"] == direct
    assert a["dependency_chain"] == chain
    assert a["tags"] == tags


def test_classes_methods_and_models(artifacts):
    assert artifacts["app.models.schemas.OrderIn"]["kind"] == "model"
    assert artifacts["app.models.schemas.OrderIn"]["tags"] == ["pydantic_model"]
    method = artifacts["app.services.orders.OrderService.calculate_tax"]
    assert (method["kind"], method["symbol_name"], method["signature"]) == (
        "method", "calculate_tax", "calculate_tax(self, amount: float) -> float")
    assert method["module_path"] == "app.services.orders" and method["file_path"] == "app/services/orders.py"
    assert artifacts["app.core.config.DEFAULT_PAGE_SIZE"]["kind"] == "constant"
    assert artifacts["app.main.lifespan"]["kind"] == "async_function"
    assert artifacts["app.services.orders.OrderService"]["docstring"] == "Business rules for orders."
