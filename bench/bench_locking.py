"""One index used by several processes and threads at once, this build against other builds
(--reference) in the same run. Every figure comes from fresh processes with one build alone on
their path.

1. Processes racing on one project (a generated project of RACE_FILES files, then a copy of the
   standard library), per build:
   - PROCESSES processes scanning it at once, ROUNDS scans each;
   - SEARCHERS processes each calling search() SEARCHES times on it with no index yet (the first
     searches build it);
   figures: calls that succeeded, calls that failed (how, and after how long), and the wall time
   of the race. A writer waits up to five seconds for another's lock, so where writes take longer
   than that in all (four scans of the standard library queued at once), the last in the queue
   still fails, after the wait.
2. A scan in the main thread beside a thread of the same process counting in a loop with an Atlas
   of its own, a timer running a Python handler every `interval` seconds: the scan time alone
   against the scan time beside the counting thread, and the counting thread's failures; on a
   generated project of GENERATED files (20 ms timer) and on the standard library (1 s timer).
   A build still scanning after STALL_LIMIT seconds is stopped and reported so.
3. What nothing else runs beside: a scan into a fresh index and the median of RUNS gated searches
   of the standard library, in fresh processes alternating between builds; ratios to each
   reference.

    PYTHONPATH=build/<dir> python3 bench/bench_locking.py [stdlib_dir] [--reference BUILD_DIR ...]
        [--rounds N]

--reference (or KOLMA_BENCH_REFERENCE, several joined by ':') names a directory holding another
build's kolma_native module, e.g. one of the commit before.
"""
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import kolma_native
from bench_support import (build_environment, builds_to_compare, comparison_arguments, show_build, stdlib_project,
                           write_files)

PROCESSES = 4
ROUNDS = 3
SEARCHERS = 6
SEARCHES = 8
RACE_FILES = 2000
GENERATED = 6000
STALL_LIMIT = 180
RUNS = 15
QUERY = "urlsplit"

# Imports the build, says so, waits for one line of input so that all racers start together, then
# makes its calls, each with a new Atlas.
RACER = """
import json, sys, time
import kolma_native
root, call, calls = sys.argv[1], sys.argv[2], int(sys.argv[3])
print("ready", flush=True)
sys.stdin.readline()
failures = []
for _ in range(calls):
    start = time.perf_counter()
    try:
        atlas = kolma_native.Atlas(root)
        atlas.scan() if call == "scan" else atlas.search(sys.argv[4], limit=5)
    except Exception as e:
        failures.append([f"{type(e).__name__}: {e}", time.perf_counter() - start])
print(json.dumps({"failures": failures}), flush=True)
"""

# The scan alone (median of 3, after one untimed), then once beside a counting thread, the timer
# handler running throughout.
BESIDE = """
import json, signal, statistics, sys, threading, time
import kolma_native
root, interval = sys.argv[1], float(sys.argv[2])
def scan_seconds():
    start = time.perf_counter()
    kolma_native.Atlas(root).scan()
    return time.perf_counter() - start
scan_seconds()
alone = statistics.median(scan_seconds() for _ in range(3))
stop, failures, counts = threading.Event(), [], [0]
def count():
    atlas = kolma_native.Atlas(root)
    while not stop.is_set():
        try:
            atlas.count()
            counts[0] += 1
        except Exception as e:
            failures.append(str(e))
ticks = [0]
def tick(*_):
    ticks[0] += 1
signal.signal(signal.SIGALRM, tick)
signal.setitimer(signal.ITIMER_REAL, interval, interval)
counter = threading.Thread(target=count)
counter.start()
while counts[0] == 0:
    time.sleep(0.001)
beside = scan_seconds()
stop.set()
counter.join()
signal.setitimer(signal.ITIMER_REAL, 0)
print(json.dumps({"alone": alone, "beside": beside, "failures": len(failures), "counts": counts[0],
                  "ticks": ticks[0], "first_failure": failures[0] if failures else None}))
"""

# A scan into a fresh index, then the median of `runs` gated searches.
SOLO = """
import json, shutil, statistics, sys, time, os
import kolma_native
root, runs, query = sys.argv[1], int(sys.argv[2]), sys.argv[3]
shutil.rmtree(os.path.join(root, ".kolma"), ignore_errors=True)
start = time.perf_counter()
kolma_native.Atlas(root).scan()
scan = time.perf_counter() - start
atlas = kolma_native.Atlas(root)
atlas.search(query, 10)
times = []
for _ in range(runs):
    start = time.perf_counter()
    atlas.search(query, 10)
    times.append(time.perf_counter() - start)
print(json.dumps({"scan": scan, "search": statistics.median(times)}))
"""


def child(build, code, args, **popen):
    return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env=build_environment(build),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **popen)


def finished(proc, timeout=None):
    """The child's JSON line, or None past `timeout` seconds (the child is then killed)."""
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        return None
    if proc.returncode != 0:
        raise RuntimeError(f"a child failed: {err[-2000:]}")
    return json.loads(out.splitlines()[-1])


def race(build, root, call, processes, calls):
    """Calls that succeeded, the failures, and the race's wall time."""
    racers = [child(build, RACER, [root, call, calls, QUERY], stdin=subprocess.PIPE) for _ in range(processes)]
    for racer in racers:
        if racer.stdout.readline().strip() != "ready":
            raise RuntimeError("a racer failed before the race: " + racer.stderr.read()[-2000:])
    start = time.perf_counter()
    for racer in racers:
        racer.stdin.write("go\n")
        racer.stdin.flush()
    failures = [f for racer in racers for f in finished(racer)["failures"]]
    return processes * calls - len(failures), failures, time.perf_counter() - start


def failure_kinds(failures):
    """Each distinct text, how often it came, and how long the failing calls took."""
    kinds = {}
    for text, seconds in failures:
        kinds.setdefault(text, []).append(seconds)
    return "; ".join(f"{len(times)} x {text} (after {min(times):.2f}-{max(times):.2f} s)"
                     for text, times in sorted(kinds.items(), key=lambda kv: -len(kv[1])))


def bench_races(project, root, builds, rounds):
    this_build = builds[0]
    cases = [("scan", PROCESSES, ROUNDS, f"{PROCESSES} processes scanning at once, {ROUNDS} scans each"),
             ("search", SEARCHERS, SEARCHES, f"{SEARCHERS} processes with {SEARCHES} searches each, no index yet")]
    for call, processes, calls, label in cases:
        print(f"\n{project}: {label} ({rounds} races per build, builds alternating)")
        figures = {build: [] for build in builds}
        for _ in range(rounds):
            for build in builds:
                shutil.rmtree(os.path.join(root, ".kolma"), ignore_errors=True)
                if call == "scan":
                    kolma_native.Atlas(root).scan()  # the race rewrites an index that exists
                figures[build].append(race(build, root, call, processes, calls))
        for build in builds:
            ok = sum(f[0] for f in figures[build])
            failures = [x for f in figures[build] for x in f[1]]
            walls = [f[2] for f in figures[build]]
            print(f"  {show_build(build, this_build)}: {ok} succeeded, {len(failures)} failed of "
                  f"{rounds * processes * calls}; wall time {min(walls):.2f}-{max(walls):.2f} s")
            if failures:
                print(f"    {failure_kinds(failures)}")


def bench_beside(label, root, interval, builds):
    this_build = builds[0]
    print(f"\n{label}: a scan beside a thread counting in a loop, a Python timer handler every "
          f"{interval * 1000:.0f} ms")
    for build in builds:
        report = finished(child(build, BESIDE, [root, interval]), timeout=STALL_LIMIT)
        if report is None:
            print(f"  {show_build(build, this_build)}: still scanning after {STALL_LIMIT} s, stopped")
            continue
        print(f"  {show_build(build, this_build)}: alone {report['alone']:.2f} s, beside {report['beside']:.2f} s "
              f"(ratio {report['beside'] / report['alone']:.1f}); the counting thread: {report['counts']} counts, "
              f"{report['failures']} failures" + (f" ({report['first_failure']})" if report["first_failure"] else ""))


def bench_solo(root, builds, rounds):
    this_build = builds[0]
    print(f"\nalone: a scan into a fresh index and the median of {RUNS} gated searches, {rounds} fresh processes "
          f"per build, builds alternating")
    figures = {build: [] for build in builds}
    for _ in range(rounds):
        for build in builds:
            figures[build].append(finished(child(build, SOLO, [root, RUNS, QUERY])))
    for what, unit, scale in (("scan", "s", 1), ("search", "ms", 1000)):
        medians = {b: statistics.median(f[what] for f in figures[b]) for b in builds}
        parts = [f"this build {medians[this_build] * scale:.2f} {unit}"]
        for build in builds[1:]:
            parts.append(f"reference {build} {medians[build] * scale:.2f} {unit} "
                         f"(ratio {medians[this_build] / medians[build]:.2f})")
        print(f"  {what}: " + "; ".join(parts))


def generated_project(root, n):
    """N modules of a function making ten calls and a class with one method."""
    calls = "".join(f"    x.call{j}()\n" for j in range(10))
    write_files(root, {
        f"p{i // 100}/m{i}.py": f'def f{i}(x):\n    """Does f{i}."""\n{calls}\n\nclass C{i}:\n'
                                f"    def g(self):\n        return f{i}(1)\n"
        for i in range(n)
    })


def main():
    parser = comparison_arguments(__doc__, rounds=3)
    args = parser.parse_args()
    builds = builds_to_compare(args.reference)

    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    workdir = tempfile.mkdtemp(prefix="locking-bench-")
    try:
        small = os.path.join(workdir, "small")
        generated_project(small, RACE_FILES)
        bench_races(f"generated project of {RACE_FILES} files", small, builds, args.rounds)
        with stdlib_project("locking-bench-", args.stdlib) as root:
            bench_races("standard library", root, builds, args.rounds)
            bench_solo(root, builds, args.rounds)
            large = os.path.join(workdir, "large")
            generated_project(large, GENERATED)
            bench_beside(f"generated project of {GENERATED} files", large, 0.02, builds)
            bench_beside("standard library", root, 1.0, builds)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print(f"\nload average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
