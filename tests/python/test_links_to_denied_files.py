"""A link never leads the index to a file the security filter hides.

A cloned repository can commit links with innocent names (`env_settings.py -> .env`) that lead to the user's own,
git-ignored secrets once the user creates them. Wherever a link is followed, the file is used only when both the
name as listed and the place it really leads pass the filter."""
import json
import os

import pytest

from conftest import can_swap, swapping
from kolma_native import Atlas

SECRET = "hunter2"
DENIED = "' is denied by security configuration (recoverable: false)"

ROUTES = """
from fastapi import APIRouter
router = APIRouter()

@router.get("/{secret}")
def {secret}_route():
    return {{}}
""".format(secret=SECRET)


def linked_project(make_project, with_env=True):
    """A project that commits links into its secrets, next to one permitted link."""
    root = make_project({
        "app.py": "def handler():\n    return 1\n",
        "secrets/prod.py": f"DB_PASSWORD = '{SECRET}'\n" + ROUTES,
        "id_rsa": f"{SECRET}_KEY = 1\n",
    })
    if with_env:
        (root / ".env").write_text(f"API_KEY = '{SECRET}'\n")
    os.symlink(".env", root / "env_settings.py")
    os.symlink(root / ".env", root / "abs_env.py")
    os.symlink("id_rsa", root / "key.py")
    os.symlink("secrets/prod.py", root / "prod_alias.py")
    (root / "conf").mkdir()
    os.symlink("../secrets", root / "conf" / "s")
    os.symlink("app.py", root / "alias.py")  # permitted: keeps working
    return root


LINKS = ["env_settings.py", "abs_env.py", "key.py", "prod_alias.py"]


def test_links_to_denied_files_are_not_indexed_grepped_listed_or_read(make_project):
    root = linked_project(make_project)
    atlas = Atlas(str(root))
    report = atlas.scan()
    assert report["files_scanned"] == 2 and report["failed_files"] == []
    assert sorted(atlas.glob_python_files("*", limit=100)) == ["alias.py", "app.py"]
    assert atlas.grep_spans(SECRET, limit=100) == []
    assert [h["file_path"] for h in atlas.grep_spans("return 1", limit=100)] in (["alias.py", "app.py"],
                                                                                 ["app.py", "alias.py"])
    assert atlas.search("API_KEY") == [] and atlas.search("DB_PASSWORD") == []
    assert {a["file_path"] for a in atlas.search("handler", limit=10)} == {"alias.py", "app.py"}
    assert all(SECRET not in json.dumps(h) for h in atlas.search_spans(SECRET, limit=20))
    topology = json.dumps(atlas.analyze_fastapi_router_topology())
    scaling = json.dumps(atlas.analyze_fastapi_scaling())
    assert SECRET not in topology and SECRET not in scaling

    for requested in LINKS + ["conf/s/prod.py", str(root / "env_settings.py"), str(root / "conf/s/prod.py")]:
        with pytest.raises(RuntimeError) as info:
            atlas.read_span(requested, 1, 1)
        text = str(info.value)
        expected = requested if requested.startswith("/") else f"{root}/{requested}"
        assert text == f"Database error: Atlas unavailable: Access to '{expected}{DENIED}", text
    assert atlas.read_span("alias.py", 1, 1) == "def handler():\n"


def test_a_link_to_a_secret_the_user_adds_later_never_reaches_the_index(make_project):
    root = linked_project(make_project, with_env=False)
    atlas = Atlas(str(root))
    report = atlas.scan()
    # Dangling, it is judged where it would lead: not listed, so not even a failed file.
    assert report["files_scanned"] == 2 and report["failed_files"] == []
    (root / ".env").write_text(f"API_KEY = '{SECRET}'\n")
    # The gated search walks again: the new secret changes nothing it counts.
    assert atlas.search("API_KEY") == [] and atlas.search("handler") != []
    assert atlas.grep_spans(SECRET) == []
    with pytest.raises(RuntimeError, match="is denied by security configuration"):
        atlas.read_span("env_settings.py", 1, 1)


def test_ignore_files_that_lead_to_a_secret_are_not_read(make_project):
    root = make_project({"app.py": "x = 1\n", "lib.py": "y = 2\n", "conf/rules": "lib.py\n"})
    # Read as rules, the secret's lines would decide what the walk skips: an oracle on its text.
    (root / ".env").write_text("app.py\n")
    os.symlink(".env", root / ".kolmaignore")
    os.symlink("conf/rules", root / ".ignore")  # permitted: followed
    assert Atlas(str(root)).glob_python_files("*", limit=10) == ["app.py"]


@can_swap
def test_a_file_swapped_for_a_link_between_walk_and_read_is_judged_where_it_leads(make_project, tmp_path):
    root = make_project({"mod.py": "x = 1\n", ".env": f"API_KEY = '{SECRET}'\n"})
    os.symlink(".env", root / "other")
    atlas = Atlas(str(root))
    seen = set()
    with swapping(root / "mod.py", root / "other", tmp_path / "stop"):
        for _ in range(300):
            seen.update(h["file_path"] for h in atlas.grep_spans(SECRET))
            seen.update(f["error"] for f in atlas.scan()["failed_files"])
            try:
                seen.add(atlas.read_span("mod.py", 1, 1))
            except (RuntimeError, OSError) as e:
                seen.add(str(e))
            seen.update(a["qualified_name"] for a in atlas.search("API_KEY"))
    assert not any(SECRET in text or "API_KEY" in text for text in seen), seen
