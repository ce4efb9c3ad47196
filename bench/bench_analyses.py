"""Pattern and duplicate detection on a copy of the interpreter's standard library.

Copies the standard library into a temporary project, scans it once, then
measures in the same run:
  - baseline: Python's own sqlite3 reading the artifact columns the two
    analyses look at, in the order they need them (one plain table read);
  - `detect_patterns` (which also rewrites the patterns table), `get_patterns`
    and `find_duplicates`, each as the median of repeated calls on an
    unchanged index (target: each under 300 ms), and the first call of each
    on a new engine, which reads the artifacts once.
Also checks that repeated calls, and a new engine, give identical results.

    PYTHONPATH=build/<dir> python3 bench/bench_analyses.py [stdlib_dir]
"""
import os
import sqlite3
import time

import kolma_native
from bench_support import median_seconds, stdlib_project

COLUMNS = "kind, qualified_name, symbol_name, file_path, line_start, line_end, signature"


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return result, time.perf_counter() - start


def main():
    with stdlib_project("analyses-bench-") as root:
        atlas = kolma_native.Atlas(root)
        report, took = timed(atlas.scan)
        print(f"scan: {report['files_scanned']} files, {report['artifacts_found']} artifacts in {took:.2f} s")

        db = sqlite3.connect(os.path.join(root, ".kolma", "atlas.sqlite"))
        query = f"SELECT {COLUMNS} FROM artifacts ORDER BY file_path, line_start"
        baseline = median_seconds(lambda: db.execute(query).fetchall())
        print(f"baseline: sqlite3 reads {COLUMNS} of every artifact: median {baseline * 1000:.1f} ms")

        for name in ("detect_patterns", "get_patterns", "find_duplicates"):
            fresh = kolma_native.Atlas(root)
            if name == "get_patterns":
                fresh.detect_patterns()
            first, cold = timed(getattr(fresh, name))
            method = getattr(atlas, name)
            assert method() == first, f"{name}: results differ between engines"
            median = median_seconds(method)
            assert method() == first, f"{name}: results differ between calls"
            print(f"{name}: {len(first)} results; median {median * 1000:.1f} ms "
                  f"(ratio to baseline {median / baseline:.2f}; target under 300 ms); "
                  f"first call on a new engine {cold * 1000:.1f} ms")
        db.close()


if __name__ == "__main__":
    main()
