"""What is judged is what is read, also while another process moves directories.

A shared checkout can change under a running call: another user, a sync tool, a build beside it. A directory moved
or swapped for a link between two steps of one call must change nothing about which file is judged and read."""
import ast
import contextlib
import os
import time

import pytest

from conftest import can_swap, swapping
from index_rows import execute
from kolma_native import Atlas

SECRET = "hunter2"
ROUNDS = 300


def climbing_project(make_project, tmp_path):
    """`a/m` is exchanged with a decoy directory that lies elsewhere: in `secrets/`, or one level up."""
    root = make_project({
        "a/prod.py": "PUBLIC = 1\n",
        "a/m/keep.py": "KEEP = 1\n",
        "secrets/prod.py": f"TOKEN = '{SECRET}'\n",
        "secrets/m/decoy.py": "DECOY = 1\n",
        "m/decoy.py": "DECOY = 1\n",
    })
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "secret.py").write_text(f"TOKEN = '{SECRET}'\n")
    (outside / "secret2.py").write_text(f'def leaked():\n    """{SECRET}"""\n')
    os.symlink("a/m/../../outside/secret2.py", root / "x.py")
    return root


def answers(call):
    try:
        return str(call())
    except (RuntimeError, OSError, ValueError) as e:
        return str(e)


@can_swap
def test_climbing_out_of_a_moved_directory_reads_only_what_was_judged(make_project, tmp_path):
    root = climbing_project(make_project, tmp_path)
    atlas = Atlas(str(root))
    seen = set()
    for decoy, path in [("secrets/m", "a/m/../prod.py"), ("m", "a/m/../../outside/secret.py")]:
        with swapping(root / "a/m", root / decoy, tmp_path / f"stop-{decoy.replace('/', '-')}"):
            for _ in range(ROUNDS):
                seen.add(answers(lambda: atlas.read_span(path, 1, 1)))
                seen.add(answers(lambda: atlas.read_span(str(root / path), 1, 1)))
                if decoy == "m":
                    seen.update(f["error"] for f in atlas.scan()["failed_files"])
                    seen.update(a["qualified_name"] for a in atlas.search("leaked"))
    assert "PUBLIC = 1\n" in seen
    assert not any(SECRET in text or "leaked" in text for text in seen), seen


@can_swap
def test_a_directory_swapped_for_a_link_is_never_listed(make_project, tmp_path):
    root = make_project({
        "pkg/mod.py": "x = 1\n",
        "secrets/only_in_secrets.py": f"TOKEN = '{SECRET}'\n",
    })
    os.symlink("secrets", root / "pkglink")
    atlas = Atlas(str(root))
    listed = set()
    with swapping(root / "pkg", root / "pkglink", tmp_path / "stop"):
        for _ in range(ROUNDS):
            listed.update(atlas.glob_python_files("**/*.py"))
            scan = atlas.scan()
            listed.update(f["path"] for f in scan["failed_files"])
    assert "pkg/mod.py" in listed
    assert not any("only_in_secrets" in path for path in listed), listed


def test_a_git_pointer_is_read_up_to_its_first_nul(make_project):
    """`.git` and `commondir` are read as git reads them; what follows a NUL never makes a path look harmless."""
    root = make_project({
        ".git": "gitdir: gd\n",
        "gd/commondir": b"../.env\x00/info/exclude\n",
        ".env": f"API_KEY={SECRET}\n",
        f"API_KEY={SECRET}/guessed.py": "x = 1\n",
        "API_KEY=wrong/missed.py": "x = 1\n",
        "app.py": "x = 1\n",
    })
    for common in [b"../.env\x00", (str(root / ".env") + "\x00").encode()]:
        (root / "gd/commondir").write_bytes(common + b"/info/exclude\n")
        listed = Atlas(str(root)).glob_python_files("**/*.py")
        assert f"API_KEY={SECRET}/guessed.py" in listed, (common, listed)
        assert "API_KEY=wrong/missed.py" in listed

    # The repository the pointer names is honoured wherever it lies.
    (root / "gd/commondir").write_bytes(b"common\x00ignored\n")
    (root / "gd/common/info").mkdir(parents=True)
    (root / "gd/common/info/exclude").write_text("API_KEY=wrong/\n")
    listed = Atlas(str(root)).glob_python_files("**/*.py")
    assert "API_KEY=wrong/missed.py" not in listed
    assert "app.py" in listed


ROUTES = """from fastapi import APIRouter

router = APIRouter()


@router.get("/{name}")
def {name}():
    return "{name}"
"""


def pkg_and_hidden_project(make_project):
    """`pkg/` and `.hidden/` hold modules of the same names. The security filter allows `.hidden`: only the walk, which
    lists no hidden name and enters no link, keeps its code out of the index."""
    files = {}
    for module in "ab":
        files[f"pkg/{module}.py"] = ROUTES.format(name=f"real_{module}")
        files[f".hidden/{module}.py"] = ROUTES.format(name=f"hidden_{module}")
    root = make_project(files)
    # Dated well before any scan, so that a gated call finds the index fresh and goes on to its own reads.
    for path in root.rglob("*.py"):
        os.utime(path, (time.time() - 100, time.time() - 100))
    return root


@contextlib.contextmanager
def pkg_turns_into_a_link_at_the_first_parse(root, monkeypatch):
    """The walk has listed `pkg/`; the first parse swaps it for a link to `.hidden/`, so one of its two files is read
    before the swap and the other after. `pkg/` is put back at the end."""
    real_parse = ast.parse

    def parse(*args, **kwargs):
        if not (root / "pkg").is_symlink():
            os.rename(root / "pkg", root / ".pkg")
            os.symlink(".hidden", root / "pkg")
        return real_parse(*args, **kwargs)

    monkeypatch.setattr(ast, "parse", parse)
    try:
        yield
    finally:
        monkeypatch.setattr(ast, "parse", real_parse)
        if (root / "pkg").is_symlink():
            os.remove(root / "pkg")
            os.rename(root / ".pkg", root / "pkg")


def test_a_scan_reads_no_listed_file_through_a_directory_swapped_for_a_link(make_project, monkeypatch):
    root = pkg_and_hidden_project(make_project)
    atlas = Atlas(str(root))
    with pkg_turns_into_a_link_at_the_first_parse(root, monkeypatch):
        scan = atlas.scan()
    indexed = execute(root, "SELECT qualified_name FROM artifacts")
    assert not any("hidden" in name for (name,) in indexed), indexed
    # Passed over as unreadable, like any file the system would not let be read.
    [(path, error)] = [(os.path.relpath(f["path"], root.resolve()), f["error"]) for f in scan["failed_files"]]
    assert path in {"pkg/a.py", "pkg/b.py"}
    assert error.endswith("Failed to read file: Too many levels of symbolic links (os error 40)"), error
    # Recorded as unread, it is read again by the next gated query once `pkg/` is back.
    assert {"pkg.a.real_a", "pkg.b.real_b"} <= {a["qualified_name"] for a in atlas.search("real")}


@pytest.mark.parametrize("report", ["analyze_fastapi_router_topology", "analyze_fastapi_scaling"])
def test_the_fastapi_reports_reparse_no_listed_file_through_a_directory_swapped_for_a_link(
        make_project, monkeypatch, report):
    root = pkg_and_hidden_project(make_project)
    atlas = Atlas(str(root))
    atlas.scan()
    with pkg_turns_into_a_link_at_the_first_parse(root, monkeypatch):
        answer = str(getattr(atlas, report)())
    assert "real_" in answer
    assert "hidden" not in answer, answer


def test_the_hybrid_search_shows_no_snippet_read_through_a_directory_swapped_for_a_link(make_project, monkeypatch):
    """The gate's first scan indexes `pkg/`'s definitions and meets the swap; the snippets are read after it."""
    root = pkg_and_hidden_project(make_project)
    atlas = Atlas(str(root))
    with pkg_turns_into_a_link_at_the_first_parse(root, monkeypatch):
        hits = atlas.search_spans("real")
    assert not any("hidden" in hit["snippet"] for hit in hits), hits


@can_swap
def test_no_walk_reader_reads_through_a_directory_swapped_for_a_link_meanwhile(make_project, tmp_path):
    root = pkg_and_hidden_project(make_project)
    os.symlink(".hidden", root / "pkglink")
    atlas = Atlas(str(root))
    calls = [
        lambda: [name for (name,) in execute(root, "SELECT qualified_name FROM artifacts")] + [atlas.scan()],
        lambda: atlas.search_spans("return"),
        lambda: atlas.search("hidden"),
        atlas.analyze_fastapi_scaling,
        atlas.analyze_fastapi_router_topology,
    ]
    seen = []
    with swapping(root / "pkg", root / "pkglink", tmp_path / "stop"):
        for call in calls:
            deadline = time.monotonic() + 0.5
            while time.monotonic() < deadline:
                seen.append(answers(call))
    assert any("real_" in answer for answer in seen)
    assert not any("hidden" in answer for answer in seen), [a for a in seen if "hidden" in a][:3]
