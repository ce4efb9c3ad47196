"""Cost and reach of the staleness gate that every gated query passes.

Two trees:
  - a copy of the interpreter's standard library;
  - a git work tree of a few thousand files: the same copy plus this
    interpreter's site-packages, with a .gitignore, committed (so the gate
    also asks git for HEAD).
On each, in the same run:
  - the gated `search` median, and the gate's share of it: the difference to
    the same search on an engine whose configuration turns the gate off;
  - the gate on the same index without its scan-set digest (as an earlier
    build wrote it), whose probe only looks for a newer file: the difference
    is what the digest adds, shown as a fraction of that gate;
  - with --baseline DIR, the gated and ungated medians again with the module
    kept in DIR (an earlier build), in a child process: before / after.
Then the probe's reach: on eight hard-linked copies of the standard library,
the probe's own debug events tell how many files it walks before its 50 ms
budget stops it.

    PYTHONPATH=build/<dir> python3 bench/bench_staleness.py [--baseline DIR] [stdlib_dir]
"""
import argparse
import json
import os
import re
import shutil
import sqlite3
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import time

from bench_support import build_environment, builds_to_compare, copy_stdlib, median_seconds

RUNS = 25
QUERY = "urlsplit"


def make_git_tree(stdlib_copy, dest):
    shutil.copytree(stdlib_copy, os.path.join(dest, "lib"), symlinks=True)
    shutil.copytree(sysconfig.get_paths()["purelib"], os.path.join(dest, "vendor"), symlinks=True,
                    ignore=shutil.ignore_patterns("__pycache__", "*.pyc", "kolma_native*", "cmake", "ninja"))
    with open(os.path.join(dest, ".gitignore"), "w") as f:
        f.write("__pycache__/\n*.pyc\n.kolma/\n")
    git = ["git", "-c", "user.name=bench", "-c", "user.email=bench@example.com", "-c", "commit.gpgsign=false"]
    subprocess.run(["git", "init", "-q", dest], check=True)
    subprocess.run(git + ["-C", dest, "add", "-A"], check=True)
    subprocess.run(git + ["-C", dest, "commit", "-qm", "tree"], check=True)


def gate_medians(root):
    """Gated and ungated search medians on an indexed tree, in seconds."""
    import kolma_native
    gated = kolma_native.Atlas(root)
    gated.search(QUERY, 10)  # settles a first rescan, if any
    config = os.path.join(root, ".kolma", "config.toml")
    with open(config, "w") as f:
        f.write("[atlas]\nauto_scan_on_first_search = false\n")
    ungated = kolma_native.Atlas(root)
    os.remove(config)
    ungated.search(QUERY, 10)
    return {"gated": median_seconds(lambda: gated.search(QUERY, 10), RUNS),
            "ungated": median_seconds(lambda: ungated.search(QUERY, 10), RUNS)}


DIGEST_KEYS = ("scan_set_digest", "last_known_latest_mtime_ns")


def digest_rows(root, replace_with=None):
    """The scan-set metadata rows; with `replace_with`, those rows take their place."""
    with sqlite3.connect(os.path.join(root, ".kolma", "atlas.sqlite")) as conn:
        rows = conn.execute(f"SELECT key, value FROM metadata WHERE key IN {DIGEST_KEYS}").fetchall()
        if replace_with is not None:
            conn.execute(f"DELETE FROM metadata WHERE key IN {DIGEST_KEYS}")
            conn.executemany("INSERT INTO metadata (key, value) VALUES (?, ?)", replace_with)
    conn.close()
    return rows


def in_child(args, build):
    return subprocess.run([sys.executable, __file__, *args], env=build_environment(build), capture_output=True,
                          text=True, check=True)


def ms(seconds):
    return f"{seconds * 1000:.2f} ms"


def measure_tree(name, root, baseline, rounds=3):
    import kolma_native
    start = time.perf_counter()
    report = kolma_native.Atlas(root).scan()
    print(f"{name}: {report['files_scanned']} files scanned in {time.perf_counter() - start:.1f} s")
    rows = digest_rows(root)
    # Rounds alternate the variants, so a change in the machine's load
    # reaches all of them alike; each figure is the median over the rounds.
    after, before, without = [], [], []
    for _ in range(rounds):
        if baseline:
            before.append(json.loads(in_child(["--medians", root], baseline).stdout))
        after.append(gate_medians(root))
        digest_rows(root, replace_with=[])
        without.append(gate_medians(root))
        digest_rows(root, replace_with=rows)

    def median(runs, key):
        return statistics.median(r[key] for r in runs)

    def gate(runs):
        return statistics.median(r["gated"] - r["ungated"] for r in runs)

    print(f"  gated search {ms(median(after, 'gated'))}, gate {ms(gate(after))} "
          f"({gate(after) / median(after, 'gated'):.0%} of the call)")
    if baseline:
        print(f"  before: gated search {ms(median(before, 'gated'))}, gate {ms(gate(before))}; after / before: "
              f"search {median(after, 'gated') / median(before, 'gated'):.2f}, gate {gate(after) / gate(before):.2f}")
    print(f"  gate without the digest (newer-file walk only) {ms(gate(without))}; "
          f"the digest adds {ms(gate(after) - gate(without))} ({gate(after) / gate(without) - 1:+.0%} of it)")


PROBE_EVENT = re.compile(r"mtime probe (budget exceeded|complete).*?files_checked=(\d+).*?elapsed_ms=(\d+)")


def probe_events(root, searches):
    """The probe's own account of each gated search, in a fresh process."""
    code = ("import sys, kolma_native as k\n"
            "a = k.Atlas(sys.argv[1])\n"
            "k.init_logging('kolma_atlas::staleness=debug')\n"
            f"for _ in range({searches}): a.search('urlsplit', 10)\n")
    done = subprocess.run([sys.executable, "-c", code, root], capture_output=True, text=True, check=True)
    plain = re.sub(r"\x1b\[[0-9;]*m", "", done.stderr)
    # Every walk ends with "complete"; one the budget stopped says so first.
    walks, stopped = [], False
    for m in PROBE_EVENT.finditer(plain):
        if m[1] == "budget exceeded":
            stopped = True
        else:
            walks.append((stopped, int(m[2]), int(m[3])))
            stopped = False
    return walks


def measure_reach(stdlib_copy, workdir, copies=8):
    import kolma_native
    root = os.path.join(workdir, "reach")
    for i in range(copies):
        shutil.copytree(stdlib_copy, os.path.join(root, f"copy{i}"), copy_function=os.link, symlinks=True,
                        ignore=shutil.ignore_patterns(".kolma"))
    files = kolma_native.Atlas(root).scan()["files_scanned"]
    walks = probe_events(root, 6)[1:]  # the first walk of a process runs cold
    stopped = sum(1 for w in walks if w[0])
    walked = statistics.median(w[1] for w in walks)
    elapsed = statistics.median(w[2] for w in walks)
    print(f"probe reach on {copies} hard-linked copies of the standard library ({files} Python files): "
          f"walked {walked:.0f} files in {elapsed:.0f} ms (median of {len(walks)} gated searches, "
          f"{stopped} stopped by the 50 ms budget), {walked / max(elapsed, 1):.0f} files per ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("stdlib", nargs="?", default=sysconfig.get_paths()["stdlib"])
    parser.add_argument("--baseline", help="directory holding an earlier build of kolma_native")
    parser.add_argument("--medians", help=argparse.SUPPRESS)  # child mode: medians of one tree as JSON
    args = parser.parse_args()
    if args.medians:
        print(json.dumps(gate_medians(args.medians)))
        return
    if args.baseline:
        builds_to_compare([args.baseline])
    workdir = tempfile.mkdtemp(prefix="staleness-bench-")
    try:
        stdlib_copy = os.path.join(workdir, "stdlib")
        copy_stdlib(args.stdlib, stdlib_copy)
        git_tree = os.path.join(workdir, "git-tree")
        make_git_tree(stdlib_copy, git_tree)
        measure_tree("standard-library copy", stdlib_copy, args.baseline)
        measure_tree("git work tree", git_tree, args.baseline)
        measure_reach(stdlib_copy, workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
