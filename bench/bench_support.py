"""What the benchmarks share: a timing median, a copy of the standard library to index, generated
projects, the time a call takes to end after Ctrl-C, and fresh processes of several builds taking
turns."""
import argparse
import contextlib
import json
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


def builds_to_compare(references):
    """The directory of this build's module, then each reference build's (`--reference` values, or
    else KOLMA_BENCH_REFERENCE, several joined by ':'): a directory holding another build's
    kolma_native module, e.g. one of the commit before. Each build's module file is shown; the
    benchmark exits, naming the directory, when a reference's processes would import another module
    than its own."""
    if references is None:
        references = [d for d in os.environ.get("KOLMA_BENCH_REFERENCE", "").split(":") if d]
    import kolma_native
    builds = [os.path.dirname(os.path.abspath(kolma_native.__file__))] + [os.path.abspath(d) for d in references]
    for build in builds:
        shown = show_build(build, builds[0])
        print(f"{shown}: module {module_of(build, shown)}")
    return builds


def show_build(build, this_build):
    return "this build" if build == this_build else f"reference {build}"


def build_environment(build_dir):
    """The environment of a process of `build_dir`: that directory first on its path, this one after
    it (for bench_support)."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join([build_dir, os.path.dirname(os.path.abspath(__file__))]))


def module_of(build_dir, shown):
    """The kolma_native module file a process of `build_dir` imports. Where the directory holds none
    of its own, the import falls through to the installed module, this build's, which would then be
    measured against itself: the benchmark exits instead, naming the directory as `shown`."""
    out = subprocess.run([sys.executable, "-c", "import kolma_native; print(kolma_native.__file__)"],
                         env=build_environment(build_dir), capture_output=True, text=True)
    if out.returncode != 0:
        lines = out.stderr.strip().splitlines()
        sys.exit(f"{shown}: kolma_native does not import from it: {lines[-1] if lines else out.returncode}")
    module = out.stdout.strip()
    if os.path.dirname(os.path.realpath(module)) != os.path.realpath(build_dir):
        sys.exit(f"{shown} holds no kolma_native module of its own: a process with it first on its path "
                 f"imports {module}")
    return module


def run_in_build(build_dir, code, args, timeout):
    """What `code`, run with `args` in a fresh process of `build_dir` (build_environment), prints as
    JSON; None past `timeout` seconds."""
    try:
        out = subprocess.run([sys.executable, "-c", code, *args], env=build_environment(build_dir),
                             capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None
    if out.returncode != 0:
        raise RuntimeError(f"the child of {build_dir} failed: {out.stderr[-2000:]}")
    return json.loads(out.stdout)


def alternate_builds(builds, rounds, code, args, timeout=600):
    """Per build, the figures of its fresh processes (None for one past the timeout, after which that
    build runs no more), the builds taking turns round after round, so that a machine's load
    weighs on all of them alike."""
    figures = {build: [] for build in builds}
    for _ in range(rounds):
        for build in builds:
            if None not in figures[build]:
                figures[build].append(run_in_build(build, code, args, timeout))
    return figures


def compared_medians(figures, builds, name, digits=2):
    """One line: the median over each build's processes of their figure `name`, in ms, and the
    ratio of this build's (the first) to each reference's."""
    this_build = builds[0]
    medians = {b: statistics.median(f["medians"][name] for f in figures[b]) for b in builds}
    parts = [f"this build {medians[this_build] * 1000:.{digits}f} ms"]
    for build in builds[1:]:
        parts.append(f"{show_build(build, this_build)} {medians[build] * 1000:.{digits}f} ms "
                     f"(ratio {medians[this_build] / medians[build]:.2f})")
    return f"  {name}: " + "; ".join(parts)


def comparison_arguments(doc, rounds):
    """The command line of a benchmark that compares builds on the standard library (or another
    tree): [stdlib_dir] [--reference BUILD_DIR ...] [--rounds N]; more can be added."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("stdlib", nargs="?", default=sysconfig.get_paths()["stdlib"])
    parser.add_argument("--reference", action="append", default=None)
    parser.add_argument("--rounds", type=int, default=rounds)
    return parser


def compare_builds_on_stdlib(doc, prefix, code, rounds=5, digits=1):
    """The whole of a benchmark whose child `code` reports {"medians": {name: seconds}, "digest": text}
    on a copy of the standard library: its command line (comparison_arguments), fresh processes of
    each build alternating, one line per median with its ratios, and whether the answers agreed."""
    args = comparison_arguments(doc, rounds).parse_args()
    builds = builds_to_compare(args.reference)
    this_build = builds[0]

    print(f"load average at the start: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
    with stdlib_project(prefix, args.stdlib) as root:
        figures = alternate_builds(builds, args.rounds, code, [root])
    print(f"median over {args.rounds} fresh processes per build, builds alternating:")
    for name in figures[this_build][0]["medians"]:
        print(compared_medians(figures, builds, name, digits=digits))
    digests = {f["digest"] for b in builds for f in figures[b]}
    print("  answers identical across builds and processes" if len(digests) == 1 else
          f"  ANSWERS DIFFER: {len(digests)} distinct digests")
    print(f"load average at the end: {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
