"""What the walk lists never depends on how many descriptors the process has to spare."""
import json
import os
import shutil
import sqlite3
import sysconfig
from pathlib import Path

import pytest

from conftest import run_child, write_tree
from kolma_native import Atlas

LEVELS = 120

# The limit is set before the module is loaded: nothing of the engine runs with more.
CHILD = """
import json, os, resource
def without_descriptors(call):
    held = []
    try:
        while True:
            held.append(os.open("/dev/null", os.O_RDONLY))
    except OSError:
        pass
    try:
        return call()
    finally:
        for fd in held:
            os.close(fd)
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
import kolma_native
atlas = kolma_native.Atlas({root!r})
calls = {{
    "scan": atlas.scan,
    "glob": lambda: atlas.glob_python_files("*excluded_*", 1000),
    "search": lambda: [a["qualified_name"] for a in atlas.search("excluded")],
    "read_span": lambda: without_descriptors(lambda: atlas.read_span("d0/kept_0.py", 1, 1)),
}}
seen = {{}}
for name, call in calls.items():
    try:
        seen[name] = {{"ok": call()}}
    except Exception as error:
        seen[name] = {{"error": str(error)}}
print(json.dumps(seen))
"""


def nested_project(root: Path) -> Path:
    """LEVELS directories one in the next; each holds kept_N.py and excluded_N.py, which the
    .kolmaignore beside it excludes."""
    files, rel = {}, ""
    for level in range(LEVELS):
        rel += f"d{level}/"
        files[rel + f"kept_{level}.py"] = f"def kept_{level}():\n    return {level}\n"
        files[rel + f"excluded_{level}.py"] = f"def excluded_{level}():\n    return {level}\n"
        files[rel + ".kolmaignore"] = "excluded_*.py\n"
    return write_tree(root, files)


def index_state(root: Path):
    with sqlite3.connect(f"file:{root}/.kolma/atlas.sqlite?mode=ro", uri=True) as conn:
        return (conn.execute("SELECT COUNT(*) FROM scan_runs").fetchone()[0],
                sorted(r[0] for r in conn.execute("SELECT qualified_name FROM artifacts")))


def test_a_deep_tree_with_ignore_files_at_every_level_is_walked_the_same_every_time(tmp_path):
    root = nested_project(tmp_path / "proj")
    atlas = Atlas(str(root))
    first, second = atlas.scan(), atlas.scan()
    for result in (first, second):
        assert result["files_scanned"] == LEVELS
        assert result["files_failed"] == 0 and result["failed_files"] == []
    runs, names = index_state(root)
    assert len(names) == LEVELS and not any("excluded" in n for n in names)
    assert atlas.glob_python_files("*excluded_*", 1000) == []
    assert atlas.search("excluded") == []
    assert [a["qualified_name"] for a in atlas.search("kept_119")][0].endswith("kept_119")
    # The gate walks as the scan did: no rescan.
    assert index_state(root)[0] == runs


def test_out_of_descriptors_the_walk_fails_and_the_index_stays_as_it_was(tmp_path):
    root = nested_project(tmp_path / "proj")
    Atlas(str(root)).scan()
    before = index_state(root)
    proc = run_child(CHILD.format(root=str(root)))
    assert proc.returncode == 0, proc.stderr.decode()
    seen = json.loads(proc.stdout)
    limit = "Too many open files (os error 24): the process may hold at most 64 open files (RLIMIT_NOFILE)"
    assert limit in seen["read_span"].get("error", ""), seen["read_span"]
    assert limit in seen["scan"].get("error", ""), seen["scan"]
    assert limit in seen["glob"].get("error", ""), seen["glob"]
    # The gate's walk fails the same way; were it cut short by its time budget
    # first, the index it answers from still holds no excluded file.
    assert limit in seen["search"].get("error", "") or seen["search"] == {"ok": []}, seen["search"]
    assert index_state(root) == before


def test_an_ordinary_tree_is_indexed_completely_under_a_low_descriptor_limit(tmp_path):
    root = tmp_path / "proj"
    stdlib = Path(sysconfig.get_paths()["stdlib"])
    for package in ("email", "json", "xml", "concurrent", "importlib"):
        shutil.copytree(stdlib / package, root / package, ignore=shutil.ignore_patterns("__pycache__"))
    rel = ""
    for level in range(20):
        rel += f"n{level}/"
        write_tree(root, {rel + f"m{level}.py": f"V{level} = {level}\n"})
    expected = sum(name.endswith(".py") for _, _, names in os.walk(root) for name in names)
    proc = run_child(CHILD.format(root=str(root)))
    assert proc.returncode == 0, proc.stderr.decode()
    scan = json.loads(proc.stdout)["scan"]["ok"]
    assert scan["files_failed"] == 0, scan["failed_files"]
    assert scan["files_scanned"] == expected


# The host uses up the process's descriptors in the middle of a scan, from
# within the parse of file `grab_at` (1-based): taken at the first, the files
# read after it are not listed as failed and dropped from the index; taken at
# the last, every file is read but the database cannot open its journal. The
# scan fails either way, naming the limit, not the database's path.
MID_SCAN_CHILD = """
import ast, json, os, resource
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (256, hard))
import kolma_native
atlas = kolma_native.Atlas({root!r})
held, parsed, real_parse = [], [], ast.parse
def parse(*args, **kwargs):
    parsed.append(1)
    while len(parsed) >= {grab_at} and len(held) < 1000:
        try:
            held.append(os.open("/dev/null", os.O_RDONLY))
        except OSError:
            break
    return real_parse(*args, **kwargs)
ast.parse = parse
try:
    outcome = atlas.scan()
except RuntimeError as error:
    outcome = str(error)
ast.parse = real_parse
for fd in held:
    os.close(fd)
print(json.dumps({{"outcome": outcome, "after": atlas.scan()["files_failed"]}}))
"""


@pytest.mark.parametrize("grab_at, failing_step", [(1, "Failed to read file"), (5, "Database error")])
def test_out_of_descriptors_mid_scan_the_scan_fails_naming_the_limit_and_keeps_the_index(
        tmp_path, grab_at, failing_step):
    root = write_tree(tmp_path / "proj", {f"m{i}.py": f"def f{i}():\n    return {i}\n" for i in range(5)})
    Atlas(str(root)).scan()
    before = index_state(root)
    proc = run_child(MID_SCAN_CHILD.format(root=str(root), grab_at=grab_at))
    assert proc.returncode == 0, proc.stderr.decode()
    seen = json.loads(proc.stdout)
    assert isinstance(seen["outcome"], str), seen
    assert failing_step in seen["outcome"]
    assert "Too many open files (os error 24): the process may hold at most 256 open files" in seen["outcome"]
    assert seen["after"] == 0
    runs, names = index_state(root)
    assert names == before[1] and runs == before[0] + 1
