"""The main job: index the bundled example project and show what the index knows."""
import json
import sys
from pathlib import Path

import kolma_native


def show(title, value):
    print(f"\n== {title}")
    print(json.dumps(value, indent=2, default=str))


def main(root: str) -> None:
    print(f"kolma_native {kolma_native.version()}")
    main_py = Path(root) / "app" / "main.py"
    print(f"blake3({main_py}) = {kolma_native.compute_file_hash(str(main_py))}")

    atlas = kolma_native.Atlas(root)
    report = atlas.scan()
    show("scan report", report)
    show("health", atlas.health())
    show("search 'order' (first 3)", atlas.search("order", limit=3))
    show("endpoints", [(a["http_method"], a["route_path"], a["qualified_name"], a["tags"])
                       for a in atlas.search_by_feature("endpoint")])
    show("grep 'Depends' (first 3)", atlas.grep_spans("Depends", limit=3))
    show("hybrid span search 'calculate_tax'", atlas.search_spans("calculate_tax", limit=2))
    show("architectural patterns", [(p["pattern_type"], p["name"], p["file_path"], round(p["confidence"], 2),
                                     p["explanation"]) for p in atlas.detect_patterns()])
    show("impact of changing app/models/schemas.py", atlas.analyze_file_impact("app/models/schemas.py"))
    show("impact of changing OrderService", atlas.analyze_function_impact("app.services.orders.OrderService"))
    show("import cycles", atlas.detect_cycles())

    capsule = atlas.fastapi_truth_capsule(method="POST", path="/orders")
    show("truth capsule of POST /orders", {
        "capsule_id": capsule["capsule_id"],
        "groups": {name: [f'{i["span"]["symbol"]} ({i["span"]["file_path"]}:{i["span"]["start_line"]}) '
                          f'score {i["score"]:.3f}' for i in items]
                   for name, items in capsule["groups"].items() if items},
        "unresolved": [f'{e["kind"]}: {e["detail"]}' for e in capsule["unresolved"]],
    })

    topology = atlas.analyze_fastapi_router_topology()
    show("router topology", [(r["name"], r["prefix"], r["includes"], [e["qualified_name"] for e in r["endpoints"]])
                             for r in topology["routers"]])

    scaling = atlas.analyze_fastapi_scaling()
    show("scaling review: stats", scaling["stats"])
    show("scaling review: violations", [f'{v["severity"]} {v["category"]}: {v["message"]}' for v in scaling["violations"]])
    show("scaling review: outside calls", [(f["qualified_name"], f["callee"]) for f in scaling["external_calls"]])

    firewall = kolma_native.Firewall(root)
    imports = ["fastapi", "pydantic", "os.path", "pickle", "reqeusts", "app.services.orders"]
    show("firewall", firewall.check_imports(imports))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else str(Path(__file__).parent / "shop_api"))
