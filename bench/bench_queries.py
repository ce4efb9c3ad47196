"""Latency of the index queries on a copy of the interpreter's standard library.

Copies the standard library into a temporary project, scans it once, then
measures in the same run:
  - `grep_spans` over every file (no limit) against `rg -F -j1` with the same
    literal, both listing every matching line (target: ratio <= 2);
  - a gated `search` on the fresh index, and the share of it spent in the
    staleness gate, taken as the difference to the same search on an engine
    whose configuration turns the gate off (target: well under 10 ms), and
    the one-off cost of an engine's first search;
  - `search_spans` for a symbol query and a text query, next to `grep_spans`
    of the same text, which it runs inside.
Each figure is the median of several runs.

    PYTHONPATH=build/<dir> python3 bench/bench_queries.py [stdlib_dir]
"""
import os
import shutil
import subprocess
import time

import kolma_native
from bench_support import median_seconds, stdlib_project


def main():
    with stdlib_project("queries-bench-") as root:
        atlas = kolma_native.Atlas(root)
        start = time.perf_counter()
        report = atlas.scan()
        print(f"scan: {report['files_scanned']} files, {report['artifacts_found']} artifacts "
              f"in {time.perf_counter() - start:.2f} s")

        rg = shutil.which("rg")
        for literal in ("import", "NotImplementedError", "zzz_no_such_text"):
            hits = atlas.grep_spans(literal, 10**9)
            ours = median_seconds(lambda: atlas.grep_spans(literal, 10**9), runs=7)
            line = f"grep_spans {literal!r}: {len(hits)} lines, median {ours * 1000:.1f} ms"
            if rg:
                cmd = [rg, "-F", "-j1", "-n", "--no-heading", "-g", "*.py", "--", literal, root]
                rg_lines = subprocess.run(cmd, capture_output=True, check=False).stdout.count(b"\n")
                theirs = median_seconds(lambda: subprocess.run(cmd, stdout=subprocess.DEVNULL, check=False), runs=7)
                line += (f"; rg -F -j1: {rg_lines} lines, median {theirs * 1000:.1f} ms; "
                         f"ratio {ours / theirs:.2f} (target <= 2)")
            print(line)

        # Same index, gate off: the configuration is read once per engine.
        gated = atlas
        with open(os.path.join(root, ".kolma", "config.toml"), "w") as f:
            f.write("[atlas]\nauto_scan_on_first_search = false\n")
        ungated = kolma_native.Atlas(root)
        start = time.perf_counter()
        ungated.search("parse", 10)
        first = time.perf_counter() - start
        print(f"first search on a new engine (loads its in-memory name copy): {first * 1000:.1f} ms")
        for query in ("parse", "urlsplit", "Thread"):
            gated.search(query, 10)  # settle: the first gated call may still see the copy's fresh files
            with_gate = median_seconds(lambda: gated.search(query, 10))
            without = median_seconds(lambda: ungated.search(query, 10))
            gate = max(with_gate - without, 0.0)
            print(f"search {query!r}: gated median {with_gate * 1000:.2f} ms, gate {gate * 1000:.2f} ms "
                  f"({gate / with_gate:.0%} of the call; target well under 10 ms)")

        for query in ("urlsplit", "get_event_loop", "raise ValueError"):
            spans = median_seconds(lambda: gated.search_spans(query, 10))
            grep = median_seconds(lambda: gated.grep_spans(query, 80))
            print(f"search_spans {query!r}: median {spans * 1000:.1f} ms; "
                  f"grep_spans of the same text (limit 80) {grep * 1000:.1f} ms; ratio {spans / grep:.2f}")


if __name__ == "__main__":
    main()
