"""One index used by several processes and threads at once: a writer waits for
another's lock instead of failing, and a thread waiting for a lock lets the
other threads of its process run meanwhile."""
import json
import sqlite3
import subprocess
import sys

import pytest

import kolma_native

from conftest import run_child

# Enough call rows (31 a file) for a scan to count them before it writes,
# which is where a writer that had not taken its lock up front failed at once;
# and enough text (an 8 kB docstring a file) for the scan's write to outgrow
# SQLite's page cache, so that it shuts readers out while it still runs.
FILES = 100


@pytest.fixture
def busy_project(make_project):
    doc = "doc " * 2000
    calls = "".join(f"    x.call{j}()\n" for j in range(30))
    return make_project({
        f"pkg{i // 25}/mod{i}.py": f'def f{i}(x):\n    """{doc}"""\n{calls}\n\nclass C{i}:\n    def g(self):\n'
                                  f"        return f{i}(1)\n"
        for i in range(FILES)
    })


# Each child is ready once imported, then all start together on one line of input.
RACER = """
import json, sys, kolma_native
root, call, rounds = sys.argv[1], sys.argv[2], int(sys.argv[3])
print("ready", flush=True)
sys.stdin.readline()
results = []
for _ in range(rounds):
    try:
        atlas = kolma_native.Atlas(root)
        if call == "scan":
            results.append(atlas.scan()["files_scanned"])
        else:
            results.append([hit["qualified_name"] for hit in atlas.search("f7", limit=1)])
    except Exception as e:
        results.append(f"{type(e).__name__}: {e}")
print(json.dumps(results), flush=True)
"""

# call -> (processes, rounds each, what every round returns)
RACES = {
    "scan": (4, 3, FILES),
    "search on a project with no index yet": (8, 1, ["pkg0.mod7.f7"]),
}


@pytest.mark.parametrize("race", RACES)
def test_processes_writing_one_index_wait_for_each_other(busy_project, race):
    processes, rounds, expected = RACES[race]
    call = race.split()[0]
    children = [subprocess.Popen([sys.executable, "-c", RACER, str(busy_project), call, str(rounds)],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                for _ in range(processes)]
    try:
        for child in children:
            assert child.stdout.readline() == "ready\n", child.stderr.read()
        for child in children:
            child.stdin.write("go\n")
            child.stdin.flush()
        results = []
        for child in children:
            out, err = child.communicate(timeout=120)
            assert child.returncode == 0, err
            results += json.loads(out)
    finally:
        for child in children:
            if child.poll() is None:
                child.kill()
                child.wait()
    assert results == [expected] * (processes * rounds)


# Two threads of one process, each with its own Atlas: one counts while the
# other holds a lock on the index and needs the interpreter lock to go on.
# Each child prints the seconds the lock holder took and the counting
# thread's failures.
WAITS_BESIDE_A_WRITER = {
    # The main thread scans three times; a 20 ms timer runs a Python handler in
    # it, which can hand the interpreter lock to the counting thread in the
    # middle of the scan's write.
    "a scan, with a timer handler": """
        import json, os, signal, threading, time
        import kolma_native
        root = os.environ["KOLMA_TEST_ROOT"]
        kolma_native.Atlas(root).scan()
        stop, failures, counts = threading.Event(), [], [0]
        def count():
            atlas = kolma_native.Atlas(root)
            while not stop.is_set():
                try:
                    atlas.count()
                    counts[0] += 1
                except Exception as e:
                    failures.append(str(e))
        signal.signal(signal.SIGALRM, lambda *_: None)
        signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
        counter = threading.Thread(target=count)
        counter.start()
        while counts[0] == 0:
            time.sleep(0.001)
        start = time.perf_counter()
        for _ in range(3):
            kolma_native.Atlas(root).scan()
        seconds = time.perf_counter() - start
        stop.set()
        counter.join()
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(json.dumps({"seconds": seconds, "failures": failures[:3], "counts": counts[0]}))
    """,
    # The main thread holds an exclusive lock through the host's own sqlite3
    # and sleeps; the counting thread meanwhile waits for that lock.
    "another connection's exclusive lock": """
        import json, os, sqlite3, threading, time
        import kolma_native
        root = os.environ["KOLMA_TEST_ROOT"]
        kolma_native.Atlas(root).scan()
        opened, locked, failures, counts = threading.Event(), threading.Event(), [], []
        def count():
            atlas = kolma_native.Atlas(root)
            opened.set()
            locked.wait()
            try:
                atlas.count()
                counts.append(1)
            except Exception as e:
                failures.append(str(e))
        counter = threading.Thread(target=count)
        counter.start()
        opened.wait()
        holder = sqlite3.connect(os.path.join(root, ".kolma", "atlas.sqlite"), isolation_level=None)
        holder.execute("BEGIN EXCLUSIVE")
        locked.set()
        start = time.perf_counter()
        time.sleep(0.1)
        holder.execute("COMMIT")
        seconds = time.perf_counter() - start
        counter.join()
        print(json.dumps({"seconds": seconds, "failures": failures, "counts": len(counts)}))
    """,
}


@pytest.mark.parametrize("case", WAITS_BESIDE_A_WRITER)
def test_a_thread_waiting_for_the_index_lets_the_lock_holder_run(busy_project, case):
    done = run_child(WAITS_BESIDE_A_WRITER[case], env_extra={"KOLMA_TEST_ROOT": str(busy_project)})
    assert done.returncode == 0, done.stderr.decode()
    report = json.loads(done.stdout)
    assert report["failures"] == []
    assert report["counts"] > 0
    # Alone, the holder's work takes a few tenths of a second at most; a wait
    # that kept the interpreter lock stalled it for the whole 5 s lock timeout.
    assert report["seconds"] < 4.0, report


# Calls that run several statements, each of which meets the lock: the whole
# call waits the lock-wait limit once, then fails with the lock error.
SEVERAL_STATEMENTS_CHILD = """
import json, sys, time
import kolma_native
atlas = kolma_native.Atlas(sys.argv[1])
print("ready", flush=True)
sys.stdin.readline()
calls = {"find_duplicates": atlas.find_duplicates, "get_dependents": lambda: atlas.get_dependents("pkg0/mod1.py")}
report = {}
for name, call in calls.items():
    start = time.monotonic()
    try:
        call()
        outcome = "answered"
    except RuntimeError as e:
        outcome = str(e)
    report[name] = [outcome, time.monotonic() - start]
print(json.dumps(report), flush=True)
"""


def test_a_call_waits_for_locks_once_however_many_statements_it_runs(busy_project):
    kolma_native.Atlas(str(busy_project)).scan()
    child = subprocess.Popen([sys.executable, "-c", SEVERAL_STATEMENTS_CHILD, str(busy_project)],
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    holder = sqlite3.connect(busy_project / ".kolma/atlas.sqlite", isolation_level=None)
    try:
        assert child.stdout.readline() == "ready\n"
        holder.execute("BEGIN EXCLUSIVE")
        child.stdin.write("go\n")
        child.stdin.flush()
        out, err = child.communicate(timeout=120)
    finally:
        holder.close()
        if child.poll() is None:
            child.kill()
            child.wait()
    assert child.returncode == 0, err
    for name, (outcome, seconds) in json.loads(out).items():
        assert outcome.endswith("database is locked"), (name, outcome)
        # Five seconds of waiting in all; a wait per statement took ten or more.
        assert 4.5 < seconds < 8.0, (name, seconds)


# A timer handler that uses the same Atlas runs while a call of that Atlas
# waits for another connection's lock. The nested call is refused at once and
# touches nothing: once the outer call returns, the idle Atlas holds no lock
# that would keep another connection from writing.
#
# Only the handler runs inside that wait are judged: once the call has begun
# and while the other connection still holds its lock, which the call cannot
# get past. A run before the call, or one after the lock was let go (the call
# may have returned by then, and a count there rightly answers), is ignored.
# The calls are bound beforehand: no Python frame, where a handler could run,
# lies between setting the flag and entering the call.
NESTED_FROM_A_HANDLER_CHILD = """
import functools, json, os, signal, sqlite3, sys, threading, time
import kolma_native
root, outer, handler_does = sys.argv[1], sys.argv[2], sys.argv[3]
atlas = kolma_native.Atlas(root)
atlas.scan()
db = os.path.join(root, ".kolma", "atlas.sqlite")
nested, begun, held = [], [False], [False]
def handler(*_):
    if not (begun[0] and held[0]):
        return
    if handler_does == "Ctrl-C":
        # One Ctrl-C: another tick would raise again wherever the main thread then is.
        signal.setitimer(signal.ITIMER_REAL, 0)
        raise KeyboardInterrupt
    try:
        nested.append(["answered", atlas.count()])
    except BaseException as e:
        nested.append([type(e).__name__, str(e)])
locked = threading.Event()
def hold():
    holder = sqlite3.connect(db, isolation_level=None)
    holder.execute("BEGIN EXCLUSIVE")
    held[0] = True
    locked.set()
    time.sleep(0.5)
    held[0] = False
    holder.execute("COMMIT")
    holder.close()
holding = threading.Thread(target=hold)
holding.start()
locked.wait()
signal.signal(signal.SIGALRM, handler)
signal.setitimer(signal.ITIMER_REAL, 0.02, 0.02)
calls = {"get_patterns": atlas.get_patterns, "search": functools.partial(atlas.search, "f1", limit=1)}
call = calls[outer]
start = time.monotonic()
try:
    begun[0] = True
    call()
    ended = "returned"
except KeyboardInterrupt:
    ended = "KeyboardInterrupt"
waited = time.monotonic() - start
signal.setitimer(signal.ITIMER_REAL, 0)
holding.join()
try:
    writer = sqlite3.connect(db, timeout=0, isolation_level=None)
    writer.execute("BEGIN EXCLUSIVE")
    writer.execute("ROLLBACK")
    lock_left = False
except sqlite3.OperationalError:
    lock_left = True
print(json.dumps({"nested": sorted({tuple(n) for n in nested}), "ended": ended, "waited": waited,
                  "lock_left": lock_left, "count": atlas.count()}))
"""

RECURSIVE_USE = ("RuntimeError", "Recursive use of an Atlas is not allowed: another call of the same Atlas is "
                                  "under way (this call came from a signal handler or other code that call ran)")


@pytest.mark.parametrize("outer, handler_does, nested, ended", [
    ("get_patterns", "count()", [list(RECURSIVE_USE)], "returned"),
    ("search", "count()", [["RuntimeError", "Already mutably borrowed"]], "returned"),
    # Ctrl-C still ends the wait, long before the lock-wait limit.
    ("get_patterns", "Ctrl-C", [], "KeyboardInterrupt"),
])
def test_a_call_from_a_signal_handler_during_a_lock_wait_is_refused_and_leaves_no_lock(
        busy_project, outer, handler_does, nested, ended):
    done = subprocess.run([sys.executable, "-c", NESTED_FROM_A_HANDLER_CHILD, str(busy_project), outer, handler_does],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    # Each case needs a handler run inside the wait: a refusal it met, or the Ctrl-C that ended the wait.
    assert (report["nested"], report["ended"]) == (nested, ended), report
    if ended == "KeyboardInterrupt":
        assert report["waited"] < 3.0, report
    assert report["lock_left"] is False
    assert report["count"] > 0
