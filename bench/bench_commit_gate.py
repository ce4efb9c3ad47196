"""Gated queries after a commit, on a project whose scan takes longer than the 5 s a call waits for
git at most, this build against other builds (--reference) in the same run.

The project: a copy of the interpreter's standard library (or the directory given), as a git work
tree with one commit; its scan takes longer than 5 s. Each fresh process (the builds taking turns,
--rounds of each) scans into a fresh index, makes an empty commit (HEAD moves, no file changes),
then runs three gated `search` calls; it reports the scan's time, each query's time and whether it
rescanned (a scan_runs row more), and whether the index records the new HEAD at the end, in its
metadata and in the row of its last scan (commit and branch). Shown per build: the medians, the
rescans and records over all processes, and the ratio of this build's medians to each reference's.

    PYTHONPATH=build/<dir> python3 bench/bench_commit_gate.py [stdlib_dir] [--reference BUILD_DIR ...]
        [--rounds N]
"""
import os
import shutil
import statistics
import subprocess
import sys

from bench_support import alternate_builds, builds_to_compare, comparison_arguments, show_build, stdlib_project

CHILD = """
import json, os, shutil, sqlite3, subprocess, sys, time
import kolma_native
root = sys.argv[1]
shutil.rmtree(os.path.join(root, ".kolma"), ignore_errors=True)

def git(*args):
    return subprocess.run(["git", "-C", root, "-c", "user.name=bench", "-c", "user.email=bench@example.invalid",
                           *args], check=True, capture_output=True, text=True).stdout.strip()

def index(sql):
    with sqlite3.connect(f"file:{root}/.kolma/atlas.sqlite?mode=ro", uri=True) as db:
        return db.execute(sql).fetchall()

def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start

atlas = kolma_native.Atlas(root)
scan = timed(atlas.scan)
git("commit", "-q", "--allow-empty", "-m", "bench")
queries = []
for _ in range(3):
    before = index("SELECT COUNT(*) FROM scan_runs")[0][0]
    seconds = timed(lambda: atlas.search("setup", 5))
    queries.append({"seconds": seconds, "rescanned": index("SELECT COUNT(*) FROM scan_runs")[0][0] > before})
head = [git("rev-parse", "HEAD"), git("rev-parse", "--abbrev-ref", "HEAD")]
stored = index("SELECT value FROM metadata WHERE key = 'last_git_commit'")[0][0]
row = list(index("SELECT git_commit, git_branch FROM scan_runs ORDER BY id DESC LIMIT 1")[0])
print(json.dumps({"scan": scan, "queries": queries, "stored": stored == head[0], "row": row == head}))
"""

MEASURES = ["scan", "query 1", "query 2", "query 3"]


def commit_all(root):
    git = ["git", "-C", root, "-c", "user.name=bench", "-c", "user.email=bench@example.invalid"]
    subprocess.run(git + ["init", "-q", "-b", "main"], check=True)
    subprocess.run(git + ["add", "-A"], check=True)
    subprocess.run(git + ["commit", "-q", "-m", "project"], check=True)


def seconds_of(run):
    return {"scan": run["scan"], **{f"query {i + 1}": q["seconds"] for i, q in enumerate(run["queries"])}}


def main():
    args = comparison_arguments(__doc__, rounds=3).parse_args()
    if shutil.which("git") is None:
        sys.exit("needs git")
    builds = builds_to_compare(args.reference)
    this_build = builds[0]
    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    with stdlib_project("commit-gate-bench-", args.stdlib) as root:
        commit_all(root)
        print(f"project: a copy of {args.stdlib}, a git work tree")
        figures = alternate_builds(builds, args.rounds, CHILD, [root], timeout=1800)
    print(f"median over {args.rounds} fresh processes per build, builds alternating:")
    medians = {}
    for build in builds:
        runs = figures[build]
        medians[build] = {m: statistics.median(seconds_of(r)[m] for r in runs) for m in MEASURES}
        rescans = [sum(r["queries"][i]["rescanned"] for r in runs) for i in range(3)]
        print(f"  {show_build(build, this_build)}: " + ", ".join(f"{m} {medians[build][m]:.2f} s" for m in MEASURES) +
              f"; rescans by query 1/2/3: {'/'.join(map(str, rescans))} of {len(runs)}"
              f"; new HEAD recorded {sum(r['stored'] for r in runs)}/{len(runs)}"
              f", in the last scan's row {sum(r['row'] for r in runs)}/{len(runs)}")
    for build in builds[1:]:
        print(f"  this build to {show_build(build, this_build)}: " + ", ".join(
            f"{m} {medians[this_build][m] / medians[build][m]:.2f}" for m in MEASURES))
    print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
