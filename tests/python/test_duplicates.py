"""Duplicate detection through the Python class, on scanned projects and fixture indexes."""
import re

import pytest

from conftest import run_child
from index_rows import add_artifacts, execute, fresh_index
from kolma_native import Atlas

SIG = "(a: int, b: str) -> bool"  # shape (int,str)->


def pairs(matches):
    return [(m["artifact_a"], m["artifact_b"]) for m in matches]


def test_annotated_signatures_of_a_scanned_project(make_project):
    root = make_project({
        "pkg/a.py": "class Parser:\n    def parse(self, a: int, b: str) -> bool:\n        return True\n",
        "pkg/b.py": "class Loader:\n    def load(self, x: int, y: str) -> None:\n        pass\n",
        "pkg/c.py": "def plain(a, b):\n    pass\n\ndef short(self, key: str) -> bool:\n    pass\n",
    })
    atlas = Atlas(str(root))
    atlas.scan()
    assert atlas.find_duplicates() == [{
        "artifact_a": "pkg.a.Parser.parse",
        "artifact_b": "pkg.b.Loader.load",
        "file_a": "pkg/a.py",
        "file_b": "pkg/b.py",
        "lines_a": (2, 3),
        "lines_b": (2, 3),
        "similarity": 0.95,
        "match_type": "similar_signature",
        "suggestion": "Consider creating a generic function to replace 'parse' and 'load'",
    }]

    # Rows in the form stored before annotations were kept find nothing; a
    # rescan rewrites them.
    execute(root, "UPDATE artifacts SET signature = 'parse(self, a, b)' WHERE symbol_name = 'parse'")
    assert atlas.find_duplicates() == []
    atlas.scan()
    assert execute(root, "SELECT signature FROM artifacts WHERE symbol_name = 'parse'") == [
        ("parse(self, a: int, b: str) -> bool",)]
    assert pairs(atlas.find_duplicates()) == [("pkg.a.Parser.parse", "pkg.b.Loader.load")]


def test_candidates_and_nearby_pairs(tmp_path):
    root = tmp_path / "idx"
    atlas = fresh_index(root)
    add_artifacts(root, [
        # One file, however spelled: 19 lines apart is too close, 20 is not.
        ("function", "m.a", "pkg/m.py", 10, SIG),
        ("function", "m.b", "pkg//m.py", 29, "f(x: int, y: str) -> None"),
        ("function", "m.c", "pkg/./m.py", 30, "  g(x: int, y: str)->int\n"),
        # Not candidates: a shape under 10 bytes, nothing annotated before the
        # arrow, trivial signatures, no signature.
        ("function", "n.a", "n1.py", 1, "(a: int, b: int)"),
        ("function", "n.b", "n2.py", 1, "(a: int, b: int)"),
        ("function", "n.c", "n1.py", 50, "(a, b) -> int"),
        ("function", "n.d", "n2.py", 50, "(a, b) -> int"),
        ("method", "n.e", "n1.py", 90, "(self) -> None"),
        ("method", "n.f", "n2.py", 90, "(self) -> None"),
        ("function", "n.g", "n1.py", 99, None),
        # A comma inside an annotation ends it: both shapes are (Dict[str,,int)
        ("function", "d.a", "d1.py", 1, "(m: Dict[str, int], n: int)"),
        ("function", "d.b", "d2.py", 1, "(q: Dict[str, float], r: int)"),
        ("function", "t.a", "t1.py", 1, "(a: int, b: int, c: int)"),
        ("function", "t.b", "t2.py", 1, "(x: int, y: int, z: int)"),
    ])
    # Listed by path: pkg/./m.py (m.c), pkg//m.py (m.b), pkg/m.py (m.a).
    assert sorted(pairs(atlas.find_duplicates())) == [("d.a", "d.b"), ("m.c", "m.a"), ("t.a", "t.b")]


def group(prefix, count, sig, start=0):
    """`count` members of one shape, each in a file of its own, in list order."""
    return [("function", f"{prefix}.f{i:03d}", f"{prefix}/f{i:03d}.py", 1, sig) for i in range(start, start + count)]


def shape_sig(n):
    """A signature whose shape differs for every n."""
    return "(" + ", ".join(f"p{i}: int" for i in range(n + 3)) + ")"


LIMIT_CODE = """
    import kolma_native
    kolma_native.init_logging("kolma_atlas::analysis::duplicates=debug")
    print(len(kolma_native.Atlas({root!r}).find_duplicates()))
"""


def run_limits(root):
    proc = run_child(LIMIT_CODE.format(root=str(root)))
    assert proc.returncode == 0, proc.stderr.decode()
    # Each line without its colours, time stamp and level.
    events = [re.sub(r"^\S+\s+\S+\s", "", re.sub(r"\x1b\[[0-9;]*m", "", l)) for l in proc.stderr.decode().splitlines()]
    return int(proc.stdout), events


@pytest.mark.parametrize("size, compared", [(250, list(range(0, 200, 2))), (150, list(range(100)))])
def test_large_groups_are_sampled(tmp_path, size, compared):
    root = tmp_path / "idx"
    atlas = fresh_index(root)
    add_artifacts(root, group("g", size, SIG))
    found = atlas.find_duplicates()
    members = [f"g.f{i:03d}" for i in compared]
    assert pairs(found) == [(a, b) for i, a in enumerate(members) for b in members[i + 1:]]
    count, events = run_limits(root)
    assert count == 4950
    assert events == [
        f"kolma_atlas::analysis::duplicates: Large signature group detected, sampling subset for comparison "
        f"signature=(int,str)-> group_size={size} max_size=100",
        "kolma_atlas::analysis::duplicates: Duplicate detection completed groups_processed=1 groups_sampled=1 "
        "total_comparisons=4950 matches_found=4950",
    ]


def test_comparison_budget(tmp_path):
    over = tmp_path / "over"
    atlas = fresh_index(over)
    add_artifacts(over, group("a", 100, shape_sig(1)) + group("b", 100, shape_sig(2)) + group("c", 100, shape_sig(3)))
    found = atlas.find_duplicates()
    assert len(found) == 10000 and len(set(pairs(found))) == 10000
    count, events = run_limits(over)
    assert count == 10000
    assert events == ["kolma_atlas::analysis::duplicates: Hit maximum comparison limit, stopping early "
                      "max_comparisons=10000"]

    # A budget spent by the very last pair is no early stop.
    exact = tmp_path / "exact"
    fresh_index(exact)
    add_artifacts(exact, group("a", 100, shape_sig(1)) + group("b", 100, shape_sig(2)) + group("c", 11, shape_sig(3))
                  + group("d", 10, shape_sig(4)))
    count, events = run_limits(exact)
    assert count == 10000
    assert events == ["kolma_atlas::analysis::duplicates: Duplicate detection completed groups_processed=4 "
                      "groups_sampled=0 total_comparisons=10000 matches_found=10000"]


def test_results_follow_every_change_of_the_index(tmp_path):
    root = tmp_path / "idx"
    atlas = fresh_index(root)
    assert atlas.find_duplicates() == []
    add_artifacts(root, group("a", 2, SIG))  # written by another connection
    assert pairs(atlas.find_duplicates()) == [("a.f000", "a.f001")]
    # The engine's own write of findings, then another connection's change.
    atlas.detect_patterns()
    execute(root, "UPDATE artifacts SET signature = 'f(a, b)' WHERE qualified_name = 'a.f001'")
    assert atlas.find_duplicates() == []
    atlas.detect_patterns()
    add_artifacts(root, group("a", 1, SIG, start=2))
    assert atlas.find_duplicates() == Atlas(str(root)).find_duplicates()
    assert pairs(atlas.find_duplicates()) == [("a.f000", "a.f002")]
