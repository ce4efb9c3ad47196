"""The walk and the reads of a project without links, against other builds in the same run.

On a copy of the interpreter's standard library, fresh processes of this build and of each
reference build (--reference, another build directory of the extension, e.g. one of the commit
before) take turns; each process reports the median of several calls of:
  - `scan()` (a full scan, the index rewritten each time);
  - `glob_python_files("**/*.py")` (a walk of the whole tree);
  - `grep_spans` of a literal on many lines and of one on none (every file read);
  - `read_span` of the first line of 500 files, relative paths and absolute ones.
Shown is the median over the processes, the ratio to each reference, and whether the answers were
identical across builds.

    PYTHONPATH=build/<dir> python3 bench/bench_reads.py [stdlib_dir] [--reference BUILD_DIR ...]
        [--rounds N]
"""
from bench_support import compare_builds_on_stdlib

CHILD = """
import hashlib, json, os, sys
import kolma_native
from bench_support import median_seconds
root = sys.argv[1]
atlas = kolma_native.Atlas(root)

files = [f for f in sorted(atlas.glob_python_files("**/*.py", 10**9)) if os.path.getsize(os.path.join(root, f))]
files = files[::3][:500]
absolute = [os.path.join(root, f) for f in files]
calls = {
    "scan": (atlas.scan, 3),
    "glob_python_files": (lambda: atlas.glob_python_files("**/*.py", 10**9), 9),
    "grep_spans 'import'": (lambda: atlas.grep_spans("import", 10**9), 9),
    "grep_spans (no hit)": (lambda: atlas.grep_spans("zzz_no_such_text", 10**9), 9),
    "read_span x500, relative": (lambda: [atlas.read_span(f, 1, 1) for f in files], 9),
    "read_span x500, absolute": (lambda: [atlas.read_span(f, 1, 1) for f in absolute], 9),
}
digest = hashlib.sha256()
digest.update(json.dumps([sorted(atlas.glob_python_files("**/*.py", 10**9)), atlas.grep_spans("import", 10**9),
                          [atlas.read_span(f, 1, 1) for f in files]], sort_keys=True).encode())
print(json.dumps({"medians": {name: median_seconds(fn, runs) for name, (fn, runs) in calls.items()},
                  "digest": digest.hexdigest()}))
"""


def main():
    compare_builds_on_stdlib(__doc__, "reads-bench-", CHILD)


if __name__ == "__main__":
    main()
