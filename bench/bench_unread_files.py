"""What the record of files the last scan could not read costs a gated search, this build against
other builds (--reference) in the same run.

A project of 200 Python files, and beside them:
  - 0, 1,000 or 10,000 Python files at mode 000 (the child runs as `nobody` when started as root,
    whom the mode binds), recorded by the scan: the median gated search;
  - one unread file (a dangling link, recorded by the scan) behind costly ignore files: at the bottom
    of 128 nested directories each holding the same 512 KiB `.ignore`, or beside a 4 MiB root
    `.ignore`: the median gated search, and the same search with the link removed (rescanned);
  - a record planted in the index (2,000,000 short entries; 1,000 entries of `pkg/../` repeated
    4,600 times; a listed 100 GB sparse `blob.bin`; a listed 100 GB sparse `huge.py`): the first
    gated search on a fresh engine (a rescan, where the build asks for one), then the median of the
    gated searches after it.
Fresh processes of each build take turns; shown is the median over them, and the ratio of this
build's to each reference's. A build whose process fails on a case shows the error instead.

    PYTHONPATH=build/<dir> python3 bench/bench_unread_files.py [--reference BUILD_DIR ...] [--rounds N]
"""
import os
import shutil
import statistics
import tempfile

from bench_support import alternate_builds, builds_to_compare, comparison_arguments, show_build

NOBODY = 65534
CHILD = """
import ast, json, os, shutil, sqlite3, sys, time
import kolma_native
from bench_support import median_seconds
parent, nobody = sys.argv[1], int(sys.argv[2])
if os.geteuid() == 0:
    os.setgid(nobody)
    os.setuid(nobody)

def project(name, unreadable=0, huge=()):
    root = os.path.join(parent, name)
    shutil.rmtree(root, ignore_errors=True)
    for i in range(200):
        os.makedirs(os.path.join(root, "app"), exist_ok=True)
        with open(os.path.join(root, "app", f"m{i}.py"), "w") as f:
            f.write(f"def f_{i}(x):\\n    return x\\n")
    os.makedirs(os.path.join(root, "locked"))
    for i in range(unreadable):
        path = os.path.join(root, "locked", f"m{i}.py")
        with open(path, "w") as f:
            f.write("x = 1\\n")
        os.chmod(path, 0)
    for name in huge:
        with open(os.path.join(root, name), "w") as f:
            f.truncate(100 << 30)
    return root

def search(atlas):
    return atlas.search("f_1", 20)

medians, errors = {}, {}
for n in (0, 1000, 10000):
    root = project(f"unread-{n}", unreadable=n)
    atlas = kolma_native.Atlas(root)
    atlas.scan()
    medians[f"gated search, {n} unreadable files"] = median_seconds(lambda: search(atlas), 25, warm=True)

RULES = "".join(f"build-output-{i:08d}/generated/never-matched-*.tmp\\n" for i in range(512 * 1024 // 50))
COSTLY_IGNORES = {
    "128 nested .ignore files of 512 KiB": (lambda root: nested(root, 128), 3),
    "a 4 MiB root .ignore": (lambda root: root_ignore(root, 8), 9),
}

def nested(root, depth):
    d = root
    for _ in range(depth):
        d = os.path.join(d, "d")
        os.mkdir(d)
        with open(os.path.join(d, ".ignore"), "w") as f:
            f.write(RULES)
    return d

def root_ignore(root, times):
    with open(os.path.join(root, ".ignore"), "w") as f:
        f.write(RULES * times)
    return root

for name, (make, runs) in COSTLY_IGNORES.items():
    root = project("costly")
    link = os.path.join(make(root), "x.py")
    os.symlink("nowhere.py", link)
    atlas = kolma_native.Atlas(root)
    atlas.scan()
    medians[f"{name}, one unread file: gated search"] = median_seconds(lambda: search(atlas), runs, warm=True)
    os.remove(link)
    atlas.scan()
    medians[f"{name}, no unread file: gated search"] = median_seconds(lambda: search(atlas), runs, warm=True)

PLANTED = {
    "2,000,000 entries": (json.dumps(["a.py"] * 2_000_000), ()),
    "1,000 entries of pkg/../ x 4,600": (json.dumps(["pkg/../" * 4600 + "x.py"] * 1000), ()),
    "a 100 GB sparse blob.bin": (json.dumps(["blob.bin"]), ("blob.bin",)),
    "a 100 GB sparse huge.py": (json.dumps(["huge.py"]), ("huge.py",)),
}
for name, (value, huge) in PLANTED.items():
    root = project("planted", huge=huge)
    kolma_native.Atlas(root).scan()
    with sqlite3.connect(os.path.join(root, ".kolma", "atlas.sqlite")) as conn:
        conn.execute("UPDATE metadata SET value = ? WHERE key = 'unread_files'", (value,))
    conn.close()
    atlas = kolma_native.Atlas(root)
    try:
        start = time.perf_counter()
        search(atlas)
        medians[f"planted {name}: first search"] = time.perf_counter() - start
        medians[f"planted {name}: later searches"] = median_seconds(lambda: search(atlas), 15)
    except BaseException as e:
        errors[name] = f"{type(e).__name__}: {e}"[:120]
print(json.dumps({"medians": medians, "errors": errors}))
"""


def main():
    args = comparison_arguments(__doc__.split("\n\n")[0], rounds=3).parse_args()
    builds = builds_to_compare(args.reference)
    this_build = builds[0]
    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    # Outside any directory only its owner may enter, owned by whom the child runs as.
    parent = tempfile.mkdtemp(prefix="unread-bench-")
    os.chmod(parent, 0o755)
    if os.geteuid() == 0:
        os.chown(parent, NOBODY, NOBODY)
    try:
        figures = alternate_builds(builds, args.rounds, CHILD, [parent, str(NOBODY)])
    finally:
        shutil.rmtree(parent, ignore_errors=True)
    print(f"median over {args.rounds} fresh processes per build, builds alternating:")
    names = list(dict.fromkeys(n for b in builds for f in figures[b] if f for n in f["medians"]))
    for name in names:
        seconds = {b: [f["medians"][name] for f in figures[b] if f and name in f["medians"]] for b in builds}
        shown = {b: statistics.median(s) if s else None for b, s in seconds.items()}
        parts = []
        for build in builds:
            if shown[build] is None:
                parts.append(f"{show_build(build, this_build)} failed")
                continue
            part = f"{show_build(build, this_build)} {shown[build] * 1000:.2f} ms"
            if build != this_build and shown[this_build] is not None:
                part += f" (ratio {shown[this_build] / shown[build]:.2f})"
            parts.append(part)
        print(f"  {name}: " + "; ".join(parts))
    for build in builds:
        for error in sorted({e for f in figures[build] if f for e in f["errors"].items()}):
            print(f"  {show_build(build, this_build)}, planted {error[0]}: {error[1]}")
    print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")


if __name__ == "__main__":
    main()
