import contextlib
import ctypes
import os
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest


def write_tree(root: Path, files: dict) -> Path:
    """Creates `files` (relative path -> text or bytes) under root."""
    for rel, content in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        if isinstance(content, bytes):
            path.write_bytes(content)
        else:
            path.write_text(textwrap.dedent(content))
    return root


@pytest.fixture
def make_project(tmp_path):
    """Builds a small project tree and returns its root."""

    def make(files: dict, name: str = "proj") -> Path:
        return write_tree(tmp_path / name, files)

    return make


def run_child(code: str, env_extra=None, env_remove=(), cwd=None, timeout=120):
    """Runs Python code in a fresh interpreter; returns the completed process."""
    env = dict(os.environ)
    for key in env_remove:
        env.pop(key, None)
    env.update(env_extra or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        env=env,
        cwd=cwd,
        timeout=timeout,
    )

# Projects under fixtures/ are analysed, not run: their test files are data.
collect_ignore = ["fixtures"]

FIXTURES = Path(__file__).parent / "fixtures"


@pytest.fixture
def scaling_app(tmp_path):
    """A copy of the FastAPI fixture project (the analyses write .kolma/ into it)."""
    return Path(shutil.copytree(FIXTURES / "scaling_app", tmp_path / "scaling_app"))


INTERRUPTED_CHILD = """
import _thread, functools, operator, os, signal, sys
import kolma_native as k
root = os.environ["KOLMA_TEST_ROOT"]
{setup}
call = {call}
# Ctrl-C arrives as the call starts. The calls are made from C, with no Python
# frame between them to take the signal: a call that never looks runs to its
# end, the next one records that, and only then does KeyboardInterrupt surface.
after = []
try:
    list(map(operator.call, [functools.partial(_thread.interrupt_main, signal.SIGINT), call,
                             functools.partial(after.append, "call returned")]))
except KeyboardInterrupt:
    print("KeyboardInterrupt", *after, flush=True)
"""


def run_interrupted(root, setup: str, call: str, timeout=300):
    """Runs `setup` in a child interpreter (names: k, root, os, functools), then
    the call that `call` evaluates to (a C callable, e.g. functools.partial(a.scan))
    with Ctrl-C pending; returns the completed process."""
    code = INTERRUPTED_CHILD.format(setup=textwrap.dedent(setup), call=call)
    return run_child(code, env_extra={"KOLMA_TEST_ROOT": str(root)}, timeout=timeout)


def assert_interrupted(done):
    """The call itself ended with KeyboardInterrupt, rather than finishing first."""
    out, err = done.stdout.decode(), done.stderr.decode()
    assert done.returncode == 0, err
    assert out.splitlines()[-1:] == ["KeyboardInterrupt"], (out, err)


SWAPPER = """
import ctypes, os, sys
AT_FDCWD, RENAME_EXCHANGE = -100, 2
libc = ctypes.CDLL(None, use_errno=True)
first, second, stop = (os.fsencode(a) for a in sys.argv[1:4])
swaps = 0
print("ready", flush=True)
while not os.path.exists(stop):
    if libc.renameat2(AT_FDCWD, first, AT_FDCWD, second, RENAME_EXCHANGE) != 0:
        sys.exit(os.strerror(ctypes.get_errno()))
    swaps += 1
print(swaps, flush=True)
"""

can_swap = pytest.mark.skipif(not hasattr(ctypes.CDLL(None), "renameat2"), reason="the C library has no renameat2")


@contextlib.contextmanager
def swapping(first, second, stop):
    """Exchanges the two names in one step, over and over, in another process while the block runs."""
    swapper = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SWAPPER), str(first), str(second), str(stop)],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert swapper.stdout.readline() == b"ready\n", swapper.stderr.read().decode()
        yield
    finally:
        Path(stop).touch()
        out, err = swapper.communicate(timeout=60)
    assert swapper.returncode == 0, err.decode()
    assert int(out) > 0


@contextlib.contextmanager
def fake_git(tmp_path, script):
    """Puts `script` on PATH as git, outside the project, and holds a FIFO open for writing (named by
    KOLMA_TEST_GIT_HOLD) whose readers end with the block: a fake git and its children wait on it, so
    that nothing they leave outlives the test. Yields the environment for a child interpreter."""
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "git").write_text(script)
    (bin_dir / "git").chmod(0o755)
    hold = tmp_path / "hold"
    os.mkfifo(hold)
    writer = os.open(hold, os.O_RDWR)
    try:
        yield {**os.environ, "PATH": f"{bin_dir}:{os.environ['PATH']}", "KOLMA_TEST_GIT_HOLD": str(hold)}
    finally:
        os.close(writer)


def running(pid):
    """Whether the process exists and is no zombie (killed, its new parent yet to reap it)."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except FileNotFoundError:
        return False
