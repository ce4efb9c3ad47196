"""The scaling review on the shapes a hostile project can give it, against a
scan of the same project in the same run.

1. Many never-matching call patterns (a policy file of tens of thousands)
   against many endpoint calls, and the built-in policy on the same project:
   each review's time over a fresh index, and its ratio to the scan (target:
   at most about the scan).
2. Reports that would list a product of two inputs (a repeated call into a
   function making repeated token calls; settings classes and environment
   reads; patterns matching every call): each review fails at the report's
   cap; time to fail and the child's peak RSS.
3. Ctrl-C: seconds from SIGINT to the call raising KeyboardInterrupt, the signal sent while the rules run
   (target < 0.5 s).

Usage: python3 bench/bench_hostile_scaling.py [small|large]   (default: both)
"""

import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import kolma_native
from bench_support import interrupt_latency

ENDPOINT_HEAD = "from fastapi import APIRouter\nimport x\n\nrouter = APIRouter()\n\n"
CALLS_PER_ENDPOINT = 500

SIZES = {
    # patterns, calls, product side, empty patterns, endpoint calls against them
    "small": dict(patterns=3_000, calls=7_500, product=1_000, empty=6_500, empty_calls=100),
    "large": dict(patterns=30_000, calls=75_000, product=15_000, empty=65_000, empty_calls=1_000),
}


def write(root, files):
    for rel, text in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return root


def many_calls_project(root, calls):
    """Endpoints of CALLS_PER_ENDPOINT distinct calls each, one endpoint a file."""
    files = {}
    for f in range(calls // CALLS_PER_ENDPOINT):
        body = "".join(f"    x.service_{f}.call_{i}()\n" for i in range(CALLS_PER_ENDPOINT))
        files[f"app/r{f}.py"] = ENDPOINT_HEAD + f'@router.get("/r{f}")\nasync def read_{f}():\n{body}'
    return write(root, files)


def never_matching_policy(count):
    """Exact and prefix patterns in four lists, none matching a call; written
    tersely (the scope list an alias) so that 30,000 fit in the file's 1 MiB."""
    def listed(share, form, indent="  "):
        return "".join(f"{indent}- {form.format(i=i)}\n" for i in range(share))
    share = count * 2 // 15
    return ('version: "hostile"\n'
            f'external_calls:\n  - {{pattern: p., is_prefix_match: true, forbidden_scopes: &f [endpoint]}}\n'
            + listed(share - 1, "{{pattern: p{i}., is_prefix_match: true, forbidden_scopes: *f}}")
            + "db_query_calls:\n" + listed(count - 3 * share, "pattern: e{i}.")
            + "env_call_patterns:\n" + listed(share, "{{pattern: v{i}., is_prefix_match: true}}")
            + "endpoints:\n  blocking_calls:\n" + listed(share, "{{pattern: b{i}., forbidden_scopes: *f}}", "    "))


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def best_of(fn, runs=3):
    return min(timed(fn)[0] for _ in range(runs))


def fresh_scan_time(root):
    def scan():
        shutil.rmtree(root / ".kolma" / "atlas.sqlite", ignore_errors=True)
        for leftover in (root / ".kolma").glob("atlas.sqlite*"):
            leftover.unlink()
        return kolma_native.Atlas(str(root)).scan()
    return best_of(scan)


def pattern_costs(tmp, size):
    root = many_calls_project(tmp / "calls", size["calls"])
    scan_s = fresh_scan_time(root)
    atlas = kolma_native.Atlas(str(root))
    builtin_s = best_of(atlas.analyze_fastapi_scaling)
    (root / ".kolma" / "fastapi_scaling.yaml").write_text(never_matching_policy(size["patterns"]))
    policy_bytes = (root / ".kolma" / "fastapi_scaling.yaml").stat().st_size
    hostile_s = best_of(atlas.analyze_fastapi_scaling)
    print(f"  {size['calls']} calls, scan:                      {scan_s:.3f} s")
    print(f"  built-in policy review:                  {builtin_s:.3f} s  ratio {builtin_s / scan_s:.2f} (target <= 1)")
    print(f"  {size['patterns']} never-matching patterns ({policy_bytes // 1024} KiB): "
          f"{hostile_s:.3f} s  ratio {hostile_s / scan_s:.2f} (target <= 1)")
    return root


CHILD = """
import resource, sys, time
import kolma_native
atlas = kolma_native.Atlas(sys.argv[1])
atlas.scan()
start = time.perf_counter()
try:
    atlas.analyze_fastapi_scaling()
    outcome = "completed"
except Exception as e:
    outcome = f"{type(e).__name__}: {e}"
took = time.perf_counter() - start
print(f"{took:.3f} s, peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss // 1024} MiB: {outcome}")
"""


def product_shapes(tmp, size):
    n = size["product"]
    # Aliases of one empty pattern: the database-pattern step finds it in every call.
    empty = "[&e {pattern: ''}" + ", *e" * (size["empty"] - 1) + "]"
    shapes = {
        f"x.auth() x {n}, {n} jwt calls in x.auth": {
            "app/api.py": ENDPOINT_HEAD + '@router.get("/a")\nasync def read():\n' + "    x.auth()\n" * n,
            "x.py": "def auth():\n" + "    jwt_decode()\n" * n,
        },
        f"{n} settings classes, {n} os.getenv reads": {
            "settings.py": "import os\nfrom pydantic_settings import BaseSettings\n\n"
                           + "".join(f"class S{i}(BaseSettings):\n    pass\n\n" for i in range(n))
                           + "class Loader:\n    def load(self):\n" + "        os.getenv('A')\n" * n,
        },
        f"{size['empty']} empty patterns, {size['empty_calls']} calls": {
            "app/api.py": ENDPOINT_HEAD + '@router.get("/a")\nasync def read():\n'
                          + "".join(f"    x.c{i}()\n" for i in range(size["empty_calls"])),
            ".kolma/fastapi_scaling.yaml": f'version: "empty"\ndb_query_calls: {empty}\n',
        },
    }
    for i, (name, files) in enumerate(shapes.items()):
        root = write(tmp / f"product{i}", files)
        done = subprocess.run([sys.executable, "-c", CHILD, str(root)], capture_output=True, text=True)
        print(f"  {name}: {done.stdout.strip() or done.stderr.strip()[-300:]}")


def interrupt(root):
    """SIGINT while the rules run: sent after 60% of an uninterrupted review."""
    atlas = kolma_native.Atlas(str(root))
    whole = best_of(atlas.analyze_fastapi_scaling, runs=1)
    setup = "a = k.Atlas(root)\na.scan()"
    latency = interrupt_latency(root, setup, "a.analyze_fastapi_scaling", delay=0.6 * whole)
    shown = "the review ended before the signal" if latency is None else f"{latency:.3f} s"
    print(f"  review {whole:.3f} s; SIGINT at {0.6 * whole:.3f} s: interrupted after {shown} (target < 0.5 s)")


def settings_scan_project(root, classes, calls):
    """Settings classes whose file holds many calls none of them reads: the
    environment-read step looks at every call of the file for every class."""
    text = ("import os\nfrom pydantic_settings import BaseSettings\n\n"
            + "".join(f"class S{i}(BaseSettings):\n    pass\n\n" for i in range(classes))
            + "def setup():\n" + "".join(f"    os.getenv('V{i}')\n" for i in range(calls)))
    return write(root, {"settings.py": text})


def main():
    sizes = sys.argv[1:] or ["small", "large"]
    for name in sizes:
        size = SIZES[name]
        print(f"\n== {name}")
        with tempfile.TemporaryDirectory(prefix="bench-hostile-scaling-") as tmp:
            tmp = pathlib.Path(tmp)
            print("never-matching patterns against many calls:")
            calls_root = pattern_costs(tmp, size)
            print("products past the report's cap:")
            product_shapes(tmp, size)
            print("Ctrl-C:")
            interrupt(calls_root)
            interrupt(settings_scan_project(tmp / "settings", size["product"] // 3, size["product"]))


if __name__ == "__main__":
    main()
