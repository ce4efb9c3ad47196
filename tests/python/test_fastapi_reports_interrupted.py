"""Ctrl-C during the FastAPI reports' re-parse of the project ends the call at once."""
import re
import textwrap

import pytest

from conftest import assert_interrupted, run_child, run_interrupted
from fastapi_project import generate

REPORTS = ["analyze_fastapi_router_topology", "analyze_fastapi_scaling"]

# The index is fresh after the scan, so the report's own re-parse is what
# meets the interrupt; the first report call warms everything else.
SETUP = """
a = k.Atlas(root)
a.scan()
a.{report}()
k.init_logging("warn")
"""


def interrupted_warnings(done):
    lines = [re.sub(r"\x1b\[[0-9;]*m", "", line) for line in done.stderr.decode().splitlines()]
    return [line for line in lines if " WARN " in line and "Interrupted" in line]


@pytest.fixture(scope="module")
def project(tmp_path_factory):
    return generate(tmp_path_factory.mktemp("reports") / "project", 20)


@pytest.mark.parametrize("report", REPORTS)
def test_ctrl_c_as_a_report_starts_ends_it_without_a_warning_per_file(project, report):
    done = run_interrupted(project, SETUP.format(report=report), f"functools.partial(a.{report})")
    assert_interrupted(done)
    assert len(interrupted_warnings(done)) <= 1, done.stderr.decode()


@pytest.mark.parametrize("report", REPORTS)
def test_an_interrupt_inside_one_file_parse_stops_the_reparse_there(project, report):
    # The host's parser itself raises KeyboardInterrupt on the second file,
    # as it does when Ctrl-C arrives while it runs.
    child = textwrap.dedent("""
        import ast, os
        import kolma_native as k
        root = os.environ["KOLMA_TEST_ROOT"]
        """) + SETUP.format(report=report) + textwrap.dedent(f"""
        real_parse = ast.parse
        parses = []
        def parse(*args, **kwargs):
            parses.append(args)
            if len(parses) == 2:
                raise KeyboardInterrupt
            return real_parse(*args, **kwargs)
        ast.parse = parse
        try:
            a.{report}()
        except KeyboardInterrupt:
            print("KeyboardInterrupt after", len(parses), "parses", flush=True)
        """)
    done = run_child(
        child,
        env_extra={"KOLMA_TEST_ROOT": str(project)},
        env_remove=("KOLMA_LOG",),
    )
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.decode().splitlines() == ["KeyboardInterrupt after 2 parses"]
    assert interrupted_warnings(done) == []
