"""Runs every benchmark in turn with the interpreter that runs this script.

Each benchmark compares the module against a baseline measured in the same
run (ast.parse, os.walk, ripgrep, a Python set lookup) and prints the ratio.
"""
import pathlib
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
BENCHMARKS = ["bench_parser.py", "bench_scan.py", "bench_walk.py", "bench_ignore.py", "bench_queries.py",
              "bench_analyses.py", "bench_impact.py", "bench_hostile_analyses.py", "bench_staleness.py",
              "bench_capsule.py", "bench_hostile_capsule.py", "bench_fastapi_reports.py",
              "bench_hostile_topology.py", "bench_hostile_scaling.py", "bench_firewall.py", "bench_locking.py",
              "bench_gate.py", "bench_unread_files.py", "bench_large_ignore.py", "bench_inner_environment.py",
              "bench_project_ignore.py", "bench_commit_gate.py"]


def main() -> int:
    failures = 0
    for name in BENCHMARKS:
        print(f"\n===== {name}", flush=True)
        rc = subprocess.call([sys.executable, str(HERE / name), *sys.argv[1:]])
        if rc != 0:
            print(f"{name} exited with {rc}")
            failures += 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
