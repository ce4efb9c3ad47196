"""Latency of the FastAPI truth capsule, on a copy of the interpreter's standard library and on a small service.

The standard-library copy also holds the bookstore service of the tests (under bookstore/), so route
selection and the call walks run against a real-sized index. Measured in the same run, each the median
of repeated calls:
  - a gated `search` (the baseline: a query that passes the same staleness gate);
  - the capsule by method and path (POST /orders on the bookstore), and by handler name for the
    standard-library "endpoint" with the largest call slice;
  - the first capsule on a fresh engine, which reads the artifact and call tables into memory;
  - the same capsule on the bookstore service alone.
Target: under 50 ms per capsule on the standard-library index.

    PYTHONPATH=build/<dir> python3 bench/bench_capsule.py [stdlib_dir]
"""
import os
import shutil
import sys
import sysconfig
import tempfile
import time

import kolma_native
from bench_support import copy_stdlib, median_seconds

RUNS = 25
HERE = os.path.dirname(os.path.abspath(__file__))
BOOKSTORE = os.path.join(HERE, "..", "tests", "python", "fixtures", "bookstore")


def median_ms(fn, runs=RUNS):
    return median_seconds(fn, runs) * 1000


def measure(title, atlas):
    atlas.search("parse", 10)  # settle the gate on the fresh copy
    search = median_ms(lambda: atlas.search("parse", 10))
    print(f"{title}: gated search median {search:.2f} ms")
    capsule = atlas.fastapi_truth_capsule(method="POST", path="/orders")
    size = sum(len(g) for g in capsule["groups"].values())
    by_route = median_ms(lambda: atlas.fastapi_truth_capsule(method="POST", path="/orders"))
    print(f"  capsule POST /orders ({size} items): median {by_route:.2f} ms, "
          f"ratio to search {by_route / search:.2f} (target < 50 ms)")
    return search


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else sysconfig.get_paths()["stdlib"]
    workdir = tempfile.mkdtemp(prefix="capsule-bench-")
    try:
        small = os.path.join(workdir, "bookstore")
        shutil.copytree(BOOKSTORE, small)
        measure("bookstore service", kolma_native.Atlas(small))

        root = os.path.join(workdir, "stdlib")
        copy_stdlib(source, root)
        shutil.copytree(BOOKSTORE, os.path.join(root, "bookstore"))
        atlas = kolma_native.Atlas(root)
        report = atlas.scan()
        print(f"standard library + bookstore: {report['files_scanned']} files, {report['artifacts_found']} artifacts")

        fresh = kolma_native.Atlas(root)
        start = time.perf_counter()
        fresh.fastapi_truth_capsule(method="POST", path="/orders")
        print(f"  first capsule on a new engine (reads the tables): {(time.perf_counter() - start) * 1000:.1f} ms")

        search = measure("standard library + bookstore", atlas)
        endpoints = [a["qualified_name"] for a in atlas.search_by_feature("endpoint")]
        largest = max(endpoints, key=lambda name: len(
            atlas.fastapi_truth_capsule(handler_qualified_name=name)["groups"]["call_slice"]))
        capsule = atlas.fastapi_truth_capsule(handler_qualified_name=largest)
        by_name = median_ms(lambda: atlas.fastapi_truth_capsule(handler_qualified_name=largest))
        print(f"  capsule of {largest} ({len(capsule['groups']['call_slice'])} call-slice items, "
              f"{len(capsule['unresolved'])} unresolved): median {by_name:.2f} ms, ratio to search "
              f"{by_name / search:.2f} (target < 50 ms)")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
