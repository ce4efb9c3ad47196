"""init_logging, checked on the real standard-error lines of child processes."""
import os
import re

import pytest

import kolma_native
from conftest import run_child

ESC = "\x1b"
TIMESTAMP = r"\x1b\[2m\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z\x1b\[0m"

# A child that logs at three levels and two targets: the constructor's INFO
# event (target kolma_native) and the scan's DEBUG events (kolma_atlas::*).
SCRIPT = """
import os, sys, kolma_native
root = sys.argv[1] if len(sys.argv) > 1 else os.environ["PROJECT"]
{setup}
atlas = kolma_native.Atlas(root)
atlas.scan()
"""


# The binding's own event (target kolma_native), told apart from the engine's.
NATIVE_INIT = "mkolma_native\x1b[0m\x1b[2m:\x1b[0m Atlas initialized"


@pytest.fixture
def project(make_project):
    return make_project({"pkg/mod.py": "def f():\n    return 1\n"})


def child_stderr(project, setup, env=None, remove=("KOLMA_LOG",)):
    proc = run_child(SCRIPT.format(setup=setup), env_extra={"PROJECT": str(project), **(env or {})}, env_remove=remove)
    assert proc.returncode == 0, proc.stderr.decode()
    return proc.stderr.decode()


def levels(stderr):
    return {m for m in re.findall(r"\x1b\[\d+m(TRACE|DEBUG| INFO| WARN|ERROR)\x1b\[0m", stderr)}


def test_nothing_is_written_before_init(project):
    assert child_stderr(project, "") == ""


def test_info_line_layout(project):
    err = child_stderr(project, "kolma_native.init_logging()")
    line = next(l for l in err.splitlines() if "Atlas initialized" in l and "mkolma_native" in l)
    expected = (
        TIMESTAMP
        + r" \x1b\[32m INFO\x1b\[0m \x1b\[2mkolma_native\x1b\[0m\x1b\[2m:\x1b\[0m Atlas initialized "
        + r"\x1b\[3mproject\x1b\[0m\x1b\[2m=\x1b\[0m"
        + re.escape(str(project))
        + "$"
    )
    assert re.match(expected, line), repr(line)
    # Spans show as bold names with their fields, then a faint colon.
    scan_line = next(l for l in err.splitlines() if "Scan complete" in l and "kolma_atlas" in l)
    assert f"{ESC}[1mscan{ESC}[0m{ESC}[2m:{ESC}[0m {ESC}[2mkolma_atlas{ESC}[0m" in scan_line
    assert levels(err) == {" INFO"}


@pytest.mark.parametrize(
    "setup, env, present, absent",
    [
        ("kolma_native.init_logging('debug')", {}, [NATIVE_INIT, "Processed artifacts"], []),
        ("kolma_native.init_logging(level=None)", {}, [NATIVE_INIT], ["Processed artifacts"]),
        ("kolma_native.init_logging('kolma_atlas=debug')", {}, ["Processed artifacts"], [NATIVE_INIT]),
        ("kolma_native.init_logging('error,kolma_atlas::artifact=trace')", {}, ["Processed artifacts"], [NATIVE_INIT, "Scan complete"]),
        ("kolma_native.init_logging('kolma_atlas=verbose')", {}, [NATIVE_INIT], ["Processed artifacts"]),
        ("kolma_native.init_logging('')", {}, [], [NATIVE_INIT, "Scan complete"]),
        ("kolma_native.init_logging('debug')", {"KOLMA_LOG": ""}, [], [NATIVE_INIT]),
        ("kolma_native.init_logging('error')", {"KOLMA_LOG": "debug"}, ["Processed artifacts"], []),
        ("kolma_native.init_logging('error')", {"KOLMA_LOG": "nonsense=loud"}, [], [NATIVE_INIT]),
        ("kolma_native.init_logging('debug'); kolma_native.init_logging('off')", {}, ["Processed artifacts"], []),
    ],
    ids=["bare-debug", "none-is-info", "target-only", "target-override", "invalid-falls-back", "empty-disables",
         "env-empty-wins", "env-wins", "env-invalid-ignored", "second-call-ignored"],
)
def test_filter_table(project, setup, env, present, absent):
    err = child_stderr(project, setup, env=env)
    for text in present:
        assert text in err, (text, err)
    for text in absent:
        assert text not in err, (text, err)


def test_colours_stay_with_no_color(project):
    err = child_stderr(project, "kolma_native.init_logging()", env={"NO_COLOR": "1"})
    assert f"{ESC}[32m INFO{ESC}[0m" in err


def test_level_must_be_a_str(project):
    setup = """
for attempt in range(2):
    try:
        kolma_native.init_logging(5)
    except TypeError as e:
        print("TypeError:", e)
    kolma_native.init_logging('info')
"""
    proc = run_child(SCRIPT.format(setup=setup), env_extra={"PROJECT": str(project)}, env_remove=("KOLMA_LOG",))
    assert proc.stdout.decode().count("TypeError: argument 'level': 'int' object cannot be cast as 'str'") == 2


def test_panic_event_from_a_foreign_thread(project):
    setup = """
kolma_native.init_logging('info')
import threading
atlas0 = kolma_native.Atlas(root)
caught = []
def use():
    try:
        atlas0.count()
    except BaseException as e:
        caught.append((type(e).__name__, isinstance(e, Exception), str(e)))
t = threading.Thread(target=use); t.start(); t.join()
print(caught)
"""
    proc = run_child(SCRIPT.format(setup=setup), env_extra={"PROJECT": str(project)}, env_remove=("KOLMA_LOG",))
    out, err = proc.stdout.decode(), proc.stderr.decode()
    assert "'PanicException', False, 'kolma_native::PyAtlas is unsendable, but sent to another thread'" in out
    panic = [l for l in err.splitlines() if "PANIC - This is a bug in Kolma. Please report it." in l]
    assert len(panic) == 1
    assert f"{ESC}[31mERROR{ESC}[0m" in panic[0] and f"{ESC}[2mkolma_core::logging{ESC}[0m" in panic[0]
    assert f"{ESC}[3mpanic{ESC}[0m{ESC}[2m={ESC}[0mtrue kolma_native::PyAtlas is unsendable" in panic[0]
    assert re.search(r"location\x1b\[0m\x1b\[2m=\x1b\[0m\S+:\d+:\d+$", panic[0])


def test_a_left_out_file_link_is_logged_for_why(make_project, tmp_path):
    """Outside the project, denied, or a loop of links: at the kernel's 40 links or at the bound on the components one
    judgement walks (`l` leads 600 hidden directories down, where another `l` leads back up to it)."""
    down = ".c" + "/d" * 600
    root = make_project({f"{down}/x.py": "x = 1\n", "app.py": "x = 1\n", ".env": "API_KEY=x\n"})
    (tmp_path / "elsewhere.py").write_text("x = 1\n")
    os.symlink(down, root / "l")
    os.symlink("../" * 601 + "l", root / down / "l")
    links = {
        "out.py": (str(tmp_path / "elsewhere.py"), "Skipping Python file linked outside the project root"),
        "env_settings.py": (".env", "Skipping Python file linked to a file denied by security configuration"),
        "loop.py": ("loop.py", "Skipping Python file left out as a loop of links"),
        "far.py": ("l/l/l/x.py", "Skipping Python file left out as a loop of links"),
    }
    for name, (target, _) in links.items():
        os.symlink(target, root / name)
    err = child_stderr(root, "kolma_native.init_logging('kolma_atlas::scanner=debug')")
    for name, (_, message) in links.items():
        [line] = [l for l in err.splitlines() if "Skipping" in l and l.endswith(f"m{root / name}")]
        assert message in line, line
    loop = next(l for l in err.splitlines() if "loop of links" in l)
    assert ("its path follows more than 40 links or walks more than 2048 components through links, or a directory on "
            "its way has become a link") in loop
