"""The layouts projects have: a virtual environment, build output or node_modules inside the
project, with or without git. No walk goes into such a directory: every file below it is left
out, so judging its tens of thousands of entries one by one would only spend the walk's time."""
import json
import os
import shutil
import subprocess
import sys

import pytest

from kolma_native import Atlas

# The built-in directory names a walk can meet (hidden ones are passed over as hidden anyway),
# each given as a directory holding a Python file and a package below it.
PASSED_OVER = ["venv", "env", "virtualenv", "__pycache__", "pkg.egg-info", "dist", "build", "eggs",
               "node_modules", "kolma-3", "lib/python3.11/site-packages"]

# Every kind of walk, in one process: the scan, the span queries, the staleness gate (an edit it
# must find) and the gate's retry of files a scan could not read (a planted record listing files
# below each of those directories). Whatever the interpreter itself opens happens before the
# marker: the calls are made once on another project first.
WALKS_CHILD = """
import json, os, sqlite3, sys
import kolma_native
root, warm = sys.argv[1:3]

def walks(root):
    atlas = kolma_native.Atlas(root)
    report = atlas.scan()
    globbed = sorted(atlas.glob_python_files("*", limit=1000))
    grepped = sorted(hit["file_path"] for hit in atlas.grep_spans("return", limit=1000))
    spans = atlas.search_spans("shown", limit=10)
    with open(os.path.join(root, "app", "m1.py"), "w") as f:
        f.write("def edited():\\n    return 1\\n")
    st = os.stat(os.path.join(root, "app", "m1.py"))
    os.utime(os.path.join(root, "app", "m1.py"), ns=(st.st_atime_ns, st.st_mtime_ns + 10**9))
    found = [hit["qualified_name"] for hit in kolma_native.Atlas(root).search("edited", limit=10)]
    listed = [d + "/pkg/x.py" for d in json.loads(sys.argv[3])]
    with sqlite3.connect(os.path.join(root, ".kolma", "atlas.sqlite")) as db:
        db.execute("UPDATE metadata SET value = ? WHERE key = 'unread_files'", (json.dumps(listed),))
    db.close()
    retried = len(kolma_native.Atlas(root).search("edited", limit=10))
    return {"scanned": report["files_scanned"], "failed": report["failed_files"], "globbed": globbed,
            "grepped": grepped, "spans": len(spans), "found": found, "retried": retried}

walks(warm)
try:
    os.open("/kolma-walks-start-here", os.O_RDONLY)
except OSError:
    pass
print(json.dumps(walks(root)))
"""


def layout(root, git):
    """A project of three modules beside every built-in directory name, each holding Python files
    (a function named `shown` too, which no walk may meet), with or without a git work tree whose
    .gitignore names none of them."""
    for i in range(3):
        path = root / "app" / f"m{i}.py"
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(f"def f{i}():\n    return {i}\n")
    for name in PASSED_OVER:
        package = root / name / "pkg"
        package.mkdir(parents=True)
        (root / name / "setup.py").write_text("def shown():\n    return 0\n")
        (package / "mod.py").write_text("def shown():\n    return 0\n")
    if git:
        (root / ".gitignore").write_text("*.pyc\n.coverage\nhtmlcov/\n.DS_Store\n")
        subprocess.run(["git", "init", "-q", str(root)], check=True)
    return root


@pytest.mark.skipif(shutil.which("strace") is None, reason="needs strace to see what the walks open")
@pytest.mark.parametrize("git", [False, True], ids=["no git", "git work tree"])
def test_no_walk_enters_a_directory_with_a_built_in_name(tmp_path, git):
    if git and shutil.which("git") is None:
        pytest.skip("needs git")
    root = layout(tmp_path / "proj", git)
    warm = layout(tmp_path / "warm", git)
    trace = tmp_path / "opens.txt"
    done = subprocess.run(["strace", "-f", "-qq", "-e", "trace=openat,open", "-o", str(trace), sys.executable, "-c",
                           WALKS_CHILD, str(root), str(warm), json.dumps(PASSED_OVER)],
                          capture_output=True, timeout=300)
    assert done.returncode == 0, done.stderr.decode()
    walked = json.loads(done.stdout)
    modules = [f"app/m{i}.py" for i in range(3)]
    assert walked == {"scanned": 3, "failed": [], "globbed": modules, "grepped": modules, "spans": 0,
                      "found": ["app.m1.edited"], "retried": 1}

    lines = trace.read_text().splitlines()
    [start] = [i for i, line in enumerate(lines) if "/kolma-walks-start-here" in line]
    # A walk opens each directory by its name in the one above; the files it reads are opened
    # through the same directories, or by their whole path.
    names = {f'"{name.split("/")[-1]}"' for name in PASSED_OVER}
    entered = [line for line in lines[start:]
               if any(name in line for name in names) or any(f"{root}/{name}" in line for name in PASSED_OVER)]
    assert entered == []
