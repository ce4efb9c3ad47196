"""Full Python source extraction against `ast.parse` alone.

Runs the native driver `kolma_parser_bench`, which parses every file of the
interpreter's standard library (site-packages left out) twice in one
process: with the host's plain `ast.parse`, and with the extension's parser
(read, digest, `ast.parse`, definitions, imports, calls). Prints both times
and their ratio (target <= 1.3).

The driver is a CMake target of its own, so the Python module gains nothing:
  cmake -S . -B build/parser -G Ninja -DKOLMA_BUILD_BENCH=ON \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPython_EXECUTABLE=$(which python3)
  cmake --build build/parser --target kolma_parser_bench

Usage: python3 bench/bench_parser.py [--exe PATH] [--limit N] [--rounds R] [stdlib_dir]
"""

import argparse
import glob
import os
import subprocess
import sys
import sysconfig

TARGET = 1.3


def find_driver():
    here = os.path.dirname(os.path.abspath(__file__))
    found = sorted(glob.glob(os.path.join(here, "..", "build", "*", "kolma_parser_bench")), key=os.path.getmtime)
    return found[-1] if found else None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("root", nargs="?", default=sysconfig.get_paths()["stdlib"])
    ap.add_argument("--exe", default=os.environ.get("KOLMA_PARSER_BENCH") or find_driver())
    ap.add_argument("--limit", type=int, default=None, help="parse only the first N files")
    ap.add_argument("--rounds", type=int, default=1, help="best of R rounds")
    args = ap.parse_args()
    if not args.exe or not os.path.exists(args.exe):
        sys.exit("kolma_parser_bench not found: build it with -DKOLMA_BUILD_BENCH=ON or pass --exe")

    cmd = [args.exe, args.root, "--rounds", str(args.rounds)]
    if args.limit:
        cmd += ["--limit", str(args.limit)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    values = dict(line.split(" ", 1) for line in out.splitlines() if " " in line)

    ratio = float(values["ratio"])
    print(f"files:               {values['files']} ({int(values['bytes']) / 1e6:.1f} MB, "
          f"{values['host_parse_failures']} rejected by the host parser)")
    print(f"extracted:           {values['definitions']} definitions, {values['calls']} calls, "
          f"{values['imports']} imports, {values['extraction_failures']} failures")
    print(f"ast.parse alone:     {float(values['ast_parse_seconds']):.2f} s")
    print(f"full extraction:     {float(values['extraction_seconds']):.2f} s")
    print(f"ratio:               {ratio:.3f} (target <= {TARGET}) {'ok' if ratio <= TARGET else 'OVER TARGET'}")


if __name__ == "__main__":
    main()
