"""What a virtual environment inside the project costs, this build against other builds (--reference)
in the same run.

A project of --files (100) small modules in ten packages, alone and beside `venv/lib/pythonX.Y/site-packages`
holding a copy of an installed site-packages (--site-packages; by default the base interpreter's),
in two layouts: no git, and a git work tree whose `.gitignore` names no part of `venv/`. Each fresh
process (the builds taking turns, --rounds of each) reports: `scan()` into a fresh index, `scan()`
again, `grep_spans` of a literal no file holds, a gated `search` (median of 15), and, for one file
rewritten after the scan (its modification time a second later) in the package the walk meets
last, whether the first gated search of
a fresh `Atlas` found it and what that search took (its rescan included). Shown per layout: each
build's medians, the ratio of the project with the environment to the project without it, and the
ratio of this build to each reference.

    PYTHONPATH=build/<dir> python3 bench/bench_inner_environment.py [--reference BUILD_DIR ...]
        [--rounds N] [--files N] [--site-packages DIR]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sysconfig
import sys
import tempfile

from bench_support import alternate_builds, builds_to_compare, show_build

CHILD = """
import json, os, shutil, statistics, sys, time
import kolma_native
root = sys.argv[1]

def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result

shutil.rmtree(os.path.join(root, ".kolma"), ignore_errors=True)
atlas = kolma_native.Atlas(root)
scan, report = timed(atlas.scan)
rescan, _ = timed(atlas.scan)
grep = statistics.median(timed(lambda: atlas.grep_spans("no file holds this literal", 1000))[0] for _ in range(5))
search = statistics.median(timed(lambda: atlas.search("f1", 5))[0] for _ in range(15))
# The file edited lies in the package the walk meets last: the walk lists each directory in the
# order the file system gives, as os.listdir does.
last = [name for name in os.listdir(root) if name.startswith("pkg")][-1]
path = os.path.join(root, last, sorted(os.listdir(os.path.join(root, last)))[0])
original = open(path).read()
before = os.stat(path)
with open(path, "w") as f:
    f.write("def edited_seven():\\n    return 7\\n")
os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns + 10**9))
edit, hits = timed(lambda: kolma_native.Atlas(root).search("edited_seven", 5))
with open(path, "w") as f:
    f.write(original)
print(json.dumps({"seconds": {"scan": scan, "rescan": rescan, "grep_spans": grep, "gated search": search,
                              "first search after an edit": edit},
                  "found": bool(hits), "files": report["files_scanned"]}))
"""

MEASURES = ["scan", "rescan", "grep_spans", "gated search", "first search after an edit"]


def base_site_packages():
    return sysconfig.get_paths(vars={"base": sys.base_prefix, "platbase": sys.base_prefix})["purelib"]


def make_project(root, files, git, environment):
    for i in range(files):
        path = os.path.join(root, f"pkg{i % 10}", f"m{i}.py")
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(f"def f{i}(x):\n    return x + {i}\n")
    if environment:
        version = f"python{sys.version_info[0]}.{sys.version_info[1]}"
        shutil.copytree(environment, os.path.join(root, "venv", "lib", version, "site-packages"), symlinks=True)
    if git:
        with open(os.path.join(root, ".gitignore"), "w") as f:
            f.write("*.pyc\n.coverage\nhtmlcov/\n.DS_Store\n")
        subprocess.run(["git", "init", "-q", root], check=True)


def report(builds, figures, title):
    this_build = builds[0]
    print(title)
    for build in builds:
        runs = figures[build]
        medians = {m: statistics.median(r["seconds"][m] for r in runs) for m in MEASURES}
        found = sum(r["found"] for r in runs)
        files = sorted({r["files"] for r in runs})
        print(f"  {show_build(build, this_build)}: " +
              ", ".join(f"{m} {medians[m] * 1000:.1f} ms" for m in MEASURES) +
              f"; edit found {found}/{len(runs)}; files scanned {', '.join(map(str, files))}")
    return {b: {m: statistics.median(r["seconds"][m] for r in figures[b]) for m in MEASURES} for b in builds}


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--reference", action="append", default=None)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--files", type=int, default=100)
    parser.add_argument("--site-packages", default=base_site_packages())
    args = parser.parse_args()
    builds = builds_to_compare(args.reference)
    this_build = builds[0]
    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    print(f"environment copied from {args.site_packages}")
    workdir = tempfile.mkdtemp(prefix="inner-environment-bench-")
    try:
        for git in (False, True):
            if git and shutil.which("git") is None:
                print("git work tree: needs git")
                continue
            layout = "git work tree, .gitignore naming no part of venv/" if git else "no git"
            medians = {}
            for environment in (None, args.site_packages):
                root = os.path.join(workdir, f"{'git' if git else 'plain'}-{'venv' if environment else 'bare'}")
                make_project(root, args.files, git, environment)
                figures = alternate_builds(builds, args.rounds, CHILD, [root])
                shape = "with venv/" if environment else "without venv/"
                medians[shape] = report(builds, figures, f"{layout}, {args.files} modules {shape}, "
                                                         f"{args.rounds} fresh processes per build:")
                shutil.rmtree(root, ignore_errors=True)
            print(f"{layout}: ratio with venv/ to without")
            for build in builds:
                print(f"  {show_build(build, this_build)}: " + ", ".join(
                    f"{m} {medians['with venv/'][build][m] / medians['without venv/'][build][m]:.2f}"
                    for m in MEASURES))
            for build in builds[1:]:
                print(f"{layout} with venv/: this build to {show_build(build, this_build)}: " + ", ".join(
                    f"{m} {medians['with venv/'][this_build][m] / medians['with venv/'][build][m]:.2f}"
                    for m in MEASURES))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
