import shutil
import subprocess
import sys
import threading

import pytest

import kolma_native
from conftest import run_child

ALL = ["__version__", "Atlas", "ArtifactKind", "version", "init_logging", "compute_file_hash", "Firewall"]


def test_public_names_in_order():
    assert kolma_native.__all__ == ALL
    assert kolma_native.__version__ == "0.1.3"
    for name in ALL:
        assert hasattr(kolma_native, name)


def test_reimport_gives_the_identical_module():
    first = kolma_native
    del sys.modules["kolma_native"]
    import kolma_native as again

    assert again is first
    import importlib

    assert importlib.import_module("kolma_native") is first


def test_version_function():
    assert kolma_native.version() == "0.1.3"
    assert kolma_native.version() == kolma_native.__version__
    with pytest.raises(TypeError):
        kolma_native.version(1)


def test_sub_interpreter_import_is_refused():
    # The host's private sub-interpreter module was renamed in 3.13, and from
    # 3.13 on it returns the failure instead of raising it. On 3.12 and later
    # the host itself refuses the import before our init runs, with its own text.
    code = """
    import kolma_native
    try:
        import _interpreters as interpreters
    except ImportError:
        import _xxsubinterpreters as interpreters
    interp = interpreters.create()
    try:
        failure = interpreters.run_string(interp, "import kolma_native")
    except Exception as e:
        print("refused:", type(e).__name__, e)
    else:
        print("refused:", failure.type.__name__ if failure else "imported")
    """
    out = run_child(code).stdout.decode()
    assert "refused:" in out and "ImportError" in out


def test_function_docstrings_carry_text_signatures():
    assert kolma_native.compute_file_hash.__text_signature__ == "(file_path)"
    assert kolma_native.init_logging.__text_signature__ == "(level=None)"
    assert kolma_native.version.__doc__ == "Get the version of the kolma_native module."
    assert kolma_native.compute_file_hash.__doc__.startswith("Compute the blake3 hash of a file.\n\nArgs:")
    assert kolma_native.compute_file_hash.__module__ == "kolma_native"


@pytest.mark.skipif(shutil.which("b3sum") is None, reason="b3sum not installed")
@pytest.mark.parametrize("content", [b"", b"x", bytes(range(256)) * 20000 + b"tail"], ids=["empty", "one-byte", "5MB"])
def test_compute_file_hash_matches_b3sum(tmp_path, content):
    path = tmp_path / "data.bin"
    path.write_bytes(content)
    expected = subprocess.run(["b3sum", "--no-names", str(path)], capture_output=True, text=True).stdout.strip()
    assert kolma_native.compute_file_hash(str(path)) == expected
    assert len(expected) == 64


def test_compute_file_hash_errors(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(OSError) as info:
        kolma_native.compute_file_hash("missing.txt")
    assert str(info.value) == "Failed to read missing.txt: No such file or directory (os error 2)"
    assert type(info.value) is OSError and info.value.errno is None and len(info.value.args) == 1

    with pytest.raises(OSError, match=r"^Failed to read .*: Is a directory \(os error 21\)$"):
        kolma_native.compute_file_hash(str(tmp_path))

    cases = [
        ((42,), {}, "argument 'file_path': 'int' object cannot be cast as 'str'"),
        ((), {}, "compute_file_hash() missing 1 required positional argument: 'file_path'"),
        (("a", "b"), {}, "compute_file_hash() takes 1 positional argument but 2 were given"),
        (("a",), {"file_path": "b"}, "compute_file_hash() got multiple values for argument 'file_path'"),
        ((), {"path": "x"}, "compute_file_hash() got an unexpected keyword argument 'path'"),
    ]
    for args, kwargs, text in cases:
        with pytest.raises(TypeError) as info:
            kolma_native.compute_file_hash(*args, **kwargs)
        assert str(info.value) == text


def test_artifact_kind_constants():
    kinds = kolma_native.ArtifactKind
    expected = {
        "FUNCTION": "function",
        "ASYNC_FUNCTION": "async_function",
        "CLASS": "class",
        "METHOD": "method",
        "ENDPOINT": "endpoint",
        "CONTRACT": "contract",
        "MODEL": "model",
        "CONSTANT": "constant",
    }
    for attr, text in expected.items():
        value = getattr(kinds, attr)
        assert type(value) is str and value == text
        assert getattr(kinds, attr) is value  # one object per attribute
    assert not hasattr(kinds, "TYPE_ALIAS")
    assert kinds.__module__ == "builtins" and kinds.__name__ == "ArtifactKind"
    assert kinds.__doc__ == "Artifact kind enumeration exposed to Python.\n\nRepresents the classification of a code artifact."


@pytest.mark.parametrize("cls_name", ["Atlas", "ArtifactKind", "Firewall"])
def test_classes_cannot_be_subclassed(cls_name):
    cls = getattr(kolma_native, cls_name)
    assert cls.__module__ == "builtins" and cls.__qualname__ == cls_name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})


def test_artifact_kind_cannot_be_instantiated():
    with pytest.raises(TypeError):
        kolma_native.ArtifactKind()
