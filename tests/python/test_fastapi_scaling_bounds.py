"""The scaling review on shapes a hostile project can take: Ctrl-C ends the
rule evaluation, and a report that would list a product of two inputs fails at
its cap instead of exhausting memory."""
import pytest

import kolma_native

from conftest import assert_interrupted, run_interrupted

ENDPOINT = """\
from fastapi import APIRouter
import x

router = APIRouter()


@router.get("/items")
async def read_items():
{body}
"""


def lines(text, count):
    return "".join(f"    {text}\n" for _ in range(count))


def test_ctrl_c_ends_the_rule_evaluation(make_project):
    # Many calls against many patterns that never match them.
    patterns = "".join(f"  - pattern: never.called_{i}\n    forbidden_scopes: [endpoint]\n" for i in range(300))
    root = make_project({
        "app/api.py": ENDPOINT.format(body="".join(f"    x.call_{i}()\n" for i in range(100))),
        ".kolma/fastapi_scaling.yaml": f'version: "1"\nexternal_calls:\n{patterns}',
    })
    # The host parser would take the pending Ctrl-C itself while re-parsing the
    # project; this one makes the same trees without running Python code, so
    # the review's own loops over calls and rules are what have to notice it.
    setup = """
        a = k.Atlas(root)
        a.scan()
        assert a.analyze_fastapi_scaling()["stats"]["total_endpoints"] == 1
        import ast
        ast.parse = functools.partial(compile, filename="<unknown>", mode="exec", flags=ast.PyCF_ONLY_AST)
    """
    assert_interrupted(run_interrupted(root, setup, "functools.partial(a.analyze_fastapi_scaling)"))


PRODUCT = 450  # PRODUCT * PRODUCT entries pass the cap of 200,000


@pytest.mark.parametrize("files", [
    pytest.param({
        "app/api.py": ENDPOINT.format(body=lines("x.auth()", PRODUCT)),
        "x.py": "def auth():\n" + lines("jwt_decode()", PRODUCT),
    }, id="repeated-call-into-repeated-token-calls"),
    pytest.param({
        "settings.py": "import os\nfrom pydantic_settings import BaseSettings\n\n"
                       + "".join(f"class Settings{i}(BaseSettings):\n    pass\n\n" for i in range(PRODUCT))
                       + "class Loader:\n    def load(self):\n" + "".join("        os.getenv('A')\n" for _ in range(PRODUCT)),
    }, id="settings-classes-and-environment-reads"),
])
def test_a_report_past_its_cap_fails_naming_the_limit(make_project, files):
    atlas = kolma_native.Atlas(str(make_project(files)))
    with pytest.raises(RuntimeError) as raised:
        atlas.analyze_fastapi_scaling()
    assert str(raised.value) == (
        "Database error: analyze_fastapi_scaling: the result exceeds the internal limit of 200000 report entries")
