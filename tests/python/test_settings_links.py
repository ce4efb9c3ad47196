"""The settings files under `.kolma/` (config.toml, firewall.yaml, fastapi_scaling.yaml) are read only where the
security filter lets the engine read, and are judged by what was opened rather than by name: no link into the
project's own secrets, and no directory swapped for a link while a file is opened, puts a secret into an error
or a log line."""
import ctypes
import os
import subprocess
import sys
import textwrap

import pytest

from conftest import run_child
from kolma_native import Atlas

SECRET = "hunter2-from-dotenv"
# Valid TOML that would rename the index, and a single YAML string that the policy readers' errors would quote.
SECRET_FILE = f'DB_PASSWORD = "{SECRET}"\n[atlas]\ndb_filename = "leaked.sqlite"\n'
DENIED = "the path leads to a file denied by the security configuration"
SETTINGS = ("config.toml", "fastapi_scaling.yaml", "firewall.yaml")

CHILD = """
import os
import kolma_native as k
k.init_logging("debug")
root = {root!r}
a = k.Atlas(root)
print(os.path.basename(a.health()["db_path"]))
try:
    print(a.fastapi_scaling_policy()["version"])
except ValueError as e:
    print(e)
fw = k.Firewall(root)
print(fw.get_policy_info()["config_source"], fw.policy_mode)
"""


def settings_through_links(tmp_path, targets):
    """A project whose three settings files are links to `targets` (settings name -> (relative target, text))."""
    root = tmp_path / "proj"
    (root / ".kolma").mkdir(parents=True)
    (root / "app.py").write_text("x = 1\n")
    for name, (target, text) in targets.items():
        (root / target).parent.mkdir(parents=True, exist_ok=True)
        (root / target).write_text(text)
        os.symlink(os.path.join("..", target), root / ".kolma" / name)
    done = run_child(CHILD.format(root=str(root)), env_remove=("KOLMA_LOG",))
    assert done.returncode == 0, done.stderr.decode()
    return root, done.stdout.decode(), done.stderr.decode()


@pytest.mark.parametrize("target", [".env", "secrets/prod.pem", "deploy/db_password.txt", "keys/id_rsa_backup"])
def test_settings_linked_to_a_denied_file_are_refused_unread(tmp_path, target):
    root, out, err = settings_through_links(tmp_path, {name: (target, SECRET_FILE) for name in SETTINGS})
    assert out.splitlines() == [
        "atlas.sqlite",
        f"Invalid argument: Analysis config error in '{root}/.kolma/fastapi_scaling.yaml': {DENIED}",
        "production_defaults strict",
    ]
    assert f"No firewall policy found at {root}/.kolma/firewall.yaml" in err
    assert f"{DENIED}, using production defaults" in err
    assert SECRET not in out and SECRET not in err


def test_settings_linked_to_a_permitted_file_inside_the_project_are_followed(tmp_path):
    _, out, _ = settings_through_links(tmp_path, {
        "config.toml": ("conf/kolma.toml", '[atlas]\ndb_filename = "linked.sqlite"\n'),
        "fastapi_scaling.yaml": ("conf/scaling.yaml", "version: linked\n"),
        "firewall.yaml": ("conf/firewall.yaml", "mode: disabled\n"),
    })
    assert out.splitlines() == ["linked.sqlite", "linked", "file disabled"]


SWAPPER = """
import ctypes, os, sys
AT_FDCWD, RENAME_EXCHANGE = -100, 2
libc = ctypes.CDLL(None, use_errno=True)
kolma, other, stop = (os.fsencode(a) for a in sys.argv[1:4])
swaps = 0
print("ready", flush=True)
while not os.path.exists(stop):
    if libc.renameat2(AT_FDCWD, kolma, AT_FDCWD, other, RENAME_EXCHANGE) != 0:
        sys.exit(os.strerror(ctypes.get_errno()))
    swaps += 1
print(swaps, flush=True)
"""


@pytest.mark.skipif(not hasattr(ctypes.CDLL(None), "renameat2"), reason="the C library has no renameat2")
def test_a_directory_swapped_for_an_outside_link_never_leaks(tmp_path):
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    (outside / "fastapi_scaling.yaml").write_text(SECRET_FILE)
    root = tmp_path / "proj"
    (root / ".kolma").mkdir(parents=True)
    (root / ".kolma" / "fastapi_scaling.yaml").write_text("version: inside\n")
    os.symlink(outside, root / "swap")
    atlas = Atlas(str(root))
    stop = tmp_path / "stop"
    swapper = subprocess.Popen([sys.executable, "-c", textwrap.dedent(SWAPPER), str(root / ".kolma"),
                                str(root / "swap"), str(stop)], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        assert swapper.stdout.readline() == b"ready\n", swapper.stderr.read().decode()
        outcomes = set()
        for _ in range(3000):
            try:
                outcomes.add(atlas.fastapi_scaling_policy()["version"])
            except ValueError as e:
                outcomes.add(str(e).split("': ", 1)[1])
    finally:
        stop.touch()
        out, err = swapper.communicate(timeout=60)
    assert swapper.returncode == 0, err.decode()
    assert int(out) > 0
    assert not any(SECRET in outcome for outcome in outcomes), outcomes
    assert outcomes <= {"inside", "1.0", "the path leads outside the project through a symbolic link",
                        "No such file or directory (os error 2)"}, outcomes
