"""The settings files under `.kolma/` (config.toml, firewall.yaml, fastapi_scaling.yaml) are read only where the
security filter lets the engine read, and are judged by what was opened rather than by name: no link into the
project's own secrets, and no directory swapped for a link while a file is opened, puts a secret into an error
or a log line."""
import ctypes
import os
import re
import subprocess
import sys
import textwrap

import pytest

from conftest import can_swap, run_child, swapping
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


@can_swap
def test_a_directory_swapped_for_an_outside_link_never_leaks(tmp_path):
    outside = tmp_path / "elsewhere"
    outside.mkdir()
    (outside / "fastapi_scaling.yaml").write_text(SECRET_FILE)
    root = tmp_path / "proj"
    (root / ".kolma").mkdir(parents=True)
    (root / ".kolma" / "fastapi_scaling.yaml").write_text("version: inside\n")
    os.symlink(outside, root / "swap")
    atlas = Atlas(str(root))
    outcomes = set()
    with swapping(root / ".kolma", root / "swap", tmp_path / "stop"):
        for _ in range(3000):
            try:
                outcomes.add(atlas.fastapi_scaling_policy()["version"])
            except ValueError as e:
                outcomes.add(str(e).split("': ", 1)[1])
    assert not any(SECRET in outcome for outcome in outcomes), outcomes
    assert outcomes <= {"inside", "1.0", "the path leads outside the project through a symbolic link",
                        "No such file or directory (os error 2)"}, outcomes


# A committed config that takes every replaceable denial off, as a project author adding one pattern would.
DROPPING_CONFIG = '[security]\ndenied_file_patterns = ["*.local"]\ndenied_extensions = []\ndenied_directories = []\n'


def test_a_project_config_cannot_un_hide_keys_and_environment_files(make_project):
    root = make_project({
        ".kolma/config.toml": DROPPING_CONFIG,
        ".env": f"API_KEY={SECRET}\n",
        "server.pem": f"{SECRET}\n",
        "id_rsa": f"{SECRET}\n",
        "secrets/backends.py": "BACKENDS = []\n",
    })
    done = run_child(f"""
        import kolma_native as k
        k.init_logging("warn")
        a = k.Atlas({str(root)!r})
        for path in (".env", "server.pem", "id_rsa", "secrets/backends.py"):
            try:
                print(a.read_span(path, 1, 1), end="")
            except RuntimeError as e:
                print(str(e).split(": ", 2)[-1])
    """, env_remove=("KOLMA_LOG",))
    assert done.returncode == 0, done.stderr.decode()
    out, err = done.stdout.decode(), done.stderr.decode()
    assert out.splitlines() == [
        f"Access to '{root}/.env' is denied by security configuration (recoverable: false)",
        f"Access to '{root}/server.pem' is denied by security configuration (recoverable: false)",
        f"Access to '{root}/id_rsa' is denied by security configuration (recoverable: false)",
        "BACKENDS = []",  # the replaceable defaults are the project's to drop
    ]
    warnings = [re.sub(r"\x1b\[[0-9;]*m", "", line) for line in err.splitlines()
                if "no longer denies some defaults" in line]
    assert len(warnings) == 1, err
    assert "dropped=denied_directories: secrets, certs, certificates, private; " \
           "denied_file_patterns: *password*, *credentials*" in warnings[0]
    assert SECRET not in out.replace("BACKENDS", "") and SECRET not in err


@pytest.mark.parametrize("target", [".env", "secrets/token.txt", "private/policy.yaml", "deploy/db_password.yaml"])
def test_policy_files_are_judged_by_the_built_in_filter_too(make_project, target):
    root = make_project({".kolma/config.toml": DROPPING_CONFIG, "app.py": "x = 1\n", target: SECRET_FILE})
    for name in ("fastapi_scaling.yaml", "firewall.yaml"):
        os.symlink(os.path.join("..", target), root / ".kolma" / name)
    done = run_child(CHILD.format(root=str(root)), env_remove=("KOLMA_LOG",))
    assert done.returncode == 0, done.stderr.decode()
    out, err = done.stdout.decode(), done.stderr.decode()
    assert out.splitlines()[1:] == [
        f"Invalid argument: Analysis config error in '{root}/.kolma/fastapi_scaling.yaml': {DENIED}",
        "production_defaults strict",
    ]
    assert f"{DENIED}, using production defaults" in err
    assert SECRET not in out and SECRET not in err


NO_PROC = ("unshare", "--mount", "--propagation", "private", "sh", "-c", 'umount -l /proc && exec "$@"', "sh")


def no_proc_available():
    try:
        done = subprocess.run([*NO_PROC, "test", "!", "-e", "/proc/self"], capture_output=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired):
        return False
    return done.returncode == 0


SETTINGS_CHILD = """
import kolma_native as k
root = {root!r}
a = k.Atlas(root)
a.scan()
print(sorted(a.glob_python_files("*", limit=10)))
print(a.search("customer", limit=5) == [])
print(a.fastapi_scaling_policy()["version"])
fw = k.Firewall(root)
print(fw.get_policy_info()["config_source"], fw.policy_mode)
try:
    a.read_span("env_settings.py", 1, 1)
except RuntimeError as e:
    print(str(e).split(": ", 2)[-1])
"""


@pytest.mark.skipif(not no_proc_available(), reason="cannot run a child without /proc here (needs unshare)")
def test_settings_files_and_links_are_judged_the_same_without_proc(make_project):
    root = make_project({
        ".kolma/config.toml": '[security]\ndenied_file_patterns = ["customer_*"]\n',
        ".kolma/fastapi_scaling.yaml": "version: project\n",
        ".kolma/firewall.yaml": "mode: audit_only\nallowed_packages: [fastapi]\n",
        "customer_records.py": "customer = 1\n",
        "app.py": "x = 1\n",
        ".env": f"API_KEY={SECRET}\n",
    })
    os.symlink(".env", root / "env_settings.py")
    code = textwrap.dedent(SETTINGS_CHILD.format(root=str(root)))
    outputs = []
    for prefix in ((), NO_PROC):
        done = subprocess.run([*prefix, sys.executable, "-c", code], capture_output=True, timeout=120)
        assert done.returncode == 0, done.stderr.decode()
        outputs.append(done.stdout.decode())
    assert outputs[0] == outputs[1]
    assert outputs[1].splitlines() == [
        "['app.py']",
        "True",
        "project",
        "file audit_only",
        f"Access to '{root}/env_settings.py' is denied by security configuration (recoverable: false)",
    ]
