"""What the benchmarks share: a timing median, a copy of the standard library to index, generated
projects, and the time a call takes to end after Ctrl-C."""
import contextlib
import os
import shutil
import signal
import statistics
import subprocess
import sys
import sysconfig
import tempfile
import textwrap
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
def stdlib_project(prefix, source=None):
    """A temporary copy of the standard library (`source`, or else the first command-line argument,
    names another) as a project root, removed afterwards."""
    if source is None:
        source = sys.argv[1] if len(sys.argv) > 1 else sysconfig.get_paths()["stdlib"]
    workdir = tempfile.mkdtemp(prefix=prefix)
    try:
        root = os.path.join(workdir, "project")
        copy_stdlib(source, root)
        yield root
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def write_files(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def methods_named_f(root, n):
    """N classes, one per module (a hundred modules a package), each with a method f calling x.f()."""
    write_files(root, {
        f"p{i // 100}/m{i}.py": f"class C{i}:\n    def f(self, x):\n        return x.f()\n" for i in range(n)
    })
    return f"p0.m0.C0.f"


INTERRUPT_CHILD = """
import functools, os, sys, time
import kolma_native as k
root = os.environ["KOLMA_BENCH_ROOT"]
{setup}
call = {call}
print("ready", flush=True)
try:
    call()
except KeyboardInterrupt:
    # The call's own latency: what the process frees on its way out is not the call's.
    print("interrupted", time.monotonic(), flush=True)
    os._exit(0)
"""


def interrupt_latency(root, setup, call, delay=0.5, timeout=600):
    """Seconds from a SIGINT sent `delay` seconds into the call to the call raising KeyboardInterrupt
    in the child, or None when the call ended before the signal. `setup` runs first in the child
    (names: k, root, functools); `call` is an expression for the callable to interrupt."""
    code = INTERRUPT_CHILD.format(setup=textwrap.dedent(setup), call=call)
    env = dict(os.environ, KOLMA_BENCH_ROOT=str(root))
    child = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             env=env)
    try:
        if child.stdout.readline().strip() != b"ready":
            raise RuntimeError("the child failed before the call: " + child.stderr.read().decode()[-2000:])
        time.sleep(delay)
        if child.poll() is not None:
            return None
        sent = time.monotonic()  # the system-wide clock: the child's readings compare with it
        child.send_signal(signal.SIGINT)
        line = child.stdout.readline().split()
        child.wait(timeout)
        if len(line) != 2 or line[0] != b"interrupted":
            return None  # it finished before the signal was taken
        return float(line[1]) - sent
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def compared_builds(references):
    """The directories of the builds a benchmark compares: this build's first, then each reference
    build's (`references`, or else KOLMA_BENCH_REFERENCE, several joined by ':')."""
    import kolma_native
    if references is None:
        references = [d for d in os.environ.get("KOLMA_BENCH_REFERENCE", "").split(":") if d]
    return [os.path.dirname(os.path.abspath(kolma_native.__file__))] + [os.path.abspath(d) for d in references]


def show_build(build, this_build):
    return "this build" if build == this_build else f"reference {build}"
