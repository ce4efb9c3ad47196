"""What a project's own ordinary `.gitignore` costs the walk, this build against other builds
(--reference) in the same run.

A git work tree of 3,000 Python files in 40 packages and 20 test directories (src/pkgNN/subN/,
tests/testNN/) holds either a typical Python project's 33-line `.gitignore` (24 rules for caches,
build output, environments and editor files, comments and blank lines; none of it ignores a
project file) or an empty one. For each, one walk
(`glob_python_files("*")`, the walk every gated query pays) is measured in each build:
  - by default in wall time: fresh processes of each build taking turns (--rounds), each the
    median of many walks;
  - with --callgrind, in instructions: valgrind's count for a process that imports the module,
    opens the Atlas and walks once, less that of one that does all but the walk. Deterministic,
    so one process per build and case; what to compare on a loaded machine.
Shown per build: each case's figure, the rules' share (with rules / empty), and this build's ratio
to each reference.

    PYTHONPATH=build/<dir> python3 bench/bench_project_ignore.py [--reference BUILD_DIR ...]
        [--rounds N] [--callgrind]
"""
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile

from bench_support import alternate_builds, builds_to_compare, comparison_arguments, show_build, write_files

GITIGNORE = """\
# Byte code and caches
__pycache__
*.py[cod]
*$py.class
.mypy_cache
.pytest_cache

# Packaging
dist
build
*.egg-info
site
docs_build
*.zip

# Tests and coverage
htmlcov
.coverage*
coverage.xml
test.db
log.txt

# Environments
env
venv
.venv/

# Editors and systems
.idea
.vscode
*~
.*.sw?
.DS_Store
"""

CHILD = """
import sys
import kolma_native
root, timed = sys.argv[1], sys.argv[2]
atlas = kolma_native.Atlas(root)
if timed == "walk once":
    atlas.glob_python_files("*", 10**9)
elif timed == "median":
    import json
    from bench_support import median_seconds
    print(json.dumps({"seconds": median_seconds(lambda: atlas.glob_python_files("*", 10**9), 21, warm=True)}))
"""


def make_project(root, rules):
    files = {f"src/pkg{d:02d}/sub{d % 3}/module_{f}.py": "x = 1\n" for d in range(40) for f in range(50)}
    files.update({f"tests/test{d:02d}/test_{f}.py": "x = 1\n" for d in range(20) for f in range(50)})
    files[".gitignore"] = rules
    write_files(root, files)
    subprocess.run(["git", "init", "-q", root], check=True)


def instructions(build, root, timed):
    """Valgrind's instruction count for a child doing `timed` ("walk once" or "nothing")."""
    env = dict(os.environ, PYTHONPATH=build, PYTHONHASHSEED="0")
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", sys.executable, "-c",
                          CHILD, root, timed], env=env, capture_output=True, text=True, check=True)
    return int(re.search(r"Collected : (\d+)", out.stderr).group(1))


def walk_instructions(build, root):
    # A first process leaves behind what later ones find (the index's directory, byte code).
    subprocess.run([sys.executable, "-c", CHILD, root, "walk once"], env=dict(os.environ, PYTHONPATH=build),
                   check=True)
    return instructions(build, root, "walk once") - instructions(build, root, "nothing")


def wall_seconds(builds, root, rounds):
    figures = alternate_builds(builds, rounds, CHILD, [root, "median"])
    return {b: statistics.median(f["seconds"] for f in figures[b]) for b in builds}


def main():
    parser = comparison_arguments(__doc__, rounds=5)
    parser.add_argument("--callgrind", action="store_true")
    args = parser.parse_args()
    if shutil.which("git") is None or (args.callgrind and shutil.which("valgrind") is None):
        print("bench_project_ignore: needs git" + (" and valgrind" if args.callgrind else ""))
        return
    builds = builds_to_compare(args.reference)
    this_build = builds[0]
    workdir = tempfile.mkdtemp(prefix="project-ignore-bench-")
    try:
        figures = {}
        for case, rules in (("rules", GITIGNORE), ("empty", "")):
            root = os.path.join(workdir, case)
            make_project(root, rules)
            if args.callgrind:
                figures[case] = {b: walk_instructions(b, root) for b in builds}
            else:
                figures[case] = wall_seconds(builds, root, args.rounds)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    unit, scale = ("M instructions", 1e-6) if args.callgrind else ("ms", 1e3)
    how = "one walk, callgrind" if args.callgrind else f"median over {args.rounds} fresh processes per build"
    print(f"glob_python_files('*') over 3,000 files in a git work tree ({how}):")
    for build in builds:
        rules, empty = figures["rules"][build], figures["empty"][build]
        line = (f"  {show_build(build, this_build)}: 33-line .gitignore {rules * scale:.1f} {unit}, "
                f"empty .gitignore {empty * scale:.1f} {unit}, rules/empty {rules / empty:.2f}")
        if build != this_build:
            line += (f"; this build's ratio {figures['rules'][this_build] / rules:.2f} with rules, "
                     f"{figures['empty'][this_build] / empty:.2f} empty")
        print(line)


if __name__ == "__main__":
    main()
