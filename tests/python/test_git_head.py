"""What the index records of git HEAD. After a commit, exactly one gated query rescans, and
the row it writes carries the new commit and the branch, however long the rescan parses or
git takes to answer; Ctrl-C during either ends the query at once and writes nothing."""
import json
import shutil
import subprocess
import sys

import pytest

from conftest import fake_git, running

# Runs the real git, as it is, after 3 s ("slow"), or never ("hangs": it waits on the FIFO
# fake_git holds), as the file KOLMA_TEST_GIT_MODE names says; logs its pid each run.
PASSING_GIT = """#!/bin/sh
echo $$ >>"$KOLMA_TEST_GIT_RUNS"
case "$(cat "$KOLMA_TEST_GIT_MODE" 2>/dev/null)" in
  slow) sleep 3 ;;
  hangs) read -r _ <"$KOLMA_TEST_GIT_HOLD" ;;
esac
exec "$KOLMA_TEST_REAL_GIT" "$@"
"""

CHILD = """
import ast, json, os, sqlite3, subprocess, sys, time
import kolma_native as k
root = os.environ["KOLMA_TEST_ROOT"]
slowing, interrupted = sys.argv[1], sys.argv[2] == "ctrl-c"

def git(*args):
    return subprocess.run([os.environ["KOLMA_TEST_REAL_GIT"], "-C", root, "-c", "user.name=t", "-c", "user.email=t@t",
                           *args], check=True, capture_output=True, text=True).stdout.strip()

def rows():
    with sqlite3.connect(f"file:{root}/.kolma/atlas.sqlite?mode=ro", uri=True) as db:
        return [list(r) for r in db.execute("SELECT git_commit, git_branch FROM scan_runs ORDER BY id")]

def runs():
    with open(os.environ["KOLMA_TEST_GIT_RUNS"]) as log:
        return len(log.readlines())

def query():
    before, start = runs(), time.monotonic()
    try:
        names = [r["qualified_name"] for r in a.search("fine")]
    except KeyboardInterrupt:
        names = "KeyboardInterrupt"
    return {"found": names, "git runs": runs() - before, "seconds": round(time.monotonic() - start, 1)}

a = k.Atlas(root)
a.scan()
git("commit", "-q", "--allow-empty", "-m", "next")
parse = ast.parse
if slowing == "rescan":
    # Each file's parse takes 2 s: the rescan takes longer than git's deadline.
    def slow_parse(*args, **kwargs):
        time.sleep(2)
        return parse(*args, **kwargs)
    ast.parse = slow_parse
elif slowing != "nothing":
    with open(os.environ["KOLMA_TEST_GIT_MODE"], "w") as f:
        f.write(slowing)
if interrupted:
    # From another process: the call holds the interpreter lock while it waits for git.
    subprocess.Popen(["sh", "-c", f"sleep 1; kill -INT {os.getpid()}"])
report = {"queries": [query()], "head": [git("rev-parse", "HEAD"), git("rev-parse", "--abbrev-ref", "HEAD")]}
report["rows after the first"] = rows()[1:]
if interrupted:
    # Back to a git and a parse that answer at once: the commit is still new to the index.
    ast.parse = parse
    if slowing in ("slow", "hangs"):
        os.remove(os.environ["KOLMA_TEST_GIT_MODE"])
    report["queries"].append(query())
report["queries"].append(query())
report["rows"] = rows()[1:]
print(json.dumps(report))
"""


@pytest.fixture
def committed(make_project, tmp_path):
    """A git work tree with a commit, and the environment of a child that runs git through PASSING_GIT."""
    real_git = shutil.which("git")
    if real_git is None:
        pytest.skip("git is not installed")
    root = make_project({f"m{i}.py": f"def fine{i}():\n    return {i}\n" for i in range(3)})
    for args in (["init", "-q", "-b", "trunk"], ["add", "."], ["commit", "-q", "-m", "first"]):
        subprocess.run([real_git, "-C", str(root), "-c", "user.name=t", "-c", "user.email=t@t", *args], check=True)
    runs = tmp_path / "runs"
    runs.touch()
    with fake_git(tmp_path, PASSING_GIT) as env:
        yield root, runs, {**env, "KOLMA_TEST_ROOT": str(root), "KOLMA_TEST_REAL_GIT": real_git,
                           "KOLMA_TEST_GIT_RUNS": str(runs), "KOLMA_TEST_GIT_MODE": str(tmp_path / "mode")}


def run(env, slowing, ctrl_c):
    done = subprocess.run([sys.executable, "-c", CHILD, slowing, ctrl_c], capture_output=True, timeout=120, env=env)
    assert done.returncode == 0, done.stderr.decode()
    return json.loads(done.stdout)


FOUND = ["m0.fine0", "m1.fine1", "m2.fine2"]


# git's 5 s is the most a call waits for git, never a bound on the call: a
# rescan that parses for 6 s still records the HEAD its gate read.
@pytest.mark.parametrize("slowing", ["nothing", "rescan", "slow"])
def test_after_a_commit_one_gated_query_rescans_and_records_the_head(committed, slowing):
    root, runs, env = committed
    report = run(env, slowing, "no")
    first, second = report["queries"]
    assert sorted(first["found"]) == FOUND
    # One rescan, by the first query; its row carries the commit and the branch.
    assert report["rows"] == [report["head"]]
    # One wait for git a query, 3 s for the slow one, not two.
    for query in (first, second):
        assert query["git runs"] == 1, report


@pytest.mark.parametrize("slowing", ["rescan", "slow", "hangs"])
def test_ctrl_c_while_the_rescan_parses_or_git_is_awaited_writes_nothing(committed, slowing):
    root, runs, env = committed
    report = run(env, slowing, "ctrl-c")
    interrupted, again, after = report["queries"]
    assert interrupted["found"] == "KeyboardInterrupt" and interrupted["seconds"] < 3, report
    assert report["rows after the first"] == []
    # The commit is still new to the next query, which rescans once and records it.
    assert sorted(again["found"]) == FOUND
    assert report["rows"] == [report["head"]]
    assert after["git runs"] == 1
    assert not [pid for pid in runs.read_text().split() if running(pid)]
