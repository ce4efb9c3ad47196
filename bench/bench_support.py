"""What the benchmarks share: a timing median and a copy of the standard library to index."""
import shutil
import statistics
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
