"""The code-structure analyses on projects shaped against them, at a small and
a large size, each measured against a baseline of the same run.

  (a) Callee resolution: N methods named `f`, each in a class of its own
      module, each calling `x.f()`. `analyze_function_impact` on a new engine
      (which reads the tables and resolves every call) against a `scan()` of
      the same project; target: the ratio stays about 1 or below.
  (b) Import cycles: the chain where each file imports the next and the
      first, and the tangle where every file imports every other (whose
      cycles hold C(k + 2, 3) - k path entries whatever the search order).
      `detect_cycles` time against the scan, and its outcome: the number of
      entries, or the Database error naming the cap past it.
  (c) Ctrl-C: seconds from a SIGINT, sent 0.2 s into each call, to the
      call raising KeyboardInterrupt in the child, on an index of planted rows
      large enough that every call runs longer than that with its tables
      already in memory (target under 0.5 s).

    PYTHONPATH=build/<dir> python3 bench/bench_hostile_analyses.py
"""
import os
import shutil
import sqlite3
import tempfile
import time

import kolma_native
from bench_support import interrupt_latency, median_seconds, methods_named_f, write_files


def timed(fn):
    start = time.perf_counter()
    try:
        result = fn()
    except RuntimeError as error:
        result = error
    return result, time.perf_counter() - start


def scanned(root):
    atlas = kolma_native.Atlas(root)
    _, took = timed(atlas.scan)
    return took


def cycle_chain(root, n):
    write_files(root, {
        f"f{i}.py": "import f0\n" + (f"import f{i + 1}\n" if i + 1 < n else "") for i in range(n)
    })


def cycle_tangle(root, k):
    write_files(root, {
        f"t{i}.py": "".join(f"import t{j}\n" for j in range(k) if j != i) for i in range(k)
    })


def outcome(result):
    if isinstance(result, RuntimeError):
        return f"RuntimeError {str(result)!r}"
    return f"{len(result)} cycles, {sum(map(len, result))} path entries"


def bench_resolution(workdir):
    print("(a) N methods named f, each calling x.f(); analyze_function_impact on a new engine vs scan()")
    for label, n in (("small", 3_000), ("large", 30_000)):
        root = os.path.join(workdir, f"resolution-{n}")
        target = methods_named_f(root, n)
        scan = scanned(root)
        report, cold = timed(lambda: kolma_native.Atlas(root).analyze_function_impact(target))
        atlas = kolma_native.Atlas(root)
        warm = median_seconds(lambda: atlas.analyze_function_impact(target), runs=5, warm=True)
        print(f"  {label}, N = {n}: scan {scan:.2f} s; first call {cold:.2f} s (ratio {cold / scan:.2f}); "
              f"later calls median {warm * 1000:.1f} ms; {report['direct_callers']} direct callers")


def bench_cycles(workdir):
    print("(b) detect_cycles vs scan()")
    shapes = [("chain, each file imports the next and the first", cycle_chain, (2_000, 20_000)),
              ("tangle, every file imports every other", cycle_tangle, (120, 300))]
    for label, make, sizes in shapes:
        for n in sizes:
            root = os.path.join(workdir, f"{make.__name__}-{n}")
            make(root, n)
            scan = scanned(root)
            result, took = timed(kolma_native.Atlas(root).detect_cycles)
            print(f"  {label}, {n} files: scan {scan:.2f} s; detect_cycles {took:.2f} s "
                  f"(ratio {took / scan:.2f}): {outcome(result)}")


def planted_index(root, m):
    """An index of planted rows where each analysis has m items to go through: a ring of m files
    (cycles), m files importing one hub and one file importing m others (walks and file impact),
    m callers of one function (function impact), m methods in groups of shared names and
    signatures (patterns, duplicates), and m stored findings (read-back)."""
    os.makedirs(root)
    kolma_native.Atlas(root)
    db = sqlite3.connect(os.path.join(root, ".kolma", "atlas.sqlite"), isolation_level=None)
    db.execute("BEGIN")
    imports = "INSERT INTO imports (source_file, target_file, import_name, import_type, line_number) " \
              "VALUES (?, ?, 'm', 'module', 1)"
    db.executemany(imports, ((f"r{i}.py", f"r{(i + 1) % m}.py") for i in range(m)))
    db.executemany(imports, ((f"s{i}.py", "hub.py") for i in range(m)))
    db.executemany(imports, (("top.py", f"o{i}.py") for i in range(m)))
    db.executemany("INSERT INTO calls (caller_qualified_name, callee_qualified_name, caller_file, line_number, "
                   "call_type) VALUES (?, 'target', ?, 1, 'direct')",
                   ((f"c{i // 100}.fn{i}", f"c{i // 100}.py") for i in range(m)))
    # Long names and signatures: detection and grouping cost their text.
    signature = "(self, " + ", ".join(f"a{j}: int" for j in range(60)) + ")"
    long = "_" + "x" * 200
    db.executemany("INSERT INTO artifacts (symbol_name, qualified_name, kind, file_path, module_path, signature, "
                   "line_start, line_end) VALUES (?, ?, 'method', ?, ?, ?, ?, ?)",
                   ((f"get_item{i}{long}", f"app{i // 1000}.Repo{i // 10}.get_item{i}{long}", f"app{i // 1000}.py",
                     f"app{i // 1000}", signature, 1 + 30 * (i % 1000), 20 + 30 * (i % 1000)) for i in range(m)))
    db.executemany("INSERT INTO patterns (pattern_type, name, file_path, confidence, artifacts, indicators, "
                   "explanation) VALUES ('crud', ?, 'x.py', 0.5, '[\"a\",\"b\"]', '[\"get\"]', 'planted')",
                   ((f"p{i}",) for i in range(m)))
    db.execute("COMMIT")
    db.close()


DELAY = 0.2


def bench_interrupts(workdir):
    m = 500_000
    root = os.path.join(workdir, "planted")
    _, took = timed(lambda: planted_index(root, m))
    print(f"(c) Ctrl-C {DELAY} s into each call, tables already in memory; planted index of {m} rows a table "
          f"({took:.1f} s to write)")
    calls = ["a.get_patterns", "a.find_duplicates", "functools.partial(a.get_dependents, 'hub.py')",
             "functools.partial(a.get_dependencies, 'top.py')", "a.detect_cycles",
             "functools.partial(a.analyze_file_impact, 'hub.py')",
             "functools.partial(a.analyze_function_impact, 'target')",
             # Last: it replaces the planted findings.
             "a.detect_patterns"]
    for call in calls:
        show_latency(call, interrupt_latency(root, f"a = k.Atlas(root)\n{call}()", call,
                                             delay=DELAY))
    # The building of the resolved call graph itself, with the raw tables in memory.
    setup = "a = k.Atlas(root)\na.analyze_file_impact('hub.py')\na.find_duplicates()"
    call = "functools.partial(a.analyze_function_impact, 'target')"
    show_latency(call + ", resolving every call first", interrupt_latency(root, setup, call, delay=DELAY))


def show_latency(label, latency):
    shown = "the call ended before the signal" if latency is None else f"{latency:.3f} s"
    print(f"  {label}: {shown}")


def main():
    workdir = tempfile.mkdtemp(prefix="hostile-analyses-bench-")
    try:
        bench_resolution(workdir)
        bench_cycles(workdir)
        bench_interrupts(workdir)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
