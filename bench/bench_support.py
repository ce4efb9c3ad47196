"""What the benchmarks share: a timing median and a copy of the standard library to index."""
import contextlib
import os
import shutil
import statistics
import sys
import sysconfig
import tempfile
import time


def median_seconds(fn, runs=15, warm=False):
    """The median wall time of `runs` calls of fn; with warm, one untimed call first."""
    if warm:
        fn()
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def copy_stdlib(source, dest):
    """The standard library as a project: no installed packages, no byte code."""
    shutil.copytree(source, dest, ignore=shutil.ignore_patterns("site-packages", "__pycache__", "*.pyc"),
                    symlinks=True)


@contextlib.contextmanager
def stdlib_project(prefix):
    """A temporary copy of the standard library (the first command-line argument names another
    source) as a project root, removed afterwards."""
    source = sys.argv[1] if len(sys.argv) > 1 else sysconfig.get_paths()["stdlib"]
    workdir = tempfile.mkdtemp(prefix=prefix)
    try:
        root = os.path.join(workdir, "project")
        copy_stdlib(source, root)
        yield root
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
