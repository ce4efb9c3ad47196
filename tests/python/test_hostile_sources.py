"""Hostile source files end as failed files of a scan, never as a crash."""
import os

from kolma_native import Atlas


def test_hostile_files_fail_alone(make_project):
    root = make_project({
        "ok.py": "def fine():\n    pass\n",
        "deep.py": "x = " + "(" * 5000 + "1" + ")" * 5000 + "\n",
        "nul.py": b"x = 1\x00\n",
        "latin1.py": b"name = 'caf\xe9'\n",
        "surrogate.py": b"\xed\xa0\x80 = 1\n",
        "lambda_chain.py": "f = " + "lambda: " * 3000 + "0\n",
        "big.py": "".join(f"def f{i}(a, b=1, *c, **d):\n    return g{i}(a)\n" for i in range(20000)),
    })
    atlas = Atlas(str(root))
    report = atlas.scan()
    failed = {os.path.basename(f["path"]): f["error"] for f in report["failed_files"]}
    assert set(failed) >= {"nul.py", "latin1.py", "surrogate.py", "deep.py"}
    assert "ok.py" not in failed and "big.py" not in failed
    assert failed["latin1.py"].endswith("latin1.py': Failed to read file: stream did not contain valid UTF-8")
    assert failed["nul.py"].endswith("at line 0: SyntaxError: source code string cannot contain null bytes")
    assert report["files_scanned"] == 7
    assert atlas.search("fine")[0]["qualified_name"] == "ok.fine"
    assert len(atlas.search("f1999", limit=5)) >= 1
