"""What large ignore files cost the gate and the scan, this build against other builds (--reference)
in the same run, with git's figure for the same files beside them.

  - A 4 MiB root `.ignore` of ordinary rules (`build-output-00000000/generated/never-matched-*.tmp`,
    none matching) beside 20 small Python files, scanned; then one file rewritten with a new
    function name (its modification time a second later), and a fresh `Atlas` runs one gated
    search for that name: whether it found the edit (over all processes, how many did) and its
    time. Then the same with a dangling `x.py -> target.py` recorded by the scan as unread, whose
    target is created after the scan: how many gated searches of one fresh `Atlas` (up to 10) it
    takes to find a name defined in target.py. Git: `git check-ignore -q` of the edited file with
    the same file as `.gitignore` in a git work tree.
  - A chain of --chain (16) nested directories d0/d1/..., each holding the same --mib (8) MiB
    `.ignore` (hard links of one file) and one Python file: `scan()` on a fresh `Atlas`, its time
    and the process's peak resident memory (its peak before the scan beside it: the kernel counts
    a process's peak from that of the one that spawned it, here about 20 MiB). Git: `git status
    --untracked-files=all --porcelain` on the same tree with the files as `.gitignore`, its time
    and peak resident memory (GNU time's figure where /usr/bin/time is present).
Fresh processes of each build take turns (--rounds for the first case, --chain-rounds for the
chain); shown is the median over them and the ratio of this build's to each reference's. A build
whose process fails shows the first line of its error instead, one past --timeout seconds
"timed out"; that build then runs no more processes of that case.

    PYTHONPATH=build/<dir> python3 bench/bench_large_ignore.py [--reference BUILD_DIR ...]
        [--rounds N] [--chain-rounds N] [--chain 16] [--mib 8] [--timeout SECONDS]
"""
import contextlib
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from bench_support import build_environment, builds_to_compare, comparison_arguments, show_build

GNU_TIME = "/usr/bin/time"
RULE = "build-output-{i:08d}/generated/never-matched-*.tmp\n"

EDIT_CHILD = """
import json, os, shutil, sqlite3, statistics, sys, time
import kolma_native
workdir, rules, case = sys.argv[1:4]
root = os.path.join(workdir, f"{case}-{os.getpid()}")

def recorded_unread(root):
    # What the scan wrote down as unread; None where the index keeps no such record.
    try:
        with sqlite3.connect(os.path.join(root, ".kolma", "atlas.sqlite")) as conn:
            row = conn.execute("SELECT value FROM metadata WHERE key = 'unread_files'").fetchone()
        conn.close()
        return row is not None and "x.py" in row[0]
    except sqlite3.Error:
        return None

def edited():
    path = os.path.join(root, "m7.py")
    before = os.stat(path)
    with open(path, "w") as f:
        f.write("def g7_edited(): pass\\n")
    # A second past every file the scan saw: the edit is the newest file however coarse the clock.
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns + 10**9))
    atlas = kolma_native.Atlas(root)
    start = time.perf_counter()
    hits = atlas.search("g7_edited", 10)
    return {"found": bool(hits), "seconds": time.perf_counter() - start}

def link_target_created(recorded):
    with open(os.path.join(root, "target.py"), "w") as f:
        f.write("def target_defined(): pass\\n")
    atlas = kolma_native.Atlas(root)
    times = []
    for query in range(1, 11):
        start = time.perf_counter()
        hits = atlas.search("target_defined", 10)
        times.append(time.perf_counter() - start)
        if hits:
            return {"queries": query, "seconds": statistics.median(times), "recorded": recorded}
    return {"queries": None, "seconds": statistics.median(times), "recorded": recorded}

try:
    os.makedirs(root)
    shutil.copyfile(rules, os.path.join(root, ".ignore"))
    for i in range(20):
        with open(os.path.join(root, f"m{i}.py"), "w") as f:
            f.write(f"def f{i}(): pass\\n")
    if case == "link":
        os.symlink("target.py", os.path.join(root, "x.py"))
    kolma_native.Atlas(root).scan()
    result = edited() if case == "edit" else link_target_created(recorded_unread(root))
except Exception as e:
    result = {"error": (f"{type(e).__name__}: {e}".splitlines() or [type(e).__name__])[0]}
finally:
    shutil.rmtree(root, ignore_errors=True)
print(json.dumps(result))
"""

CHAIN_CHILD = """
import json, os, resource, shutil, sys, time
import kolma_native
root = sys.argv[1]
shutil.rmtree(os.path.join(root, ".kolma"), ignore_errors=True)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    atlas = kolma_native.Atlas(root)
    start = time.perf_counter()
    report = atlas.scan()
    seconds = time.perf_counter() - start
    result = {"seconds": seconds, "files": report["files_scanned"]}
except Exception as e:
    result = {"error": (f"{type(e).__name__}: {e}".splitlines() or [type(e).__name__])[0]}
result["peak_kib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
result["before_kib"] = before
print(json.dumps(result))
"""


def write_rules(path, mib):
    """Ordinary rules, none of which matches, filling just under `mib` MiB; their number. Written a
    slice at a time: a child's peak memory as the kernel counts it starts from this process's."""
    count = (mib << 20) // len(RULE.format(i=0))
    with open(path, "w") as f:
        for first in range(0, count, 10_000):
            f.write("".join(RULE.format(i=i) for i in range(first, min(first + 10_000, count))))
    return count


def child_result(build, code, args, timeout):
    """The child's JSON report, run as run_in_build runs it; for a child that died without one, the
    last line it wrote to stderr or the signal that ended it as its error; past the timeout, "timed
    out"."""
    try:
        out = subprocess.run([sys.executable, "-c", code, *args], env=build_environment(build), capture_output=True,
                             text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return {"error": "timed out"}
    if out.returncode == 0:
        return json.loads(out.stdout)
    if out.returncode < 0:
        return {"error": f"killed by {signal.Signals(-out.returncode).name}"}
    # A traceback ends with its exception's line.
    lines = out.stderr.strip().splitlines()
    return {"error": lines[-1] if lines else f"exited with {out.returncode}"}


def module_files(builds):
    """Each build's module file, by its size and modification time: a build installed again while
    the benchmark runs leaves figures of two builds under one name."""
    def stamp(path):
        st = os.stat(path)
        return path, st.st_mtime_ns, st.st_size

    return {build: sorted(stamp(os.path.join(build, name)) for name in os.listdir(build)
                          if name.startswith("kolma_native") and name.endswith(".so"))
            for build in builds}


def alternate(builds, rounds, code, args, timeout):
    """Per build, the reports of its fresh processes, the builds taking turns; a build whose process
    failed or timed out runs no more, as it would again."""
    reports = {build: [] for build in builds}
    for _ in range(rounds):
        for build in builds:
            if not any("error" in r for r in reports[build]):
                reports[build].append(child_result(build, code, args, timeout))
    return reports


def first_error(reports):
    return next((r["error"] for r in reports if "error" in r), None)


def measured(cmd, timeout, memory=False):
    """(wall seconds, peak resident KiB, exit status) of cmd run to its end; None past the timeout.
    The peak, where asked for, comes from GNU time where present: a child's peak as the kernel counts
    it starts from that of the process it was spawned from, here the benchmark's own; GNU time's is
    small. Without it, from wait4, which counts this child alone (RUSAGE_CHILDREN keeps the largest
    of all children, the builds' scans among them)."""
    with tempfile.NamedTemporaryFile("r") as report:
        wrapped = [GNU_TIME, "-f", "%M", "-o", report.name, *cmd] if memory and os.access(GNU_TIME, os.X_OK) else cmd
        start = time.perf_counter()
        child = subprocess.Popen(wrapped, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        timed_out = threading.Event()

        def kill():
            timed_out.set()
            with contextlib.suppress(ProcessLookupError):  # it ended just now
                os.killpg(child.pid, signal.SIGKILL)

        timer = threading.Timer(timeout, kill)
        timer.start()
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.perf_counter() - start
        timer.cancel()
        child.returncode = os.waitstatus_to_exitcode(status)
        if timed_out.is_set():
            return None
        peak = usage.ru_maxrss
        if wrapped is not cmd:
            # After "Command exited with non-zero status N", when it did.
            peak = int(report.read().split()[-1])
        return seconds, peak, child.returncode


def git_median(cmd, runs, timeout, ok_codes, memory=False):
    """(median seconds, median peak KiB) over `runs` runs of a git command, or a line saying why not."""
    runs_seen = []
    for _ in range(runs):
        run = measured(cmd, timeout, memory)
        if run is None:
            return "timed out"
        if run[2] not in ok_codes:
            return f"exited with {run[2]}"
        runs_seen.append(run)
    return statistics.median(r[0] for r in runs_seen), statistics.median(r[1] for r in runs_seen)


def git_tree(root):
    subprocess.run(["git", "init", "-q", root], check=True)


def ratio(this, other):
    return f" (ratio {this / other:.2f})" if this is not None and other else ""


def edit_case(builds, args, workdir):
    this_build = builds[0]
    rules = os.path.join(workdir, "rules-4mib")
    count = write_rules(rules, 4)
    edits = alternate(builds, args.rounds, EDIT_CHILD, [workdir, rules, "edit"], args.timeout)
    links = alternate(builds, args.rounds, EDIT_CHILD, [workdir, rules, "link"], args.timeout)

    print(f"4 MiB root .ignore ({count:,} rules) beside 20 Python files, {args.rounds} fresh processes per build:")
    print("  one file rewritten after the scan, the first gated search of a fresh Atlas:")
    medians = {}
    for build in builds:
        error = first_error(edits[build])
        if error:
            print(f"    {show_build(build, this_build)}: {error}")
            continue
        found = sum(r["found"] for r in edits[build])
        medians[build] = statistics.median(r["seconds"] for r in edits[build])
        shown = "" if build == this_build else ratio(medians.get(this_build), medians[build])
        print(f"    {show_build(build, this_build)}: found the edit in {found}/{len(edits[build])} processes, "
              f"median {medians[build] * 1000:.1f} ms{shown}")

    print("  a dangling x.py -> target.py recorded as unread, target.py created after the scan, gated searches "
          "of one fresh Atlas until one finds it (- = not within 10):")
    medians = {}
    for build in builds:
        error = first_error(links[build])
        if error:
            print(f"    {show_build(build, this_build)}: {error}")
            continue
        counts = ", ".join(str(r["queries"]) if r["queries"] else "-" for r in links[build])
        medians[build] = statistics.median(r["seconds"] for r in links[build])
        shown = "" if build == this_build else ratio(medians.get(this_build), medians[build])
        unrecorded = sum(r["recorded"] is not True for r in links[build])
        note = f"; x.py not recorded as unread in {unrecorded} processes" if unrecorded else ""
        print(f"    {show_build(build, this_build)}: searches per process {counts}; "
              f"median search {medians[build] * 1000:.1f} ms{shown}{note}")

    root = os.path.join(workdir, "git-root-ignore")
    os.makedirs(root)
    for i in range(20):
        with open(os.path.join(root, f"m{i}.py"), "w") as f:
            f.write(f"def f{i}(): pass\n")
    shutil.copyfile(rules, os.path.join(root, ".gitignore"))
    git_tree(root)
    # Exit status 1: the path is not ignored, as none of the rules matches it.
    git = git_median(["git", "-C", root, "check-ignore", "-q", "m7.py"], 9, args.timeout, (0, 1))
    shown = git if isinstance(git, str) else f"median {git[0] * 1000:.1f} ms"
    print(f"  git check-ignore -q m7.py, the same file as .gitignore: {shown}")


def chain(root, rules, length, ignore_name):
    d = root
    for i in range(length):
        d = os.path.join(d, f"d{i}")
        os.makedirs(d)
        os.link(rules, os.path.join(d, ignore_name))
        with open(os.path.join(d, f"m{i}.py"), "w") as f:
            f.write(f"def f{i}(): pass\n")


def chain_case(builds, args, workdir):
    this_build = builds[0]
    rules = os.path.join(workdir, f"rules-{args.mib}mib")
    count = write_rules(rules, args.mib)
    root = os.path.join(workdir, "chain")
    chain(root, rules, args.chain, ".ignore")
    reports = alternate(builds, args.chain_rounds, CHAIN_CHILD, [root], args.timeout)

    print(f"chain of {args.chain} nested directories, each with the same {args.mib} MiB .ignore ({count:,} rules, "
          f"hard links) and one Python file, scan() on a fresh Atlas, {args.chain_rounds} fresh processes per build:")
    seconds, peaks = {}, {}
    for build in builds:
        error = first_error(reports[build])
        if error:
            print(f"  {show_build(build, this_build)}: {error}")
            continue
        seconds[build] = statistics.median(r["seconds"] for r in reports[build])
        peaks[build] = statistics.median(r["peak_kib"] for r in reports[build])
        before = statistics.median(r["before_kib"] for r in reports[build])
        files = sorted({r["files"] for r in reports[build]})
        ratios = "" if build == this_build else (
            f" (ratio {seconds[this_build] / seconds[build]:.2f} time, {peaks[this_build] / peaks[build]:.2f} memory)"
            if this_build in seconds else "")
        print(f"  {show_build(build, this_build)}: {seconds[build]:.2f} s, peak {peaks[build] / 1024:.0f} MiB "
              f"({before / 1024:.0f} MiB before the scan), files scanned {', '.join(map(str, files))}{ratios}")

    git_root = os.path.join(workdir, "git-chain")
    os.makedirs(git_root)
    chain(git_root, rules, args.chain, ".gitignore")
    git_tree(git_root)
    git = git_median(["git", "-C", git_root, "status", "--untracked-files=all", "--porcelain"], args.chain_rounds,
                     args.timeout, (0,), memory=True)
    shown = git if isinstance(git, str) else f"{git[0]:.2f} s, peak {git[1] / 1024:.0f} MiB"
    print(f"  git status --untracked-files=all --porcelain, the same files as .gitignore: {shown}")


def main():
    parser = comparison_arguments(__doc__, rounds=6)
    parser.add_argument("--chain-rounds", type=int, default=3)
    parser.add_argument("--chain", type=int, default=16)
    parser.add_argument("--mib", type=int, default=8)
    parser.add_argument("--timeout", type=float, default=300)
    args = parser.parse_args()
    if shutil.which("git") is None:
        print("bench_large_ignore: needs git")
        return
    builds = builds_to_compare(args.reference)
    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    modules = module_files(builds)
    workdir = tempfile.mkdtemp(prefix="large-ignore-bench-")
    try:
        edit_case(builds, args, workdir)
        chain_case(builds, args, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    for build, files in module_files(builds).items():
        if files != modules[build]:
            print(f"  {show_build(build, builds[0])}: ITS MODULE WAS REPLACED DURING THE RUN, its figures mix builds")
    print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
