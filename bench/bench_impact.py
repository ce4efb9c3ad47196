"""Latency of the import-graph queries and change-impact reports on a copy of
the interpreter's standard library.

Copies the standard library into a temporary project, scans it once, then
measures in the same run, for each query:
  - the first call after the scan, which reads the tables it needs (and, for
    function impact, resolves every callee) and keeps them for later calls;
  - the median of later calls (targets: analyze_function_impact and
    analyze_file_impact under 50 ms, detect_cycles under 300 ms);
  - the baseline: Python's sqlite3 reading the same rows once (the price an
    analysis that re-reads its tables on every call pays before any work),
    and the ratio of the median to it.

    PYTHONPATH=build/<dir> python3 bench/bench_impact.py [stdlib_dir]
"""
import os
import sqlite3
import time

import kolma_native
from bench_support import median_seconds, stdlib_project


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


def seconds(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def main():
    with stdlib_project("impact-bench-") as root:
        atlas = kolma_native.Atlas(root)
        report = atlas.scan()
        db = sqlite3.connect(os.path.join(root, ".kolma", "atlas.sqlite"))
        sizes = {t: db.execute(f"SELECT count(*) FROM {t}").fetchone()[0] for t in TABLE_READS}
        print(f"index: {report['files_scanned']} files, {sizes['artifacts']} artifacts, {sizes['calls']} call rows, "
              f"{sizes['imports']} import rows")

        cases = [
            ("analyze_function_impact", "posixpath.join", ["calls", "imports", "artifacts"], 50),
            ("analyze_function_impact", "json.decoder.JSONDecoder.raw_decode", ["calls", "imports", "artifacts"], 50),
            ("analyze_file_impact", "os.py", ["calls", "imports"], 50),
            ("analyze_file_impact", "json/decoder.py", ["calls", "imports"], 50),
            ("get_dependents", "os.py", ["imports"], None),
            ("get_dependencies", "email/message.py", ["imports"], None),
            ("detect_cycles", None, ["imports"], 300),
        ]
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


if __name__ == "__main__":
    main()
