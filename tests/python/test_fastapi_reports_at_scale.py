from collections import Counter

import kolma_native

from fastapi_project import ENDPOINTS_PER_ROUTER, generate

ROUTERS = 300


def test_every_router_and_endpoint_appears_once(tmp_path):
    root = generate(tmp_path / "big", ROUTERS)
    topology = kolma_native.Atlas(str(root)).analyze_fastapi_router_topology()

    names = [r["name"] for r in topology["routers"]]
    assert len(names) == len(set(names)) == ROUTERS + 2  # the routers, "app" and the inferred "api"
    assert topology["routers"][0]["name"] == "api"
    assert topology["routers"][0]["includes"] == sorted(f"app.routers.r{i}.router" for i in range(ROUTERS))
    endpoints = Counter(e["qualified_name"] for r in topology["routers"] for e in r["endpoints"])
    assert len(endpoints) == ROUTERS * ENDPOINTS_PER_ROUTER + 1
    assert set(endpoints.values()) == {1}
    r7 = next(r for r in topology["routers"] if r["name"] == "app.routers.r7.router")
    assert (r7["prefix"], r7["modules"]) == ("/api/r7", ["app.routers.r7"])
    assert [e["qualified_name"] for e in r7["endpoints"]] == [
        "app.routers.r7.create_r7", "app.routers.r7.delete_r7", "app.routers.r7.list_r7"]
    assert [e["qualified_name"] for e in topology["direct_app_routes"]] == ["app.main.health"]


def test_scaling_review_of_many_routers(tmp_path):
    root = generate(tmp_path / "big", ROUTERS)
    report = kolma_native.Atlas(str(root)).analyze_fastapi_scaling()
    endpoints = ROUTERS * ENDPOINTS_PER_ROUTER + 1
    assert report["stats"]["total_endpoints"] == endpoints
    assert report["stats"]["sync_endpoints"] == ROUTERS
    assert report["stats"]["modules_with_endpoints"] == ROUTERS + 1
    wired = Counter(e["qualified_name"] for e in report["auth_wiring"])
    assert len(wired) == endpoints and set(wired.values()) == {1}

    def about(section, name):
        return [(f["callee"], f.get("pattern")) for f in report[section] if f["qualified_name"] == name]

    # Spot checks on one router: only the endpoint's own calls count, not
    # those of the methods and functions it calls.
    assert about("external_calls", "app.routers.r7.create_r7") == [
        ("requests.get", "requests."), ("session.commit", "session.commit")]
    assert about("side_effects", "app.routers.r7.create_r7") == [("session.commit", None)]
    assert about("side_effects", "app.routers.r7.Repo7.save") == []
    assert about("db_queries", "app.routers.r7.delete_r7") == [("session.execute", "session.execute")]
    sync = [v["qualified_name"] for v in report["violations"] if v["category"] == "sync_handler"]
    assert sorted(sync) == sorted(f"app.routers.r{i}.list_r{i}" for i in range(ROUTERS))
