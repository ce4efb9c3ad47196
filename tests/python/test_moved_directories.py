"""What is judged is what is read, also while another process moves directories.

A shared checkout can change under a running call: another user, a sync tool, a build beside it. A directory moved
or swapped for a link between two steps of one call must change nothing about which file is judged and read."""
import os

from conftest import can_swap, swapping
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
