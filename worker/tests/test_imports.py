"""No import circle among the worker's own modules.

A circle works only while every module in it reaches the other's names
late (inside a function, or after the other finished its top); moving one
import line turns it into a half-initialised module at start-up. The graph
is read from the source with `ast`, imports inside functions included,
because those are the circles that hide.

A child module importing a name of its package is not an edge to the
package's other children: Python has initialised the package before the
child runs, so only the modules an import names are its targets.
"""

import ast
from pathlib import Path

import pytest

WORKER = Path(__file__).resolve().parents[1]


def module_files(root, top=None):
    """{dotted name: (file, whether it is a package)} of the packages under `root`."""
    found = {}
    folders = [root / top] if top else [p for p in root.iterdir() if (p / "__init__.py").is_file()]
    for folder in folders:
        for path in folder.rglob("*.py"):
            parts = list(path.relative_to(root).with_suffix("").parts)
            package = parts[-1] == "__init__"
            if package:
                parts.pop()
            found[".".join(parts)] = (path, package)
    return found


def worker_modules():
    """The worker's own modules: the package, the tiny-model generator and the stand-in libraries."""
    modules = {}
    modules.update(module_files(WORKER, "tunewick"))
    modules.update(module_files(WORKER, "tinymodels"))
    modules.update(module_files(WORKER / "standins"))
    return modules


def _base(name, package, node):
    """The absolute module a `from` statement names, resolving its leading dots."""
    if not node.level:
        return node.module
    anchor = name.split(".") if package else name.split(".")[:-1]
    anchor = anchor[:len(anchor) - (node.level - 1)]
    return ".".join(anchor + ([node.module] if node.module else []))


def _known(dotted, modules):
    """The longest prefix of `dotted` that is one of the modules, or None."""
    parts = dotted.split(".")
    while parts:
        candidate = ".".join(parts)
        if candidate in modules:
            return candidate
        parts.pop()
    return None


def imports_of(name, path, package, modules):
    """The worker modules that module `name` imports anywhere in its file."""
    targets = set()
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"), str(path))):
        if isinstance(node, ast.Import):
            found = [_known(alias.name, modules) for alias in node.names]
        elif isinstance(node, ast.ImportFrom):
            base = _base(name, package, node)
            # `from package import child` names the child module, not the package
            found = [_known(f"{base}.{alias.name}", modules) if f"{base}.{alias.name}" in modules
                     else _known(base, modules) for alias in node.names]
        else:
            continue
        targets.update(target for target in found if target and target != name)
    return targets


def import_graph(modules):
    return {name: imports_of(name, path, package, modules) for name, (path, package) in modules.items()}


def circles(graph):
    """Every strongly connected group of more than one module, each as one closed path through it."""
    index, low, stack, on_stack, groups = {}, {}, [], set(), []

    def visit(start):
        # iterative Tarjan: the worker's import chains are deeper than is safe to recurse on
        work = [(start, iter(sorted(graph[start])))]
        index[start] = low[start] = len(index)
        stack.append(start)
        on_stack.add(start)
        while work:
            node, children = work[-1]
            child = next(children, None)
            if child is not None:
                if child not in index:
                    index[child] = low[child] = len(index)
                    stack.append(child)
                    on_stack.add(child)
                    work.append((child, iter(sorted(graph[child]))))
                elif child in on_stack:
                    low[node] = min(low[node], index[child])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                group = []
                while True:
                    member = stack.pop()
                    on_stack.discard(member)
                    group.append(member)
                    if member == node:
                        break
                if len(group) > 1:
                    groups.append(sorted(group))

    for name in sorted(graph):
        if name not in index:
            visit(name)
    return [_closed_path(graph, group) for group in groups]


def _closed_path(graph, group):
    """A shortest path from the group's first module back to itself, inside the group."""
    members = set(group)
    start = group[0]
    previous = {}
    frontier = [start]
    while frontier:
        following = []
        for node in frontier:
            for child in sorted(graph[node] & members):
                if child == start:
                    path = [node]
                    while path[-1] != start:
                        path.append(previous[path[-1]])
                    return path[::-1] + [start]
                if child not in previous:
                    previous[child] = node
                    following.append(child)
        frontier = following
    raise AssertionError(f"{group} is not strongly connected")


def test_the_worker_has_no_import_circle():
    found = circles(import_graph(worker_modules()))
    assert not found, "import circles: " + "; ".join(" -> ".join(path) for path in found)


@pytest.fixture
def package(tmp_path):
    """A throwaway package `pkg` written from {relative file: source}."""
    def write(files):
        for relative, source in files.items():
            path = tmp_path / "pkg" / relative
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(source, encoding="utf-8")
        return module_files(tmp_path, "pkg")
    return write


@pytest.mark.parametrize("files, expected", [
    ({"__init__.py": "", "a.py": "def f():\n    from .b import g\n", "b.py": "from . import a\n"},
     [["pkg.a", "pkg.b", "pkg.a"]]),
    ({"__init__.py": "", "a.py": "import pkg.b\n", "b.py": "from pkg.c import x\n", "c.py": "from .a import y\n"},
     [["pkg.a", "pkg.b", "pkg.c", "pkg.a"]]),
    ({"__init__.py": "", "sub/__init__.py": "from .. import a\n", "a.py": "from .sub import thing\n"},
     [["pkg.a", "pkg.sub", "pkg.a"]]),
    # a package importing its children, which import one another one way, is no circle
    ({"__init__.py": "from . import a, b\n", "a.py": "from . import b\n", "b.py": "import os\n"}, []),
    ({"__init__.py": "from .a import f\n", "a.py": "from pkg import b\n", "b.py": "def f():\n    import json\n"},
     []),
], ids=["inside-a-function", "three-modules", "parent-relative", "one-way", "child-named-through-package"])
def test_circles_are_found_through_every_kind_of_import(package, files, expected):
    assert circles(import_graph(package(files))) == expected
