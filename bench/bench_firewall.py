"""Throughput of the dependency firewall on realistic import paths.

Collects the module paths of every import statement in the host's standard
library, checks them all with `Firewall.check_imports` under the production
policy, and prints checks per second next to a pure-Python baseline run on the
same paths in the same process (a set lookup of the top-level name), so the
ratio is comparable across machines. A second measurement analyses a file
whose only line is a 1 MB import, against reading and splitting that file in
Python: long names must cost time linear in their length.

    PYTHONPATH=build/<dir> python3 bench/bench_firewall.py [stdlib_dir]
"""
import ast
import os
import sys
import sysconfig
import tempfile
import time

import kolma_native


def stdlib_import_paths(root):
    paths = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames[:] = [d for d in dirnames if d not in ("site-packages", "test", "tests", "__pycache__")]
        for name in filenames:
            if not name.endswith(".py"):
                continue
            try:
                with open(os.path.join(dirpath, name), encoding="utf-8") as f:
                    tree = ast.parse(f.read())
            except (SyntaxError, UnicodeDecodeError, ValueError):
                continue
            for node in ast.walk(tree):
                if isinstance(node, ast.Import):
                    paths.extend(alias.name for alias in node.names)
                elif isinstance(node, ast.ImportFrom):
                    paths.append("." * node.level + (node.module or ""))
    return paths


def best_of(runs, fn):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else sysconfig.get_paths()["stdlib"]
    paths = stdlib_import_paths(root)
    firewall = kolma_native.Firewall(tempfile.gettempdir() + "/kolma-bench-no-policy")
    known = {p.split(".")[0] for p in paths[: len(paths) // 2]}

    def baseline():
        return [p.split(".")[0] in known for p in paths]

    checks = best_of(5, lambda: firewall.check_imports(paths))
    base = best_of(5, baseline)
    statuses = {}
    for r in firewall.check_imports(paths):
        statuses[r["status"]] = statuses.get(r["status"], 0) + 1
    print(f"import paths: {len(paths)} ({len(set(paths))} distinct) from {root}")
    print(f"verdicts: {dict(sorted(statuses.items()))}")
    print(f"check_imports: {len(paths) / checks:,.0f} checks/s")
    print(f"baseline (Python set lookup): {len(paths) / base:,.0f} lookups/s")
    print(f"ratio firewall/baseline time: {checks / base:.2f}")

    with tempfile.TemporaryDirectory() as tmp:
        for size in (1 << 18, 1 << 20):
            path = os.path.join(tmp, f"long_{size}.py")
            with open(path, "w") as f:
                f.write("import " + "requets" + "x" * size + "\n")

            def read_baseline():
                with open(path, encoding="utf-8") as f:
                    return [line.strip() for line in f.read().split("\n")]

            analyse = best_of(5, lambda: firewall.analyze_file(path))
            base = best_of(5, read_baseline)
            print(f"analyze_file, one {size // 1024} KiB import line: {analyse * 1000:.2f} ms "
                  f"(ratio to reading the file in Python: {analyse / base:.1f})")


if __name__ == "__main__":
    main()
