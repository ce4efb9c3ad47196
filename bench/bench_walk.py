"""Cost of the project walk on a copy of the interpreter's standard library.

Copies the standard library (without site-packages and caches) into a
temporary project, then measures in the same run:
  - `glob_python_files("*")` over every file (walk, ignore rules, security
    filter) against a plain `os.walk` + `os.stat` of the same tree;
  - `grep_spans` for a literal over every file against `rg -F -j1 --type py`.
Each figure is the median of several runs; the ratios are what to compare
between builds, as both sides run on the same machine in the same run.

    PYTHONPATH=build/<dir> python3 bench/bench_walk.py [stdlib_dir]
"""
import os
import shutil
import subprocess

import bench_support
from bench_support import stdlib_project
import kolma_native

RUNS = 21


def median_seconds(fn, runs=RUNS):
    # warm the caches the first call fills
    return bench_support.median_seconds(fn, runs, warm=True)


def os_walk_stat(root):
    count = 0
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if not d.startswith(".")]
        for name in filenames:
            if name.endswith(".py"):
                os.stat(os.path.join(dirpath, name))
                count += 1
    return count


def main():
    with stdlib_project("walk-bench-") as root:
        atlas = kolma_native.Atlas(root)

        files = atlas.glob_python_files("*", 10**9)
        ours = median_seconds(lambda: atlas.glob_python_files("*", 10**9))
        plain = median_seconds(lambda: os_walk_stat(root))
        print(f"glob_python_files('*'): {len(files)} files, median {ours * 1000:.1f} ms; "
              f"os.walk+stat: {os_walk_stat(root)} files, median {plain * 1000:.1f} ms; "
              f"ratio {ours / plain:.2f}")

        rg = shutil.which("rg")
        for literal in ("NotImplementedError", "zzz_no_such_text"):
            hits = atlas.grep_spans(literal, 10**9)
            ours = median_seconds(lambda: atlas.grep_spans(literal, 10**9), runs=11)
            line = f"grep_spans {literal!r}: {len(hits)} lines, median {ours * 1000:.1f} ms"
            if rg:
                cmd = [rg, "-F", "-j1", "-n", "--no-heading", "--type", "py", "--", literal, root]
                rg_lines = subprocess.run(cmd, capture_output=True, check=False).stdout.count(b"\n")
                theirs = median_seconds(lambda: subprocess.run(cmd, stdout=subprocess.DEVNULL, check=False),
                                        runs=11)
                line += f"; rg: {rg_lines} lines, median {theirs * 1000:.1f} ms; ratio {ours / theirs:.2f}"
            print(line)


if __name__ == "__main__":
    main()
