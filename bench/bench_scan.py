"""Full scan of the interpreter's standard library against `ast.parse` alone.

Copies the standard library into a temporary project, then, each phase in
its own child process so that peak memory is its own:
  - baseline: read and `ast.parse` every file the scan walks;
  - scan: `kolma_native.Atlas(root).scan()` into a fresh index.
Prints both times, their ratio (target <= 1.5) and each phase's peak RSS.

Usage: PYTHONPATH=build/engine python3 bench/bench_scan.py [stdlib_dir]
"""

import json
import os
import resource
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import time


def phase_files(root):
    import kolma_native

    atlas = kolma_native.Atlas(root)
    return [os.path.join(root, p) for p in atlas.glob_python_files("*", 10**9)]


def phase_baseline(root, files):
    import ast

    start = time.perf_counter()
    failed = 0
    for path in files:
        try:
            with open(path, "rb") as f:
                ast.parse(f.read().decode("utf-8"), filename=path)
        except (SyntaxError, ValueError, UnicodeDecodeError, RecursionError, MemoryError):
            failed += 1
    return {"seconds": time.perf_counter() - start, "failed": failed}


def phase_scan(root, files):
    import kolma_native

    atlas = kolma_native.Atlas(root)
    start = time.perf_counter()
    report = atlas.scan()
    return {
        "seconds": time.perf_counter() - start,
        "failed": report["files_failed"],
        "files": report["files_scanned"],
        "artifacts": report["artifacts_found"],
    }


def child(phase, root):
    files = phase_files(root)
    # Index set-up is not part of either measurement; remove it again so the
    # scan starts from an empty index.
    shutil.rmtree(os.path.join(root, ".kolma"), ignore_errors=True)
    result = {"baseline": phase_baseline, "scan": phase_scan}[phase](root, files)
    result["files_listed"] = len(files)
    result["peak_rss_mb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(result))


def run_child(phase, root):
    out = subprocess.run(
        [sys.executable, __file__, "--child", phase, root], check=True, capture_output=True, text=True
    ).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--child":
        child(sys.argv[2], sys.argv[3])
        return
    stdlib = sys.argv[1] if len(sys.argv) > 1 else sysconfig.get_paths()["stdlib"]
    with tempfile.TemporaryDirectory(prefix="bench-scan-") as tmp:
        root = os.path.join(tmp, "stdlib")
        shutil.copytree(stdlib, root, symlinks=True, ignore=shutil.ignore_patterns("__pycache__"))
        base = run_child("baseline", root)
        scan = run_child("scan", root)
    ratio = scan["seconds"] / base["seconds"]
    print(f"files walked:          {base['files_listed']} (scanned {scan['files']}, failed {scan['failed']})")
    print(f"artifacts indexed:     {scan['artifacts']}")
    print(f"ast.parse alone:       {base['seconds']:.2f} s, peak RSS {base['peak_rss_mb']:.0f} MiB")
    print(f"Atlas.scan:            {scan['seconds']:.2f} s, peak RSS {scan['peak_rss_mb']:.0f} MiB")
    print(f"ratio scan/ast.parse:  {ratio:.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
