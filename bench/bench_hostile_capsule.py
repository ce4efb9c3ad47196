"""The FastAPI truth capsule on hostile project shapes, against a scan of the same project.

Two shapes, each at a small and a large size:
  - wide calls: one endpoint calling N distinct names (the capsule lists the distinct callees of
    each function and walks them);
  - planted models: N pydantic models in files of 1,000, and the endpoint's committed index row
    listing all N names as its response models (the capsule de-duplicates and resolves each).
For each: a scan of the project into a fresh index (the baseline), the first capsule on a new
engine (reads the tables into memory, then builds) and a repeated capsule, each as a ratio to the
scan (target: at most about 1), and the time from Ctrl-C to the end of a first capsule (target
< 0.5 s; "ended first" when the call was over before the signal).

    PYTHONPATH=build/<dir> python3 bench/bench_hostile_capsule.py [small,large]
"""
import json
import os
import shutil
import sqlite3
import sys
import tempfile
import time

import kolma_native
from bench_support import interrupt_latency

SIZES = {"wide calls": (5_000, 70_000), "planted models": (15_000, 150_000)}
GATE_OFF = "[atlas]\nauto_scan_on_first_search = false\n"
HEAD = "from fastapi import FastAPI\nfrom pydantic import BaseModel\n\napp = FastAPI()\n\n"
CALL = "functools.partial(a.fastapi_truth_capsule, method='POST', path='/wide')"


def write(root, rel, text):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


def wide_calls(root, n):
    # Short hexadecimal names keep the file under the scan's size limit at the large size.
    calls = "".join(f"    c{i:x}()\n" for i in range(n))
    write(root, "app/main.py", HEAD + "@app.post('/wide')\ndef wide():\n" + calls)


def planted_models(root, n):
    write(root, "app/main.py", HEAD + "@app.post('/wide')\ndef wide():\n    return {}\n")
    for start in range(0, n, 1000):
        classes = "".join(f"class M{i}(BaseModel):\n    x: int\n\n" for i in range(start, min(n, start + 1000)))
        write(root, f"app/models/m{start // 1000}.py", "from pydantic import BaseModel\n\n" + classes)


def plant_model_names(root, n):
    with sqlite3.connect(os.path.join(root, ".kolma", "atlas.sqlite")) as db:
        db.execute("UPDATE artifacts SET response_models = ? WHERE kind = 'endpoint'",
                   (json.dumps([f"M{i}" for i in range(n)]),))


def timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def measure(title, n, build, plant=None):
    workdir = tempfile.mkdtemp(prefix="hostile-capsule-")
    try:
        root = os.path.join(workdir, "project")
        build(root, n)
        write(root, ".kolma/config.toml", GATE_OFF)
        scan_s, scan = timed(kolma_native.Atlas(root).scan)
        if plant:
            plant(root, n)
        first_s, capsule = timed(lambda: kolma_native.Atlas(root).fastapi_truth_capsule(method="POST", path="/wide"))
        atlas = kolma_native.Atlas(root)
        atlas.fastapi_truth_capsule(method="POST", path="/wide")
        again_s, _ = timed(lambda: atlas.fastapi_truth_capsule(method="POST", path="/wide"))
        items = sum(len(group) for group in capsule["groups"].values())
        latency = interrupt_latency(root, "a = k.Atlas(root)", CALL, delay=first_s / 2)
        print(f"{title}, N = {n}: scan {scan_s:.3f} s ({scan['artifacts_found']} artifacts); capsule "
              f"({items} items, {len(capsule['unresolved'])} unresolved) first {first_s:.3f} s "
              f"(ratio {first_s / scan_s:.2f}), repeated {again_s:.3f} s (ratio {again_s / scan_s:.2f}); "
              f"Ctrl-C {'ended first' if latency is None else f'{latency:.3f} s'} "
              f"(signal {first_s / 2:.3f} s into the call)", flush=True)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)


def main():
    which = sys.argv[1].split(",") if len(sys.argv) > 1 else ["small", "large"]
    for size in which:
        index = 0 if size == "small" else 1
        measure("wide calls", SIZES["wide calls"][index], wide_calls)
        measure("planted models", SIZES["planted models"][index], planted_models, plant_model_names)


if __name__ == "__main__":
    main()
