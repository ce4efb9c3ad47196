"""The Atlas class: construction, member rules, small members."""
import ast
import gc
import os
import sys
import threading
from pathlib import Path

import pytest

import kolma_native
from kolma_native import Atlas


@pytest.fixture
def project(make_project):
    return make_project({"pkg/__init__.py": "", "pkg/mod.py": "def f():\n    return 1\n\n\nclass C:\n    pass\n"})


def test_missing_root_is_file_not_found(tmp_path):
    missing = tmp_path / "no" / "such"
    with pytest.raises(FileNotFoundError) as info:
        Atlas(str(missing))
    assert str(info.value) == f"Project not found: {missing}"
    assert info.value.errno is None
    assert not missing.exists()


def test_relative_root_repr_and_health(project, monkeypatch):
    monkeypatch.chdir(project)
    atlas = Atlas(".")
    assert atlas.project_root == "."
    assert repr(atlas) == str(atlas) == "Atlas(project_root='.')"
    health = atlas.health()
    assert list(health) == ["artifact_count", "last_scan", "db_path", "status"]
    assert health["artifact_count"] == 0 and health["last_scan"] is None and health["status"] == "needs_scan"
    assert health["db_path"] == os.path.join(os.path.realpath(project), ".kolma", "atlas.sqlite")
    atlas.scan()
    health = atlas.health()
    assert health["status"] == "healthy" and health["artifact_count"] == atlas.count() > 0
    assert isinstance(health["last_scan"], int)


def test_instances_are_closed_to_new_attributes(project):
    atlas = Atlas(str(project))
    with pytest.raises(AttributeError):
        atlas.project_root = "x"
    with pytest.raises(AttributeError):
        atlas.other = 1


@pytest.mark.parametrize(
    "call, exc, text",
    [
        (lambda a: a.search(5), TypeError, "argument 'query': 'int' object cannot be cast as 'str'"),
        (lambda a: a.search("x", limit="3"), TypeError, None),
        (lambda a: a.search(), TypeError, "Atlas.search() missing 1 required positional argument: 'query'"),
        (lambda a: a.search("x", 1, 2), TypeError, "Atlas.search() takes from 1 to 2 positional arguments but 3 were given"),
        (lambda a: a.search("x", lim=2), TypeError, "Atlas.search() got an unexpected keyword argument 'lim'"),
        (lambda a: a.search("x", query="y"), TypeError, "Atlas.search() got multiple values for argument 'query'"),
        (lambda a: a.read_span("a.py", 1), TypeError, "Atlas.read_span() missing 1 required positional argument: 'line_end'"),
        (lambda a: a.count(1), TypeError, None),
        (lambda a: a.search("\ud800"), UnicodeEncodeError, None),
        (lambda a: Atlas(3), TypeError, "argument 'project_root': 'int' object cannot be cast as 'str'"),
        (lambda a: a.fastapi_truth_capsule(1), TypeError, None),
    ],
)
def test_argument_errors(project, call, exc, text):
    atlas = Atlas(str(project))
    with pytest.raises(exc) as info:
        call(atlas)
    if text is not None:
        assert str(info.value) == text


SIZE_MAX = 2**64 - 1
U32_MAX = 2**32 - 1
HANDLER = "pkg.api.list_items"

# Every integer parameter of the module: its name, how a value reaches it,
# and the largest value it holds.
INTEGER_PARAMETERS = [
    pytest.param("limit", lambda a, v: a.search("f", limit=v), SIZE_MAX, id="search"),
    pytest.param("limit", lambda a, v: a.glob_python_files("pkg/*.py", v), SIZE_MAX, id="glob_python_files"),
    pytest.param("limit", lambda a, v: a.grep_spans("return", limit=v), SIZE_MAX, id="grep_spans"),
    pytest.param("limit", lambda a, v: a.search_spans("f", v), SIZE_MAX, id="search_spans"),
    pytest.param("line_start", lambda a, v: a.read_span("pkg/mod.py", v, 2), SIZE_MAX, id="read_span-line_start"),
    pytest.param("line_end", lambda a, v: a.read_span("pkg/mod.py", 1, line_end=v), SIZE_MAX, id="read_span-line_end"),
    pytest.param("max_bytes", lambda a, v: a.read_span("pkg/mod.py", 1, 2, max_bytes=v), SIZE_MAX,
                 id="read_span-max_bytes"),
    *[pytest.param(key, lambda a, v, key=key: a.fastapi_truth_capsule(handler_qualified_name=HANDLER, **{key: v}),
                   U32_MAX, id=f"fastapi_truth_capsule-{key}")
      for key in ("max_spans", "max_dependency_depth", "max_call_depth", "max_call_nodes", "snippet_max_lines")],
]


@pytest.mark.parametrize("name, call, largest", INTEGER_PARAMETERS)
def test_integer_arguments_out_of_range_are_value_errors(make_project, name, call, largest):
    atlas = Atlas(str(make_project({
        "pkg/__init__.py": "",
        "pkg/mod.py": "def f():\n    return 1\n",
        "pkg/api.py": "from fastapi import FastAPI\n\napp = FastAPI()\n\n\n@app.get('/items')\n"
                      "def list_items():\n    return []\n",
    })))
    for value in (-1, -(2**70)):
        with pytest.raises(ValueError, match=rf"^Invalid argument: '{name}' must not be negative$"):
            call(atlas, value)
    for value in [v for v in (U32_MAX + 1, sys.maxsize, 2**63, 2**64, 10**30) if v > largest]:
        with pytest.raises(ValueError, match=rf"^Invalid argument: '{name}' must be at most {largest}$"):
            call(atlas, value)
    # Values it holds reach the engine, whose own checks (line 0, an empty
    # budget) raise its own errors.
    for value in [v for v in (0, True, U32_MAX, sys.maxsize, 2**63, SIZE_MAX) if v <= largest]:
        try:
            call(atlas, value)
        except RuntimeError as error:
            assert str(error).startswith("Parse error in "), value
    # A wrong type names the argument, as CPython's own parsing does.
    for value in (2.5, "3", b"3"):
        with pytest.raises(TypeError, match=rf"^argument '{name}': '{type(value).__name__}' object cannot be "
                                            r"interpreted as an integer$"):
            call(atlas, value)


def test_limit_none_is_the_default(project):
    atlas = Atlas(str(project))
    assert atlas.search("f", limit=None) == atlas.search("f")


def test_foreign_self_is_refused(project):
    with pytest.raises(TypeError):
        Atlas.count(object())


def test_foreign_thread_is_an_internal_failure(project):
    # Atlas objects of earlier tests left in reference cycles must not be
    # collected on the foreign thread below, where dropping them is refused.
    gc.collect()
    atlas = Atlas(str(project))
    caught = []

    def use():
        try:
            atlas.count()
        except BaseException as e:  # the failure is not an Exception on purpose
            caught.append(e)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(caught) == 1
    assert not isinstance(caught[0], Exception) and isinstance(caught[0], BaseException)
    assert str(caught[0]) == "kolma_native::PyAtlas is unsendable, but sent to another thread"
    assert atlas.count() >= 0  # the owner thread still works
    # The failure's traceback holds the thread's frame, which holds the list
    # that holds the failure: break that cycle, or the garbage collector may
    # free the Atlas later on whichever thread it happens to run.
    caught.clear()


def test_reentrant_use_during_a_scan_is_refused_but_showing_the_atlas_nests(project, monkeypatch):
    atlas = Atlas(str(project))
    seen = []
    real_parse = ast.parse

    def spying_parse(*args, **kwargs):
        for label, call in (("shared", atlas.count), ("exclusive", atlas.scan), ("repr", lambda: repr(atlas)),
                            ("project_root", lambda: atlas.project_root)):
            try:
                call()
            except RuntimeError as e:
                seen.append((label, str(e)))
        return real_parse(*args, **kwargs)

    monkeypatch.setattr(ast, "parse", spying_parse)
    atlas.scan()
    monkeypatch.setattr(ast, "parse", real_parse)
    assert ("shared", "Already mutably borrowed") in seen
    assert ("exclusive", "Already borrowed") in seen
    assert not [label for label, _ in seen if label in ("repr", "project_root")]
    assert atlas.count() > 0  # released after the scan


def test_member_table_and_docstrings():
    names = [
        "scan", "search", "search_by_feature", "count", "health", "project_root", "detect_patterns", "get_patterns",
        "analyze_function_impact", "analyze_file_impact", "get_dependents", "get_dependencies", "find_duplicates",
        "detect_cycles", "glob_python_files", "grep_spans", "read_span", "search_spans", "fastapi_scaling_policy",
        "analyze_fastapi_scaling", "analyze_fastapi_router_topology", "fastapi_truth_capsule",
    ]
    for name in names:
        assert hasattr(Atlas, name), name
    assert Atlas.read_span.__text_signature__ == "($self, file_path, line_start, line_end, max_bytes=None)"
    assert Atlas.fastapi_truth_capsule.__text_signature__ == "($self, **kwargs)"
    assert Atlas.count.__doc__.splitlines()[0] == "Get the count of indexed artifacts."
    assert Atlas.project_root.__doc__ == "Get the project root path.\n\nReturns:\n    str: Absolute path to the project root."
    assert Atlas.__text_signature__ == "(project_root)"
    assert Atlas.__doc__.startswith("Atlas - Python interface to the Kolma codebase indexing system.")


def test_analysis_arguments_take_str_only(project):
    atlas = Atlas(str(project))
    with pytest.raises(TypeError):
        atlas.get_dependents(1)


def test_dropping_on_a_foreign_thread_is_reported_not_run(project):
    made = []
    t = threading.Thread(target=lambda: made.append(Atlas(str(project))))
    t.start()
    t.join()
    reports = []
    old_hook = sys.unraisablehook
    sys.unraisablehook = lambda info: reports.append(info.exc_value)
    try:
        made.clear()  # the last reference goes on this thread, not the owner
    finally:
        sys.unraisablehook = old_hook
    assert len(reports) == 1 and isinstance(reports[0], RuntimeError)
    assert str(reports[0]) == "kolma_native::PyAtlas is unsendable, but is being dropped on another thread"
