"""Both FastAPI reports against a scan of the same generated project.

Generates a FastAPI project of many routers, scans it into a fresh index,
then times each report over the fresh index (so the staleness gate does not
rescan). Each report re-walks and re-parses the project, so its natural
baseline is the scan, whose time is mostly that parse. Prints the times and
each report's ratio to the scan (target <= 1.3), best of a few runs each.

Usage: python3 bench/bench_fastapi_reports.py [routers]
"""

import pathlib
import shutil
import sys
import tempfile
import time

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests" / "python"))

import kolma_native  # noqa: E402
from fastapi_project import generate  # noqa: E402

RUNS = 3


def best_of(fn):
    """Best time of a few runs of fn, which returns (seconds, result)."""
    runs = [fn() for _ in range(RUNS)]
    return min(seconds for seconds, _ in runs), runs[-1][1]


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def main():
    routers = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    with tempfile.TemporaryDirectory(prefix="bench-fastapi-") as tmp:
        root = generate(pathlib.Path(tmp) / "project", routers)

        def fresh_scan():
            # Into an empty index; creating the index is not part of the scan.
            shutil.rmtree(root / ".kolma", ignore_errors=True)
            return timed(kolma_native.Atlas(str(root)).scan)

        scan_s, scan = best_of(fresh_scan)
        atlas = kolma_native.Atlas(str(root))
        topology_s, topology = best_of(lambda: timed(atlas.analyze_fastapi_router_topology))
        scaling_s, scaling = best_of(lambda: timed(atlas.analyze_fastapi_scaling))

    print(f"files scanned:          {scan['files_scanned']} ({routers} routers)")
    print(f"Atlas.scan:             {scan_s:.3f} s")
    print(f"router topology:        {topology_s:.3f} s, {len(topology['routers'])} routers")
    print(f"scaling review:         {scaling_s:.3f} s, {scaling['stats']['total_endpoints']} endpoints, "
          f"{len(scaling['violations'])} violations")
    print(f"ratio topology/scan:    {topology_s / scan_s:.2f} (target <= 1.3)")
    print(f"ratio scaling/scan:     {scaling_s / scan_s:.2f} (target <= 1.3)")


if __name__ == "__main__":
    main()
