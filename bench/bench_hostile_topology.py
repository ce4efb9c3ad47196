"""The router topology on projects shaped to hurt it, against a scan of the same project.

Shapes, each at a small and a large size:
- long prefix: routers declared with one very long URL prefix of many path pieces, the
  largest file the walk admits (the prefix's leads are what the include pass looks up);
- many files: a project of many router modules, the ordinary shape of a large service.

For each, the topology's time over a fresh index (so the staleness gate does not rescan)
against a scan of the same project into an empty index, in one run (target: at most about
the scan). Then, on a project of 250+ files whose re-parse takes seconds, the time from a
real SIGINT sent during the re-parse to the end of the call, for both FastAPI reports
(target < 0.5 s).

Usage: python3 bench/bench_hostile_topology.py
"""

import pathlib
import shutil
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests" / "python"))

import kolma_native  # noqa: E402
from bench_support import interrupt_latency  # noqa: E402
from fastapi_project import generate  # noqa: E402

RUNS = 3
MAX_FILE = 990_000  # below the walk's default size limit of 1,000,000 bytes


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def long_prefix_project(root, files, size):
    """`files` router modules, each one prefix of `size` bytes of "/p" pieces and one route."""
    root.mkdir(parents=True)
    for i in range(files):
        prefix = "/p" * (size // 2)
        (root / f"r{i}.py").write_text(
            "from fastapi import APIRouter\n"
            f'router = APIRouter(prefix="{prefix}")\n'
            '@router.get("/")\n'
            "def h():\n    return 1\n")
    return root


def many_files_project(root, files, handlers):
    """`files` router modules of `handlers` routes each, plus the generator's app and models."""
    generate(root, files)
    for i in range(files):
        extra = "".join(f'\n\n@router.get("/x{j}")\nasync def extra_{i}_{j}(q: int = 0):\n    return q\n'
                        for j in range(handlers))
        with open(root / "app" / "routers" / f"r{i}.py", "a") as f:
            f.write(extra)
    return root


def compare_with_scan(label, root):
    def fresh_scan():
        shutil.rmtree(root / ".kolma", ignore_errors=True)
        return timed(kolma_native.Atlas(str(root)).scan)

    scan_s = min(fresh_scan() for _ in range(RUNS))
    atlas = kolma_native.Atlas(str(root))
    topology_s = min(timed(atlas.analyze_fastapi_router_topology) for _ in range(RUNS))
    print(f"{label:<34} scan {scan_s:7.3f} s   topology {topology_s:7.3f} s   "
          f"ratio {topology_s / scan_s:5.2f} (target <= ~1)", flush=True)


def main():
    with tempfile.TemporaryDirectory(prefix="bench-hostile-topology-") as tmp:
        tmp = pathlib.Path(tmp)
        compare_with_scan("long prefix, 1 x 100 kB", long_prefix_project(tmp / "long-small", 1, 100_000))
        compare_with_scan("long prefix, 2 x 990 kB", long_prefix_project(tmp / "long-large", 2, MAX_FILE - 200))
        compare_with_scan("many files, 250 x 4 routes", many_files_project(tmp / "many-small", 250, 1))
        big = many_files_project(tmp / "many-large", 300, 200)
        compare_with_scan("many files, 300 x 203 routes", big)

        setup = "a = k.Atlas(root); a.scan()"
        for name in ("analyze_fastapi_router_topology", "analyze_fastapi_scaling"):
            latencies = [interrupt_latency(big, setup, f"a.{name}", delay=0.5) for _ in range(RUNS)]
            shown = ", ".join("finished first" if s is None else f"{s:.3f} s" for s in latencies)
            print(f"Ctrl-C during the re-parse of 300 files, {name}: {shown} (target < 0.5 s)", flush=True)


if __name__ == "__main__":
    main()
