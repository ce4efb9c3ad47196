"""The code-structure analyses on projects shaped against them: Ctrl-C ends
each call, and a result that would grow as a product of its inputs stops at
its cap with a Database error."""
import sqlite3

import pytest

import kolma_native
from conftest import assert_interrupted, run_interrupted, write_tree
from index_rows import execute

PROJECT = {
    "app/__init__.py": "",
    "app/models.py": """\
        class OrderRepository:
            def find_by_id(self, key):
                return self.fetch(key)

            def save(self, order):
                return order

            def fetch(self, key):
                return key
        """,
    "app/service.py": """\
        from app.models import OrderRepository
        from app import api

        def create_order():
            return helper()

        def get_order():
            return helper()

        def delete_order():
            return OrderRepository().save(helper())

        def helper():
            return 1
        """,
    "app/api.py": """\
        from app import service

        def endpoint():
            return service.create_order()
        """,
}

# Each call with Ctrl-C pending as it starts. The setup has made the call
# once, so its tables are already in memory and its own loops, not the
# database's row reading, must see the interrupt.
ANALYSES = [
    pytest.param("a.detect_patterns", id="detect_patterns"),
    pytest.param("a.get_patterns", id="get_patterns"),
    pytest.param("a.find_duplicates", id="find_duplicates"),
    pytest.param("functools.partial(a.get_dependents, 'app/models.py')", id="get_dependents"),
    pytest.param("functools.partial(a.get_dependencies, 'app/api.py')", id="get_dependencies"),
    pytest.param("a.detect_cycles", id="detect_cycles"),
    pytest.param("functools.partial(a.analyze_file_impact, 'app/models.py')", id="analyze_file_impact"),
    pytest.param("functools.partial(a.analyze_function_impact, 'app.service.helper')", id="analyze_function_impact"),
]

MARKER = "previous finding"


@pytest.mark.parametrize("call", ANALYSES)
def test_ctrl_c_ends_each_analysis_having_written_nothing(tmp_path, call):
    root = write_tree(tmp_path / "proj", PROJECT)
    atlas = kolma_native.Atlas(str(root))
    atlas.scan()
    assert atlas.detect_patterns()  # findings for get_patterns to read back
    setup = f"""
        a = k.Atlas(root)
        {call}()
        import sqlite3
        if "detect_patterns" in {call!r}:
            # Findings a new detection would replace; an interrupted one must not.
            with sqlite3.connect(os.path.join(root, ".kolma", "atlas.sqlite")) as db:
                db.execute("DELETE FROM patterns")
                db.execute("INSERT INTO patterns (pattern_type, name, file_path, confidence, artifacts, "
                           "indicators, explanation) VALUES ('crud', '{MARKER}', 'x.py', 1.0, '[]', '[]', '')")
        """
    assert_interrupted(run_interrupted(root, setup, call))
    if "detect_patterns" in call:
        assert execute(root, "SELECT name FROM patterns") == [(MARKER,)]


def test_cycles_past_the_entry_cap_are_a_database_error(tmp_path):
    # Every file imports every other: whatever the search order, its chain
    # takes in all k files, and the file at depth d closes a cycle with each
    # file above it, so the entries number C(k + 2, 3) - k (k = 230: over two
    # million, from 52,670 import rows).
    k = 230
    root = tmp_path / "tangle"
    root.mkdir()
    atlas = kolma_native.Atlas(str(root))
    rows = [(f"f{a}.py", f"f{b}.py") for a in range(k) for b in range(k) if a != b]
    with sqlite3.connect(root / ".kolma" / "atlas.sqlite") as db:
        db.executemany("INSERT INTO imports (source_file, target_file, import_name, import_type, line_number) "
                       "VALUES (?, ?, 'm', 'module', 1)", rows)
    with pytest.raises(RuntimeError, match=r"^Database error: detect_cycles: the result exceeds the internal "
                                           r"limit of 2000000 cycle path entries$"):
        atlas.detect_cycles()
    # The walks of the same graph list each file once.
    assert len(atlas.get_dependents("f0.py")) == k - 1
