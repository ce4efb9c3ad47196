"""The import-graph answers on a real-sized tree: a copy of the interpreter's
standard library, scanned, checked against an import graph built here from
`ast` over the same files. Takes some tens of seconds."""
import ast
import os
import shutil
import sysconfig
import warnings
from collections import deque

import pytest

import kolma_native

# Some library files hold string escapes that parsing warns about.
pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

DEPTH = 10


def copy_python_files(source, dest):
    def ignore(directory, names):
        return [n for n in names if n in ("site-packages", "__pycache__")
                or (not n.endswith(".py") and not os.path.isdir(os.path.join(directory, n)))]

    shutil.copytree(source, dest, ignore=ignore, symlinks=True)


def module_of(rel):
    while rel.endswith(".py"):
        rel = rel[:-3]
    return rel.replace("/", ".").replace("\\", ".")


def imported_module(importer, node):
    """The dotted module an ImportFrom names, a relative one taken from the importer's module."""
    module = node.module or ""
    if node.level == 0:
        return module
    pieces = importer.split(".")
    keep = len(pieces) - node.level if node.level <= len(pieces) else 0
    if keep == 0:
        return module
    return ".".join(pieces[:keep]) + ("." + module if module else "")


def import_graph(root, walked, parsed):
    """source file -> set of target files: the top-level imports of each parsed file, led
    to the walked file of the imported module (the last one walked wins a shared module
    name), else to a path made from the dotted name."""
    modules = {}
    for rel in walked:
        modules[module_of(rel)] = rel

    def target(dotted, fallback=None):
        if dotted in modules:
            return modules[dotted]
        if fallback is not None and fallback in modules:
            return modules[fallback]
        return dotted.replace(".", "/") + ".py"

    graph = {}
    for rel in parsed:
        with open(os.path.join(root, rel), "rb") as f:
            # A leading byte-order mark is dropped, as when Python runs the file;
            # what the host warns about in the library's own code is not ours to show.
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", SyntaxWarning)
                tree = ast.parse(f.read().decode("utf-8-sig"))
        importer = module_of(rel)
        targets = set()
        for node in tree.body:
            if isinstance(node, ast.Import):
                targets.update(target(alias.name) for alias in node.names if alias.name)
            elif isinstance(node, ast.ImportFrom):
                base = imported_module(importer, node)
                names = [a.name for a in node.names if a.name and a.name != "*"]
                if not names:
                    targets.add(target(base))
                for name in names:
                    targets.add(target(f"{base}.{name}" if base else name, base))
        if targets:
            graph[rel] = targets
    return graph


def reverse(graph):
    out = {}
    for source, targets in graph.items():
        for t in targets:
            out.setdefault(t, set()).add(source)
    return out


def distances(graph, start):
    """Breadth-first distances from start within DEPTH steps, start itself left out."""
    seen = {start: 0}
    queue = deque([start])
    while queue:
        node = queue.popleft()
        if seen[node] == DEPTH:
            continue
        for nxt in graph.get(node, ()):
            if nxt not in seen:
                seen[nxt] = seen[node] + 1
                queue.append(nxt)
    del seen[start]
    return seen


def check_walk(answer, graph, start):
    expected = distances(graph, start)
    assert len(answer) == len(set(answer)), start
    assert set(answer) == set(expected), start
    levels = [expected[f] for f in answer]
    assert levels == sorted(levels), start


def test_import_graph_of_the_standard_library_matches_ast(tmp_path_factory):
    root = tmp_path_factory.mktemp("stdlib") / "project"
    copy_python_files(sysconfig.get_paths()["stdlib"], root)
    atlas = kolma_native.Atlas(str(root))
    report = atlas.scan()
    assert report["files_parsed"] > 1000
    failed = {os.path.relpath(f["path"], os.path.realpath(root)) for f in report["failed_files"]}
    # The walk order decides which file a module name shared by two files leads to.
    walked = atlas.glob_python_files("*", 10**9)
    forward = import_graph(str(root), walked, [f for f in walked if f not in failed])
    backward = reverse(forward)

    for node in set(forward) | set(backward):
        check_walk(atlas.get_dependencies(node), forward, node)
        check_walk(atlas.get_dependents(node), backward, node)

    cycles = atlas.detect_cycles()
    assert cycles, "the standard library has import cycles"
    for cycle in cycles:
        assert len(cycle) == len(set(cycle))
        for here, there in zip(cycle, cycle[1:] + cycle[:1]):
            assert there in forward.get(here, ()), cycle
    # No cycle twice, not even as a rotation.
    canonical = {tuple(c[c.index(min(c)):] + c[:c.index(min(c))]) for c in cycles}
    assert len(canonical) == len(cycles)
