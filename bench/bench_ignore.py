"""Cost of ignore rules from a hostile `.gitignore`, against git on the same tree.

A project of 600 Python files in 30 directories, inside a git work tree,
gets one of two `.gitignore` files:
  - long wildcard lines: 2 MB of `**/` + `x*` x 100,000 + `y`;
  - 100,000 ordinary-looking lines (names, suffixes, anchored paths,
    classes, re-includes), none of which ignores a project file.
For each, `glob_python_files("*")` (the walk every query pays) is timed
against `git ls-files --others --ignored --exclude-standard`, which matches
the same rules against the same files. Medians of a few runs; the ratio is
what to compare between builds.

    PYTHONPATH=build/<dir> python3 bench/bench_ignore.py
"""
import os
import shutil
import subprocess
import sys
import tempfile

import kolma_native
from bench_walk import median_seconds

RUNS = 5


def long_wildcards():
    line = "**/" + "x*" * 100_000 + "y\n"
    return line * (2_000_000 // len(line))


def ordinary_lines(count=100_000):
    shapes = [
        "build-{i}/",
        "*.tmp{i}",
        "src/generated_{i}.py",
        "**/cache_{i}",
        "docs/_build_{i}/*.html",
        "*_{i}.log",
        "!keep_{i}.py",
        "[Tt]emp{i}/",
        "logs/**/debug_{i}.txt",
        "pkg{i}/*.py[cod]",
        "node_modules_{i}",
        "/dist{i}",
        "*.py[{c}]",
        "[._]*.s{c}[a-v][a-z]",
        "**/*_{i}.py[cod]",
    ]
    letters = "abcdefghijklmnoqrstuvwxz"  # no "p": nothing here ignores a .py file
    return "".join(shapes[i % len(shapes)].format(i=i, c=letters[i % len(letters)]) + "\n" for i in range(count))


def make_project(root):
    for d in range(30):
        package = os.path.join(root, f"pkg{d}", "sub")
        os.makedirs(package)
        for f in range(20):
            with open(os.path.join(package, f"module_{f}.py"), "w") as out:
                out.write("x = 1\n")
    subprocess.run(["git", "init", "-q", root], check=True)


def main():
    if shutil.which("git") is None:
        print("bench_ignore: needs git")
        return
    workdir = tempfile.mkdtemp(prefix="ignore-bench-")
    try:
        for name, text in (("long wildcard lines", long_wildcards()), ("100,000 ordinary lines", ordinary_lines())):
            root = os.path.join(workdir, name.replace(" ", "_").replace(",", ""))
            make_project(root)
            with open(os.path.join(root, ".gitignore"), "w") as out:
                out.write(text)
            atlas = kolma_native.Atlas(root)
            files = atlas.glob_python_files("*", 10**9)
            ours = median_seconds(lambda: atlas.glob_python_files("*", 10**9), runs=RUNS)
            cmd = ["git", "-C", root, "ls-files", "--others", "--ignored", "--exclude-standard"]
            ignored = subprocess.run(cmd, capture_output=True, check=True).stdout.count(b"\n")
            theirs = median_seconds(lambda: subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True), runs=RUNS)
            print(f"{name} ({len(text) / 1e6:.1f} MB): glob_python_files {len(files)} files, "
                  f"median {ours * 1000:.1f} ms; git ls-files --ignored: {ignored} ignored, "
                  f"median {theirs * 1000:.1f} ms; ratio {ours / theirs:.2f}")
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
