"""Latency of the import-graph queries and change-impact reports, each against a baseline measured
in the same run.

1. On a copy of the interpreter's standard library, scanned once, for each query:
   - the first call after the scan, which reads the tables it needs (and, for function impact,
     resolves every callee) and keeps them for later calls;
   - the median of later calls (targets: analyze_function_impact and analyze_file_impact under
     50 ms, detect_cycles under 300 ms);
   - the baseline: Python's sqlite3 reading the same rows once (the price an analysis that
     re-reads its tables on every call pays before any work), and the ratio of the median to it.
2. Warm analyze_function_impact on the standard library, and on sympy when a sympy source tree is
   given: fresh processes, alternating between this build and each reference build (--reference,
   another build directory of the extension, e.g. one of the commit before), each process
   reporting the median of 25 warm calls per function; shown is the median over the processes, the
   ratio to each reference, and whether the reports were identical.
3. The hostile shape: 30,000 methods named `f`, each calling `x.f()`. The first
   analyze_function_impact on a new engine (which reads the tables and resolves every call) in
   fresh processes of each build, against a scan of the same project (target: about 1 or below).

    PYTHONPATH=build/<dir> python3 bench/bench_impact.py [stdlib_dir] [--sympy DIR]
        [--reference BUILD_DIR ...] [--rounds N]

--sympy (or KOLMA_BENCH_SYMPY) names sympy's source: the `sympy` package directory or a directory
holding it, e.g. an unpacked wheel or sdist. --reference (or KOLMA_BENCH_REFERENCE, several joined
by ':') names a directory holding another build's kolma_native module; it must read the index
this build writes.
"""
import os
import shutil
import sqlite3
import statistics
import tempfile
import time

import kolma_native
from bench_support import (alternate_builds, builds_to_compare, compared_medians, comparison_arguments, median_seconds,
                           methods_named_f, show_build, stdlib_project)


TABLE_READS = {
    "calls": "SELECT caller_qualified_name, callee_qualified_name, caller_file, line_number, call_type "
             "FROM calls ORDER BY caller_qualified_name, line_number",
    "imports": "SELECT source_file, target_file, import_name, import_type, line_number, alias, is_wildcard "
               "FROM imports ORDER BY source_file, line_number",
    "artifacts": "SELECT symbol_name, qualified_name, kind, file_path, module_path, signature, docstring, feature, "
                 "tags, hash, line_start, line_end, http_method, route_path, router_prefix, direct_dependencies, "
                 "dependency_chain, security_dependencies, request_models, response_models, "
                 "pydantic_fields_summary, pydantic_validators_summary FROM artifacts ORDER BY file_path, line_start",
}

STDLIB_FUNCTIONS = ["posixpath.join", "json.decoder.JSONDecoder.raw_decode"]
SYMPY_FUNCTIONS = ["sympy.core.symbol.Symbol", "sympy.core.sympify.sympify"]
WARM_CALLS = 25
HOSTILE_METHODS = 30_000

# Run in a fresh process with one build on its path: the first call (which reads the tables and
# resolves every call), then the median of `runs` warm calls per function, and a digest of the
# reports so that builds can be compared.
CHILD = """
import hashlib, json, statistics, sys, time
import kolma_native
root, runs, functions = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
atlas = kolma_native.Atlas(root)
start = time.perf_counter()
atlas.analyze_function_impact(functions[0])
first = time.perf_counter() - start
digest = hashlib.sha256()
medians = {}
for name in functions:
    digest.update(json.dumps(atlas.analyze_function_impact(name)).encode())
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        atlas.analyze_function_impact(name)
        times.append(time.perf_counter() - start)
    medians[name] = statistics.median(times) if times else None
print(json.dumps({"module": kolma_native.__file__, "first": first, "medians": medians,
                  "digest": digest.hexdigest()}))
"""


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def alternate(builds, root, runs, functions, rounds, timeout=600):
    return alternate_builds(builds, rounds, CHILD, [root, str(runs), *functions], timeout)


def bench_queries(root, db):
    cases = [
        ("analyze_function_impact", "posixpath.join", ["calls", "imports", "artifacts"], 50),
        ("analyze_function_impact", "json.decoder.JSONDecoder.raw_decode", ["calls", "imports", "artifacts"], 50),
        ("analyze_file_impact", "os.py", ["calls", "imports"], 50),
        ("analyze_file_impact", "json/decoder.py", ["calls", "imports"], 50),
        ("get_dependents", "os.py", ["imports"], None),
        ("get_dependencies", "email/message.py", ["imports"], None),
        ("detect_cycles", None, ["imports"], 300),
    ]
    atlas = kolma_native.Atlas(root)
    baselines = {}
    for method, arg, tables, target in cases:
        args = () if arg is None else (arg,)
        # A fresh engine: its first call pays the table reads.
        fresh = getattr(kolma_native.Atlas(root), method)
        first = seconds(lambda: fresh(*args))
        warm = getattr(atlas, method)
        warm(*args)
        median = median_seconds(lambda: warm(*args))
        key = tuple(tables)
        if key not in baselines:
            baselines[key] = median_seconds(lambda: [db.execute(TABLE_READS[t]).fetchall() for t in tables], runs=5)
        base = baselines[key]
        goal = f" (target < {target} ms)" if target else ""
        label = f"{method}({arg!r})" if arg is not None else f"{method}()"
        print(f"{label}: first call {first * 1000:.0f} ms; median {median * 1000:.2f} ms{goal}; "
              f"sqlite3 read of {'+'.join(tables)} {base * 1000:.0f} ms; ratio {median / base:.2g}")


def bench_warm(label, root, functions, builds, rounds):
    this_build = builds[0]
    print(f"\n{label}: warm analyze_function_impact, median of {WARM_CALLS} warm calls in each of {rounds} fresh "
          f"processes per build, builds alternating")
    figures = alternate(builds, root, WARM_CALLS, functions, rounds)
    for name in functions:
        print(compared_medians(figures, builds, name))
    for build in builds:
        first = statistics.median(f["first"] for f in figures[build])
        print(f"  first call, {show_build(build, this_build)}: {first * 1000:.0f} ms")
    digests = {f["digest"] for b in builds for f in figures[b]}
    print("  reports identical across builds and processes" if len(digests) == 1 else
          f"  REPORTS DIFFER: {len(digests)} distinct digests")


def bench_hostile(workdir, builds, rounds):
    this_build = builds[0]
    root = os.path.join(workdir, "hostile")
    target = methods_named_f(root, HOSTILE_METHODS)
    scans = []
    for _ in range(3):
        shutil.rmtree(os.path.join(root, ".kolma"), ignore_errors=True)
        atlas = kolma_native.Atlas(root)
        scans.append(seconds(atlas.scan))
    scan = statistics.median(scans)
    print(f"\nhostile: {HOSTILE_METHODS} methods named f, each calling x.f(); the first analyze_function_impact on "
          f"a new engine in {rounds} fresh processes per build, against a scan (median of 3): {scan:.2f} s")
    # A build that is quadratic here is given up on at 20 scans.
    figures = alternate(builds, root, 0, [target], rounds, timeout=max(60.0, 20 * scan))
    for build in builds:
        done = [f["first"] for f in figures[build] if f is not None]
        if None in figures[build]:
            print(f"  {show_build(build, this_build)}: did not finish within {max(60.0, 20 * scan):.0f} s")
            continue
        first = statistics.median(done)
        print(f"  {show_build(build, this_build)}: {first:.2f} s (ratio {first / scan:.2f} to the scan)")


def sympy_project(source, workdir):
    """A project root holding a copy of the sympy package, or None when `source` holds none."""
    package = source if os.path.isfile(os.path.join(source, "__init__.py")) else os.path.join(source, "sympy")
    if not os.path.isfile(os.path.join(package, "__init__.py")):
        return None
    root = os.path.join(workdir, "sympy-project")
    shutil.copytree(package, os.path.join(root, "sympy"),
                    ignore=shutil.ignore_patterns("__pycache__", "*.pyc"), symlinks=True)
    return root


def main():
    parser = comparison_arguments(__doc__, rounds=5)
    parser.add_argument("--sympy", default=os.environ.get("KOLMA_BENCH_SYMPY"))
    args = parser.parse_args()
    builds = builds_to_compare(args.reference)

    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    with stdlib_project("impact-bench-", args.stdlib) as root:
        atlas = kolma_native.Atlas(root)
        report = atlas.scan()
        db = sqlite3.connect(os.path.join(root, ".kolma", "atlas.sqlite"))
        sizes = {t: db.execute(f"SELECT count(*) FROM {t}").fetchone()[0] for t in TABLE_READS}
        print(f"index: {report['files_scanned']} files, {sizes['artifacts']} artifacts, {sizes['calls']} call rows, "
              f"{sizes['imports']} import rows")
        bench_queries(root, db)
        db.close()
        bench_warm("standard library", root, STDLIB_FUNCTIONS, builds, args.rounds)

    workdir = tempfile.mkdtemp(prefix="impact-bench-")
    try:
        sympy_root = sympy_project(args.sympy, workdir) if args.sympy else None
        if not args.sympy:
            print("\nsympy: no source tree given (--sympy or KOLMA_BENCH_SYMPY), skipped")
        elif sympy_root is None:
            print(f"\nsympy: no sympy package in {args.sympy}, skipped")
        else:
            report = kolma_native.Atlas(sympy_root).scan()
            print(f"\nsympy index: {report['files_scanned']} files")
            bench_warm("sympy", sympy_root, SYMPY_FUNCTIONS, builds, args.rounds)
        bench_hostile(workdir, builds, min(args.rounds, 3))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print(f"\nload average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
