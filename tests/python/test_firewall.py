"""The Firewall class: policy loading and fallback, reports, import checks,
file analysis and the package-name typosquat check."""
import re
import threading
from collections.abc import Sequence

import pytest

import kolma_native
from conftest import run_child
from kolma_native import Firewall

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def firewall_with(tmp_path, policy_text, name="proj"):
    root = tmp_path / name
    (root / ".kolma").mkdir(parents=True)
    (root / ".kolma" / "firewall.yaml").write_text(policy_text)
    return Firewall(str(root)), root


@pytest.fixture
def production():
    return Firewall("/does/not/exist")


# ---- construction and policy loading ----


def test_missing_policy_gives_the_production_defaults(production):
    assert production.policy_mode == "strict"
    info = production.get_policy_info()
    assert info == {
        "version": "2.0",
        "mode": "Strict",
        "allowed_packages_count": 120,
        "blocked_patterns_count": 27,
        "internal_prefixes_count": 3,
        "typo_detection_enabled": True,
        "atlas_enabled": True,
        "config_source": "production_defaults",
        "config_path": "",
    }
    assert list(info) == [
        "version", "mode", "allowed_packages_count", "blocked_patterns_count", "internal_prefixes_count",
        "typo_detection_enabled", "atlas_enabled", "config_source", "config_path",
    ]


BOMB = "a: &a [x, x, x, x, x, x, x, x, x, x]\n" + "".join(
    f"{n}: &{n} [{', '.join(['*' + p] * 10)}]\n" for p, n in zip("abcdefghij", "bcdefghijk")
) + "allowed_packages: *k\n"


@pytest.mark.parametrize(
    "policy_text",
    [
        "",  # reads as all defaults, which fail validation in strict mode
        "# nothing but a comment\n",
        "mode: Strict\n",
        "mode: strict\n---\nmode: strict\n",
        "allowed_packages: [requests, '  ']\n",
        "mode: [unclosed\n",
        b"allowed_packages: [caf\xe9]\n",
        BOMB,
    ],
    ids=["empty", "comments", "bad-variant", "two-documents", "blank-entry", "syntax", "not-utf8", "alias-bomb"],
)
def test_unusable_policy_files_fall_back_to_the_production_defaults(tmp_path, policy_text):
    root = tmp_path / "proj"
    (root / ".kolma").mkdir(parents=True)
    target = root / ".kolma" / "firewall.yaml"
    target.write_bytes(policy_text if isinstance(policy_text, bytes) else policy_text.encode())
    fw = Firewall(str(root))
    info = fw.get_policy_info()
    assert (info["version"], info["mode"], info["allowed_packages_count"]) == ("2.0", "Strict", 120)
    # The defaults are in force, so the report says so even though a file exists.
    assert (info["config_source"], info["config_path"]) == ("production_defaults", "")
    assert fw.check_import("pickle")["status"] == "blocked"


def test_a_policy_directory_in_place_of_the_file_falls_back(tmp_path):
    (tmp_path / ".kolma" / "firewall.yaml").mkdir(parents=True)
    assert Firewall(str(tmp_path)).list_rules()["config_source"] == "production_defaults"


def test_a_valid_policy_file_is_in_force(tmp_path):
    fw, root = firewall_with(
        tmp_path,
        """
version: "7"
mode: audit_only
allowed_packages: ["requests>=2.0", "flask"]
blocked_patterns:
  - {pattern: requests.sessions, reason: "no sessions", severity: High}
  - {pattern: flask.ext, reason: legacy, is_prefix_match: true}
internal_prefixes: [myapp.]
typo_detection: {enabled: false}
atlas: {enabled: false}
""",
    )
    assert fw.policy_mode == "audit_only"
    assert fw.get_allowed_packages() == ["requests>=2.0", "flask"]
    patterns = [
        {"pattern": "requests.sessions", "reason": "no sessions", "severity": "High"},
        {"pattern": "flask.ext", "reason": "legacy", "severity": "Medium"},
    ]
    assert fw.get_blocked_patterns() == patterns
    assert [list(d) for d in fw.get_blocked_patterns()] == [["pattern", "reason", "severity"]] * 2
    rules = fw.list_rules()
    assert rules == {
        "allowed_packages": ["requests>=2.0", "flask"],
        "blocked_patterns": patterns,
        "internal_prefixes": ["myapp."],
        "policy_mode": "audit_only",
        "typo_detection_enabled": False,
        "atlas_enabled": False,
        "version": "7",
        "config_source": "file",
        "config_path": f"{root}/.kolma/firewall.yaml",
    }
    assert list(rules) == [
        "allowed_packages", "blocked_patterns", "internal_prefixes", "policy_mode", "typo_detection_enabled",
        "atlas_enabled", "version", "config_source", "config_path",
    ]
    assert fw.get_policy_info()["mode"] == "AuditOnly"
    # The policy decides: the allowed spec is reduced to its name, typos are off.
    assert fw.check_import("requests.api")["allowed"] is True
    assert fw.check_import("requests.sessions")["status"] == "blocked"
    assert fw.check_import("flask.ext.sqlalchemy")["status"] == "blocked"
    assert fw.check_import("reqeusts")["status"] == "unknown"
    # The policy in force stays in force, and is reported, after the file goes.
    (root / ".kolma" / "firewall.yaml").unlink()
    assert fw.get_policy_info()["config_source"] == "file"
    assert fw.check_import("reqeusts")["status"] == "unknown"


@pytest.mark.parametrize(
    "root, expected_path",
    [(".", "./.kolma/firewall.yaml"), ("", ".kolma/firewall.yaml"), ("sub/", "sub/.kolma/firewall.yaml")],
)
def test_config_path_joins_the_root_as_given(tmp_path, monkeypatch, root, expected_path):
    monkeypatch.chdir(tmp_path)
    (tmp_path / (root or ".") / ".kolma").mkdir(parents=True)
    (tmp_path / expected_path).write_text("mode: disabled\n")
    fw = Firewall(root)
    assert fw.policy_mode == "disabled"
    assert fw.list_rules()["config_path"] == expected_path


def test_repr_and_mode_names(tmp_path):
    fw, root = firewall_with(tmp_path, "mode: audit_only\n")
    assert repr(fw) == f"Firewall(project_root='{root}', mode='audit_only')"
    assert str(fw) == repr(fw)
    assert repr(Firewall("/srv/it's")) == "Firewall(project_root='/srv/it's', mode='strict')"


def test_log_events(tmp_path):
    (tmp_path / ".kolma").mkdir()
    (tmp_path / ".kolma" / "firewall.yaml").write_text("mode: Strict\n")
    (tmp_path / "m.py").write_text("import pickle\n")
    code = f"""
import kolma_native
kolma_native.init_logging("debug")
kolma_native.Firewall("/does/not/exist")
fw = kolma_native.Firewall({str(tmp_path)!r})
fw.check_import("os.system")
fw.analyze_file({str(tmp_path / "m.py")!r})
"""
    proc = run_child(code, env_remove=("KOLMA_LOG",))
    assert proc.returncode == 0, proc.stderr.decode()
    lines = [re.match(r"\S+ +(\w+) (.*)$", ANSI.sub("", l)).groups() for l in proc.stderr.decode().splitlines()]
    events = [event for _, event in lines]
    policy = f"{tmp_path}/.kolma/firewall.yaml"
    assert events == [
        "kolma_native::firewall: No firewall policy found at /does/not/exist/.kolma/firewall.yaml: Policy error in "
        "'/does/not/exist/.kolma/firewall.yaml': No such file or directory (os error 2), using production defaults",
        'kolma_native::firewall: Firewall initialized project="/does/not/exist"',
        f"kolma_native::firewall: No firewall policy found at {policy}: YAML parse error: mode: unknown variant "
        "`Strict`, expected one of `strict`, `audit_only`, `disabled` at line 1 column 7, using production defaults",
        f'kolma_native::firewall: Firewall initialized project="{tmp_path}"',
        "kolma_native::firewall: Import checked import=os.system allowed=false",
        f'kolma_native::firewall: File analyzed file="{tmp_path / "m.py"}" violations=1',
    ]
    assert [level for level, _ in lines] == ["WARN", "INFO", "WARN", "INFO", "DEBUG", "INFO"]


# ---- the class itself ----


def test_class_shape(production):
    assert Firewall.__module__ == "builtins"
    assert Firewall.__qualname__ == "Firewall"
    assert Firewall.__text_signature__ == "(project_root)"
    assert Firewall.__doc__.startswith("Firewall - Python interface to the Kolma Dependency Firewall.")
    assert Firewall.check_import.__text_signature__ == "($self, import_path)"
    assert Firewall.check_import.__doc__.startswith("Check if a single import is allowed.")
    assert Firewall.get_policy_info.__doc__ == "Get policy information for debugging"
    assert Firewall.policy_mode.__doc__.startswith("Get the current policy mode.")
    with pytest.raises(AttributeError):
        production.policy_mode = "disabled"
    with pytest.raises(AttributeError):
        production.other = 1
    with pytest.raises(TypeError):
        type("Sub", (Firewall,), {})


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: Firewall(), "Firewall.__new__() missing 1 required positional argument: 'project_root'"),
        (lambda: Firewall(5), "argument 'project_root': 'int' object cannot be cast as 'str'"),
        (lambda: Firewall(project_root="/x", other=1), "Firewall.__new__() got an unexpected keyword argument 'other'"),
        (lambda: Firewall("/x").check_import(None), "argument 'import_path': 'NoneType' object cannot be cast as 'str'"),
        (lambda: Firewall("/x").check_import(), "Firewall.check_import() missing 1 required positional argument: 'import_path'"),
        (lambda: Firewall("/x").analyze_file(b"f.py"), "argument 'file_path': 'bytes' object cannot be cast as 'str'"),
        (lambda: Firewall("/x").check_typosquat("a", "b"), "Firewall.check_typosquat() takes 1 positional argument but 2 were given"),
    ],
)
def test_argument_errors(call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_keyword_arguments(production):
    assert Firewall(project_root="/does/not/exist").policy_mode == "strict"
    assert production.check_import(import_path="os")["allowed"] is True
    assert production.check_imports(imports=["os"])[0]["allowed"] is True
    assert production.check_typosquat(package_name="numpi")["is_typosquat"] is True


def test_use_from_another_thread_is_refused(production):
    caught = []

    def worker():
        try:
            production.check_import("os")
        except BaseException as e:  # the internal-failure exception is no Exception
            caught.append(e)

    t = threading.Thread(target=worker)
    t.start()
    t.join()
    assert len(caught) == 1 and not isinstance(caught[0], Exception)
    assert str(caught[0]) == "kolma_native::firewall::PyFirewall is unsendable, but sent to another thread"


# ---- import checks ----


@pytest.mark.parametrize(
    "path, allowed, status, reason, suggestion",
    [
        ("os", True, "allowed", "Import is allowed", ""),
        ("os.path", True, "allowed", "Import is allowed", ""),
        ("collections.abc", True, "allowed", "Import is allowed", ""),
        ("cryptography", True, "allowed", "Import is allowed", ""),
        ("os.system", False, "blocked",
         "Package 'os.system' blocked by pattern 'os.system': Shell injection vulnerability, command execution", ""),
        ("pickle.loads", False, "blocked",
         "Package 'pickle.loads' blocked by pattern 'pickle': Arbitrary code execution via deserialization - CVE-prone", ""),
        ("reqeusts", False, "typosquat", "Possible typosquat of 'requests' (distance: 0)", "requests"),
        ("Flask", False, "typosquat", "Possible typosquat of 'flask' (distance: 1)", "flask"),
        ("tensorflow", False, "unknown", "Unknown package - not in allowed list", ""),
        ("app.models", False, "unknown", "Unknown package - not in allowed list", ""),
        ("", False, "unknown", "Unknown package - not in allowed list", ""),
        (".models", False, "unknown", "Unknown package - not in allowed list", ""),
    ],
)
def test_check_import(production, path, allowed, status, reason, suggestion):
    result = production.check_import(path)
    assert result == {"allowed": allowed, "status": status, "reason": reason, "suggestion": suggestion}
    assert list(result) == ["allowed", "status", "reason", "suggestion"]


def test_check_imports(production):
    paths = ["os", "os.system", "reqeusts", "app.models", "os"]
    results = production.check_imports(paths)
    assert results == [
        {"import": "os", "allowed": True, "status": "allowed", "reason": "Import is allowed"},
        {"import": "os.system", "allowed": False, "status": "blocked",
         "reason": "Package 'os.system' blocked by pattern 'os.system': Shell injection vulnerability, command execution"},
        {"import": "reqeusts", "allowed": False, "status": "typosquat", "reason": "Possible typosquat of 'requests'"},
        {"import": "app.models", "allowed": False, "status": "unknown", "reason": "Unknown package"},
        {"import": "os", "allowed": True, "status": "allowed", "reason": "Import is allowed"},
    ]
    assert all(list(r) == ["import", "allowed", "status", "reason"] for r in results)
    assert results[0] is not results[4]
    assert production.check_imports([]) == []
    assert production.check_imports(()) == []
    assert [r["import"] for r in production.check_imports(("b", "a"))] == ["b", "a"]

    class Paths(Sequence):
        def __getitem__(self, i):
            return ["os", "pickle"][i]

        def __len__(self):
            raise RuntimeError("length is only a hint")

    assert [r["status"] for r in production.check_imports(Paths())] == ["allowed", "blocked"]


@pytest.mark.parametrize(
    "value, message",
    [
        ("os", "argument 'imports': a str cannot be extracted into a list of str"),
        (3, "argument 'imports': 'int' object cannot be cast as 'Sequence'"),
        ({"os"}, "argument 'imports': 'set' object cannot be cast as 'Sequence'"),
        ((p for p in ["os"]), "argument 'imports': 'generator' object cannot be cast as 'Sequence'"),
        (["os", 3], "argument 'imports': 'int' object cannot be cast as 'str'"),
    ],
)
def test_check_imports_refuses_what_is_not_a_sequence_of_str(value, message):
    with pytest.raises(TypeError) as err:
        Firewall("/does/not/exist").check_imports(value)
    assert str(err.value) == message


# ---- file analysis ----


def test_analyze_file(production, tmp_path):
    source = tmp_path / "service.py"
    source.write_text(
        "import os, sys as system, json\n"
        "from os.path import (join,\n"
        "    exists)\n"
        "import pickle\n"
        "def handler():\n"
        "    import reqeusts  # late import\n"
        "from . import views\n"
        '"""\n'
        "from falsk import payload\n"
        '"""\n'
        "import requests\r\n"
    )
    report = production.analyze_file(str(source))
    assert list(report) == ["file_path", "imports_found", "violations", "passed"]
    assert report["file_path"] == str(source)
    assert report["imports_found"] == 9
    assert report["passed"] is False
    assert report["violations"] == [
        {"import": "pickle", "line": 4, "status": "blocked",
         "reason": "Package 'pickle' blocked by pattern 'pickle': Arbitrary code execution via deserialization - CVE-prone"},
        {"import": "reqeusts  # late import", "line": 6, "status": "unknown",
         "reason": "Unknown package - not in allowed list"},
        {"import": ".", "line": 7, "status": "unknown", "reason": "Unknown package - not in allowed list"},
        {"import": "falsk", "line": 9, "status": "typosquat", "reason": "Possible typosquat of 'flask' (distance: 0)",
         "suggestion": "flask"},
    ]


def test_analyze_file_passes_clean_and_empty_files(production, tmp_path):
    for text in ["", "x = 1\n", "import os\nfrom typing import Any\n"]:
        f = tmp_path / "clean.py"
        f.write_text(text)
        report = production.analyze_file(str(f))
        assert report["violations"] == [] and report["passed"] is True
    long_line = tmp_path / "long.py"
    long_line.write_text("import " + "q" * (1 << 20) + "\n")
    assert production.analyze_file(str(long_line))["violations"][0]["status"] == "unknown"


def test_analyze_file_read_failures(production, tmp_path):
    bad = tmp_path / "bad.py"
    bad.write_bytes(b"import caf\xe9\n")
    (tmp_path / "real.py").write_text("import pickle\n")
    cases = [
        # A NUL must not cut the path short and read a different file.
        (str(tmp_path / "real.py") + "\0.txt", "path contains a NUL byte"),
        (str(tmp_path / "missing.py"), "No such file or directory (os error 2)"),
        (str(tmp_path), "Is a directory (os error 21)"),
        (str(bad), "stream did not contain valid UTF-8"),
    ]
    for path, error in cases:
        with pytest.raises(RuntimeError) as err:
            production.analyze_file(path)
        assert str(err.value) == "Failed to parse file: Cannot read file: " + error


# ---- package-name typosquat check ----


@pytest.mark.parametrize(
    "name, expected",
    [
        ("request", (True, "requests", 0.875)),
        ("requestss", (True, "requests", 1 - 1 / 9)),
        ("numpi", (True, "numpy", 0.8)),
        ("boto", (True, "boto3", 0.8)),
        (" requests", (True, "requests", 1 - 1 / 9)),
        ("reqüests", (True, "requests", 1 - 1 / 9)),
        ("reqeusts", (False, "", 0.0)),
        ("Requests", (False, "", 0.0)),
        ("FLASK", (False, "", 0.0)),
        (".requests", (False, "", 0.0)),
        ("", (False, "", 0.0)),
        ("starlet", (False, "", 0.0)),
        ("uvicron", (False, "", 0.0)),
    ],
)
def test_check_typosquat(tmp_path, name, expected):
    # The answer does not depend on the policy, not even on one without typo detection.
    no_typos, _ = firewall_with(tmp_path, "mode: disabled\ntypo_detection: {enabled: false}\n")
    for fw in (Firewall("/does/not/exist"), no_typos):
        result = fw.check_typosquat(name)
        assert list(result) == ["is_typosquat", "intended_package", "similarity"]
        assert (result["is_typosquat"], result["intended_package"]) == expected[:2]
        assert result["similarity"] == pytest.approx(expected[2], abs=1e-12)
        assert type(result["similarity"]) is float
