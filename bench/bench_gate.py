"""What a call costs from the index's side: a scan, a rescan and a gated search, this build against
other builds (--reference) in the same run.

On a copy of the interpreter's standard library, fresh processes of this build and of each
reference build take turns; each process reports:
  - `scan()` into a fresh index (once);
  - `scan()` again over that index (the median of a few: every row replaced);
  - a gated `search` on a fresh index (the median of many: the gate's walk and the read);
  - a gated `search` after one file changed (the median of a few: the gate's rescan and the read).
Shown is the median over the processes, the ratio to each reference, and whether the answers were
identical across builds.

    PYTHONPATH=build/<dir> python3 bench/bench_gate.py [stdlib_dir] [--reference BUILD_DIR ...]
        [--rounds N]
"""
from bench_support import compare_builds_on_stdlib

CHILD = """
import hashlib, json, os, shutil, sys, time
import kolma_native
from bench_support import median_seconds
root = sys.argv[1]
shutil.rmtree(os.path.join(root, ".kolma"), ignore_errors=True)
atlas = kolma_native.Atlas(root)
start = time.perf_counter()
first = atlas.scan()
first_scan = time.perf_counter() - start
touched = os.path.join(root, "json", "tool.py")
edits = [0]

def edit_and_search():
    edits[0] += 1
    with open(touched, "a") as f:
        f.write(f"\\n# edit {edits[0]}\\n")
    return atlas.search("loads", 20)

medians = {
    "scan into a fresh index": first_scan,
    "scan again": median_seconds(atlas.scan, 3),
    "gated search, index fresh": median_seconds(lambda: atlas.search("loads", 20), 15),
    "gated search after an edit (rescan)": median_seconds(edit_and_search, 3),
}
answer = [first["files_scanned"], first["artifacts_found"], [a["qualified_name"] for a in atlas.search("loads", 20)]]
print(json.dumps({"medians": medians, "digest": hashlib.sha256(json.dumps(answer).encode()).hexdigest()}))
"""


def main():
    compare_builds_on_stdlib(__doc__, "gate-bench-", CHILD)


if __name__ == "__main__":
    main()
