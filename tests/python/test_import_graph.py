"""Import-graph queries and the file change-impact report, over import rows
written straight into a fresh index and over scanned projects."""
import sqlite3

import pytest

import kolma_native


def import_rows(root, edges):
    """A fresh index under root with one `imports` row per "source>target" edge."""
    root.mkdir()
    atlas = kolma_native.Atlas(str(root))
    with sqlite3.connect(root / ".kolma" / "atlas.sqlite") as db:
        db.executemany(
            "INSERT INTO imports (source_file, target_file, import_name, import_type, line_number) "
            "VALUES (?, ?, ?, 'module', ?)",
            [(*edge.split(">"), edge.split(">")[1], line) for line, edge in enumerate(edges, 1)],
        )
    return atlas


@pytest.fixture
def graph(tmp_path):
    made = []

    def make(edges):
        made.append(tmp_path / f"index{len(made)}")
        return import_rows(made[-1], edges)

    return make


def chain(n):
    """f1 imports f0, f2 imports f1, ... fn imports f(n-1)."""
    return [f"f{k}.py>f{k - 1}.py" for k in range(1, n + 1)]


def is_rotation(cycle, of):
    start = of.index(cycle[0]) if cycle and cycle[0] in of else 0
    return cycle == of[start:] + of[:start]


def test_walks_and_cycles_on_small_graphs(graph):
    atlas = graph(chain(12) + ["a.py>b.py", "b.py>a.py", "s.py>s.py", "t1.py>t2.py", "t2.py>t3.py", "t3.py>t1.py", "u.py>pkg/missing.py"])
    # The depth limit: ten imports away is found, eleven is not; nearest first.
    assert atlas.get_dependents("f0.py") == [f"f{k}.py" for k in range(1, 11)]
    assert atlas.get_dependencies("f12.py") == [f"f{k}.py" for k in range(11, 1, -1)]
    # A file is never its own dependent, even through a cycle or a self-import.
    assert atlas.get_dependents("a.py") == ["b.py"]
    assert atlas.get_dependents("s.py") == []
    assert atlas.get_dependencies("u.py") == ["pkg/missing.py"]
    # Paths are compared exactly, without normalisation.
    for unknown in ("./f0.py", "f0.py/", "nowhere.py", ""):
        assert atlas.get_dependents(unknown) == []
        assert atlas.get_dependencies(unknown) == []

    cycles = atlas.detect_cycles()
    assert len(cycles) == 3
    assert sum(is_rotation(c, ["a.py", "b.py"]) for c in cycles) == 1
    assert sum(c == ["s.py"] for c in cycles) == 1
    assert sum(is_rotation(c, ["t1.py", "t2.py", "t3.py"]) for c in cycles) == 1


def test_empty_index(graph):
    atlas = graph([])
    assert (atlas.get_dependents("a.py"), atlas.get_dependencies("a.py"), atlas.detect_cycles()) == ([], [], [])


def test_repeated_rows_between_two_files_count_once(graph):
    atlas = graph(["a.py>b.py", "a.py>b.py", "a.py>b.py"])
    assert atlas.get_dependents("b.py") == ["a.py"]
    assert atlas.analyze_file_impact("b.py")["direct_importers"] == 1


def test_a_cycle_longer_than_any_native_stack(graph):
    # The cycle search keeps its own stack: an import chain this deep would
    # overflow a recursive search.
    n = 200_000
    atlas = graph([f"m{k}.py>m{k + 1}.py" for k in range(n - 1)] + [f"m{n - 1}.py>m0.py"])
    (cycle,) = atlas.detect_cycles()
    assert is_rotation(cycle, [f"m{k}.py" for k in range(n)])


def test_answers_follow_the_database(graph):
    atlas = graph(["a.py>b.py"])
    assert atlas.get_dependents("b.py") == ["a.py"]
    assert atlas.detect_cycles() == []
    # Another connection commits: the next answer sees it.
    with sqlite3.connect(atlas.health()["db_path"]) as db:
        db.execute("INSERT INTO imports (source_file, target_file, import_name, import_type, line_number) "
                   "VALUES ('b.py', 'a.py', 'a', 'module', 1)")
    assert atlas.get_dependents("b.py") == ["a.py"]
    assert is_rotation(atlas.detect_cycles()[0], ["a.py", "b.py"])
    assert atlas.analyze_file_impact("a.py")["direct_importers"] == 1
    with sqlite3.connect(atlas.health()["db_path"]) as db:
        db.execute("DELETE FROM imports")
    assert (atlas.get_dependents("b.py"), atlas.detect_cycles()) == ([], [])


def test_a_rescan_through_the_same_engine_is_seen(make_project):
    root = make_project({"pkg/__init__.py": "", "pkg/a.py": "import pkg.b\n", "pkg/b.py": "x = 1\n"})
    atlas = kolma_native.Atlas(str(root))
    atlas.scan()
    assert atlas.get_dependents("pkg/b.py") == ["pkg/a.py"]
    (root / "pkg" / "b.py").write_text("import pkg.a\n")
    atlas.scan()
    assert is_rotation(atlas.detect_cycles()[0], ["pkg/a.py", "pkg/b.py"])
    assert atlas.analyze_file_impact("pkg/a.py")["direct_importers"] == 1


@pytest.mark.parametrize("table", ["imports", "calls"])
def test_a_damaged_table_is_a_database_error(graph, table):
    atlas = graph(["a.py>b.py"])
    atlas.get_dependents("b.py")  # the tables are now held in memory: a change must still be seen
    with sqlite3.connect(atlas.health()["db_path"]) as db:
        db.execute(f"DROP TABLE {table}")
    # The file report reads the calls before the imports, so either table fails it. (Which step
    # fails depends on whether this connection has seen the schema change yet.)
    with pytest.raises(RuntimeError, match=rf"^Database error: (prepare|read_row): no such table: {table}"):
        atlas.analyze_file_impact("b.py")
    if table == "imports":
        for call in (lambda: atlas.get_dependents("b.py"), lambda: atlas.get_dependencies("a.py"),
                     atlas.detect_cycles):
            with pytest.raises(RuntimeError, match=r"^Database error: prepare: no such table: imports"):
                call()
    else:
        assert atlas.get_dependents("b.py") == ["a.py"]


def test_arguments(graph):
    atlas = graph([])
    assert atlas.get_dependents(file_path="a.py") == []
    for method in (atlas.get_dependents, atlas.get_dependencies, atlas.analyze_file_impact):
        with pytest.raises(TypeError):
            method(3)
        with pytest.raises(TypeError):
            method()
    with pytest.raises(TypeError):
        atlas.detect_cycles(1)
    assert atlas.detect_cycles.__text_signature__ == "($self)"
    assert atlas.get_dependents.__text_signature__ == "($self, file_path)"
    assert atlas.analyze_file_impact.__text_signature__ == "($self, file_path)"


# ---- file change impact ---------------------------------------------------------------------


def importers(report):
    return [(i["qualified_name"], i["impact_type"], i["distance"]) for i in report["affected_items"]]


def test_file_impact_report(graph):
    atlas = graph([
        # app/models.py: imported by one service and one test; the service by two
        # routes, one route also directly; a chain of five behind the test.
        "app/service.py>app/models.py", "tests/test_models.py>app/models.py",
        "app/routes.py>app/service.py", "app/routes.py>app/models.py", "app/admin.py>app/service.py",
        "deep1.py>tests/test_models.py", "deep2.py>deep1.py", "deep3.py>deep2.py", "deep4.py>deep3.py",
        "self.py>self.py",
    ])
    report = atlas.analyze_file_impact("app/models.py")
    assert list(report) == ["target", "risk_level", "direct_importers", "transitive_importers", "test_files",
                            "summary", "affected_items"]
    items = importers(report)
    assert sorted(items[:3]) == [("app/routes.py", "direct_importer", 1), ("app/service.py", "direct_importer", 1),
                                 ("tests/test_models.py", "direct_importer", 1)]
    # Further importers come in the walk's order, nearest first, each once (app/routes.py is
    # also two imports away), at distance 2 however far.
    assert {i[0] for i in items[3:5]} == {"app/admin.py", "deep1.py"}
    assert [i[0] for i in items[5:]] == ["deep2.py", "deep3.py", "deep4.py"]
    assert all(i[1:] == ("transitive_importer", 2) for i in items[3:])
    assert all(list(i) == ["qualified_name", "file_path", "impact_type", "distance"] and
               i["file_path"] == i["qualified_name"] for i in report["affected_items"])
    assert (report["direct_importers"], report["transitive_importers"], report["test_files"]) == (3, 5, 1)
    assert report["risk_level"] == "medium"
    assert report["summary"] == ("Change to 'app/models.py' affects: 3 direct importer(s), "
                                 "5 transitive importer(s), 1 test file(s) [Risk: medium]")

    # A self-import is the file's own direct importer, never a transitive one.
    assert importers(atlas.analyze_file_impact("self.py")) == [("self.py", "direct_importer", 1)]


@pytest.mark.parametrize("target", ["x.py", "", "./app/models.py"])
def test_file_impact_of_an_unknown_file_is_empty(graph, target):
    report = graph(["app/service.py>app/models.py"]).analyze_file_impact(target)
    assert report == {"target": target, "risk_level": "none", "direct_importers": 0, "transitive_importers": 0,
                      "test_files": 0, "summary": f"Change to '{target}' has no detected impact (none)",
                      "affected_items": []}


@pytest.mark.parametrize("count,risk", [(1, "low"), (2, "low"), (3, "medium"), (9, "medium"), (10, "high"),
                                        (40, "high")])
def test_file_impact_risk_follows_the_importer_count(graph, count, risk):
    report = graph([f"m{k}.py>core.py" for k in range(count)]).analyze_file_impact("core.py")
    assert report["risk_level"] == risk


def test_test_files_count_by_their_path_text_alone(graph):
    test_like = ["tests/test_api.py", "pkg/foo_test.py", "app/latest_news.py"]
    not_test = ["tests/conftest.py", "tests/helpers.py", "pkg/Test_x.py"]
    report = graph([f"{p}>app/models.py" for p in test_like + not_test]).analyze_file_impact("app/models.py")
    assert report["test_files"] == 3
    # Test files never raise the risk: six importers are "medium" either way.
    assert report["risk_level"] == "medium"
    report = graph(["app/a.py>app/models.py", "tests/test_models.py>app/models.py"]).analyze_file_impact(
        "app/models.py")
    assert report["summary"] == "Change to 'app/models.py' affects: 2 direct importer(s), 1 test file(s) [Risk: low]"
