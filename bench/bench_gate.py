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
import os

from bench_support import alternate_builds, builds_to_compare, compared_medians, comparison_arguments, stdlib_project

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
    parser = comparison_arguments(__doc__, rounds=5)
    args = parser.parse_args()
    builds = builds_to_compare(args.reference)
    this_build = builds[0]

    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    with stdlib_project("gate-bench-", args.stdlib) as root:
        figures = alternate_builds(builds, args.rounds, CHILD, [root])
    print(f"median over {args.rounds} fresh processes per build, builds alternating:")
    for name in figures[this_build][0]["medians"]:
        print(compared_medians(figures, builds, name, digits=1))
    digests = {f["digest"] for b in builds for f in figures[b]}
    print("  answers identical across builds and processes" if len(digests) == 1 else
          f"  ANSWERS DIFFER: {len(digests)} distinct digests")
    print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
