"""Atlas.scan end to end on small fixture projects."""
import os
import sqlite3
from pathlib import Path

import pytest

from kolma_native import Atlas

TOP_KEYS = ["stats", "artifacts_found", "files_scanned", "files_parsed", "files_failed", "duration_ms", "failed_files"]
STATS_KEYS = ["files_scanned", "files_parsed", "files_failed", "files_skipped", "files_cached", "artifacts_found",
              "artifacts_by_kind"]


def by_name(atlas, query):
    return {a["qualified_name"]: a for a in atlas.search(query, limit=1000)}


def test_report_shape_and_counts(make_project):
    root = make_project({
        "app/__init__.py": "",
        "app/service.py": """
            RATE = 3

            class Service:
                def __init__(self):
                    pass

            class Other:
                def __init__(self):
                    pass

            async def fetch():
                pass
        """,
        "app/broken.py": "def broken(:\n",
    })
    report = Atlas(str(root)).scan()
    assert list(report) == TOP_KEYS
    assert list(report["stats"]) == STATS_KEYS
    for key in ("files_scanned", "files_parsed", "files_failed", "artifacts_found"):
        assert report[key] == report["stats"][key]
    assert (report["files_scanned"], report["files_parsed"], report["files_failed"]) == (3, 2, 1)
    assert report["stats"]["files_skipped"] == report["stats"]["files_cached"] == 0
    assert report["stats"]["artifacts_by_kind"] == {"constant": 1, "class": 2, "method": 2, "async_function": 1}
    [failed] = report["failed_files"]
    assert list(failed) == ["path", "error"]
    assert failed["path"] == os.path.join(os.path.realpath(root), "app", "broken.py")
    assert failed["error"].startswith(f"Syntax error in '{failed['path']}' at line 1: ")
    assert isinstance(report["duration_ms"], int)


def test_methods_of_two_classes_keep_their_own_rows(make_project):
    root = make_project({"pkg/mod.py": """
        class Outer:
            class Inner:
                def run(self):
                    pass

            def __init__(self):
                pass

        class Other:
            def __init__(self):
                pass
    """})
    atlas = Atlas(str(root))
    report = atlas.scan()
    names = by_name(atlas, "")
    assert {"pkg.mod.Outer", "pkg.mod.Outer.Inner", "pkg.mod.Outer.Inner.run", "pkg.mod.Outer.__init__",
            "pkg.mod.Other", "pkg.mod.Other.__init__"} <= set(names)
    assert names["pkg.mod.Other.__init__"]["symbol_name"] == "__init__"
    assert report["artifacts_found"] == atlas.count() == 6


def test_rescan_replaces_changed_and_removes_deleted_files(make_project):
    root = make_project({"a.py": "def old():\n    pass\n", "b.py": "def kept():\n    pass\n",
                         "c.py": "def gone():\n    pass\n"})
    atlas = Atlas(str(root))
    atlas.scan()
    (root / "a.py").write_text("def new():\n    pass\n")
    (root / "c.py").unlink()
    (root / "b.py").write_text("def kept(:\n")  # now fails to parse: its rows go too
    report = atlas.scan()
    names = set(by_name(atlas, ""))
    assert names == {"a.new"}
    assert report["artifacts_found"] == 1


# name -> what pkg/a.py becomes: a file the next scan cannot take in
UNUSABLE = {
    "a syntax error, as in the middle of an edit": b"def alpha_func(:\n",
    "bytes that are not UTF-8, which the reader refuses": b"def alpha_func():\n    return '\xff'\n",
}


@pytest.mark.parametrize("unusable", UNUSABLE)
def test_a_file_that_stops_parsing_keeps_no_rows(make_project, unusable):
    root = make_project({
        "pkg/__init__.py": "",
        "pkg/a.py": "from pkg import c\n\n\ndef alpha_func():\n    return c.gamma()\n",
        "pkg/b.py": "from pkg.a import alpha_func\n\n\ndef beta():\n    return alpha_func()\n",
        "pkg/c.py": "def gamma():\n    return 1\n",
    })
    atlas = Atlas(str(root))
    atlas.scan()
    assert atlas.analyze_function_impact("pkg.a.alpha_func")["direct_callers"] == 1
    assert atlas.get_dependencies("pkg/a.py") == ["pkg/c.py"]
    (root / "pkg/a.py").write_bytes(UNUSABLE[unusable])
    report = atlas.scan()
    assert [f["path"] for f in report["failed_files"]] == [os.path.join(os.path.realpath(root), "pkg", "a.py")]
    # Its definitions, calls and imports are gone; b's import of it is b's own row.
    assert set(by_name(atlas, "")) == {"pkg.b.beta", "pkg.c.gamma"}
    impact = atlas.analyze_function_impact("pkg.a.alpha_func")
    assert (impact["direct_callers"], impact["risk_level"]) == (0, "none")
    assert atlas.get_dependencies("pkg/a.py") == [] and atlas.get_dependents("pkg/c.py") == []
    assert atlas.get_dependents("pkg/a.py") == ["pkg/b.py"]


def test_project_without_python_files(make_project):
    root = make_project({"README.md": "hello\n"})
    report = Atlas(str(root)).scan()
    assert report["files_scanned"] == report["files_parsed"] == report["files_failed"] == 0
    assert report["stats"]["artifacts_by_kind"] == {} and report["failed_files"] == []


def test_project_under_an_ignored_looking_directory(tmp_path):
    # The built-in ignored names apply below the root, not to its ancestors.
    root = tmp_path / "venv" / "build" / "project"
    root.mkdir(parents=True)
    (root / "main.py").write_text("def main():\n    pass\n")
    (root / "venv").mkdir()
    (root / "venv" / "lib.py").write_text("def hidden():\n    pass\n")
    report = Atlas(str(root)).scan()
    assert report["files_scanned"] == 1 and report["artifacts_found"] == 1


@pytest.mark.parametrize("where", [".kolmaignore", "config"])
def test_ignore_patterns_never_match_the_directories_above_the_root(tmp_path, where):
    root = tmp_path / "tests-area" / "xx" / "project"
    (root / "tests").mkdir(parents=True)
    (root / "main.py").write_text("def main():\n    pass\n")
    (root / "tests" / "test_main.py").write_text("def test_main():\n    pass\n")
    if where == "config":
        (root / ".kolma").mkdir()
        (root / ".kolma" / "config.toml").write_text('[atlas]\nignore_patterns = ["*tests*", "*xx*"]\n')
    else:
        (root / ".kolmaignore").write_text("*tests*\n*xx*\n")
    atlas = Atlas(str(root))
    assert atlas.scan()["files_scanned"] == 1
    assert atlas.glob_python_files("*") == ["main.py"]


def test_symlink_leading_out_of_the_root_is_not_indexed(make_project, tmp_path):
    outside = tmp_path / "outside.py"
    outside.write_text("SECRET_TOKEN = 'x'\n")
    root = make_project({"inside.py": "def f():\n    pass\n"})
    (root / "link.py").symlink_to(outside)
    atlas = Atlas(str(root))
    report = atlas.scan()
    assert report["files_scanned"] == 1
    assert atlas.search("SECRET") == []


def test_a_file_name_that_is_not_utf8_is_left_out(make_project):
    # Such a name has no text form: a record or hit for it would name another file.
    root = make_project({"ok.py": "def needle():\n    pass\n"})
    for name in (b"bad\xff.py", b"sub\xfe/inner.py"):
        path = os.path.join(os.fsencode(root), name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"def needle_too():\n    pass\n")
    atlas = Atlas(str(root))
    report = atlas.scan()
    assert (report["files_scanned"], report["failed_files"]) == (1, [])
    assert [h["file_path"] for h in atlas.grep_spans("needle")] == ["ok.py"]
    assert {h["file_path"] for h in atlas.search_spans("needle")} == {"ok.py"}
    assert atlas.glob_python_files("**/*.py") == ["ok.py"]


def test_crafted_database_link_is_refused(make_project, tmp_path):
    root = make_project({"a.py": "x = 1\n"})
    victim = tmp_path / "victim.sqlite"
    sqlite3.connect(victim).close()
    (root / ".kolma").mkdir()
    (root / ".kolma" / "atlas.sqlite").symlink_to(victim)
    with pytest.raises(RuntimeError, match=r"^Database error: open: "):
        Atlas(str(root))


@pytest.mark.parametrize("name", ["../escape.sqlite", "/tmp/abs.sqlite", "", "..", "."])
def test_db_filename_must_be_a_plain_name(make_project, name):
    root = make_project({".kolma/config.toml": f'[atlas]\ndb_filename = "{name}"\n', "a.py": "x = 1\n"})
    atlas = Atlas(str(root))
    assert atlas.health()["db_path"] == os.path.join(os.path.realpath(root), ".kolma", "atlas.sqlite")


def test_configured_db_filename_is_used(make_project):
    root = make_project({".kolma/config.toml": '[atlas]\ndb_filename = "custom.db"\n', "a.py": "x = 1\n"})
    atlas = Atlas(str(root))
    atlas.scan()
    assert atlas.health()["db_path"].endswith("/.kolma/custom.db")
    assert (root / ".kolma" / "custom.db").exists()
    assert oct((root / ".kolma" / "custom.db").stat().st_mode & 0o777) == "0o600"


def test_a_file_of_the_largest_size_scanned_is_stored_whole(make_project):
    # Each seven-byte decorator line gives three tags, stored as a JSON list and again in the
    # search text: the row of `f` is about ten times the size of its file.
    size = 1_000_000  # the default atlas.max_file_size
    tail = "def f():\n    pass\n"
    decorators = (size - len(tail) - 2) // len("@a.get\n")
    source = "#" * (size - len(tail) - 1 - decorators * len("@a.get\n")) + "\n" + "@a.get\n" * decorators + tail
    assert len(source) == size
    root = make_project({"app.py": source})
    atlas = Atlas(str(root))
    assert atlas.scan()["files_failed"] == 0
    assert atlas.search("f")[0]["tags"] == ["http_get", "fastapi_route", "router_a"] * decorators
