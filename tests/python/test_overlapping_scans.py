"""Scans that overlap land in the order they read the project: an older reading
never replaces a newer one, whichever scan gets the write lock first."""
import json
import os
import signal
import sqlite3
import subprocess
import sys
import time

import pytest

import kolma_native

from conftest import write_tree

SCANNER = """
import json, sys, kolma_native
kolma_native.init_logging("info")
atlas = kolma_native.Atlas(sys.argv[1])
print("ready", flush=True)
sys.stdin.readline()
print(json.dumps(atlas.scan()), flush=True)
"""

VERSION = "def ver_{n}():\n    return {n}\n"


def start_scanner(root):
    child = subprocess.Popen([sys.executable, "-c", SCANNER, str(root)], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert child.stdout.readline() == "ready\n", child.stderr.read()
    return child


def go(child):
    child.stdin.write("go\n")
    child.stdin.flush()


def indexed_versions(root):
    with sqlite3.connect(f"file:{root}/.kolma/atlas.sqlite?mode=ro", uri=True) as conn:
        rows = conn.execute("SELECT qualified_name FROM artifacts WHERE file_path = 'ver.py'").fetchall()
    return sorted(name for (name,) in rows)


# Which of the two waiting scans is held back (stopped) while the other takes
# the write lock and commits.
COMMITS_FIRST = {"the later reading commits first": "older", "the earlier reading commits first": "newer"}


@pytest.mark.parametrize("order", COMMITS_FIRST)
def test_an_older_reading_never_lands_over_a_newer_one(tmp_path, order):
    # While another connection holds the write lock, scan A reads ver_1 and
    # waits; the file becomes ver_2; scan B reads it and waits too. Then one
    # of them is stopped, the lock let go, and the other commits before the
    # stopped one goes on. Either way the index ends with ver_2.
    root = write_tree(tmp_path / "proj", {"ver.py": VERSION.format(n=1), "other.py": "X = 1\n"})
    kolma_native.Atlas(str(root)).scan()
    scans = {"older": start_scanner(root), "newer": start_scanner(root)}
    held_back = scans[COMMITS_FIRST[order]]
    first = scans["newer" if held_back is scans["older"] else "older"]
    holder = sqlite3.connect(root / ".kolma/atlas.sqlite", isolation_level=None)
    outputs = {}
    try:
        holder.execute("BEGIN IMMEDIATE")
        go(scans["older"])
        time.sleep(1.0)  # walked, parsed, waiting for the lock
        (root / "ver.py").write_text(VERSION.format(n=2))
        go(scans["newer"])
        time.sleep(1.0)
        os.kill(held_back.pid, signal.SIGSTOP)
        holder.execute("ROLLBACK")
        outputs[first] = first.communicate(timeout=60)
        os.kill(held_back.pid, signal.SIGCONT)
        outputs[held_back] = held_back.communicate(timeout=60)
    finally:
        holder.close()
        for child in scans.values():
            if child.poll() is None:
                os.kill(child.pid, signal.SIGCONT)
                child.kill()
                child.wait()
    for child in scans.values():
        assert child.returncode == 0, outputs[child][1]
    assert indexed_versions(root) == ["ver.ver_2"]
    # Each reports what it found; the older one, when it comes second, says
    # it left the newer index in place.
    results = {name: json.loads(outputs[child][0]) for name, child in scans.items()}
    assert results["older"]["files_scanned"] == results["newer"]["files_scanned"] == 2
    superseded = "A scan that read the project later has already written the index"
    assert (superseded in outputs[scans["older"]][1]) == (order == "the later reading commits first")
    assert superseded not in outputs[scans["newer"]][1]
