"""The package's imports, read from its source: no circle, and the commands
sit side by side on the batch package without reaching into each other."""

from __future__ import annotations

import ast
from pathlib import Path

import pytest

import brennolex

PACKAGE = Path(brennolex.__file__).parent


def _modules(root: Path) -> dict[str, Path]:
    out = {}
    for path in sorted(root.rglob("*.py")):
        parts = list(path.relative_to(root.parent).with_suffix("").parts)
        if parts[-1] == "__init__":
            parts.pop()
        out[".".join(parts)] = path
    return out


def _type_checking_only(tree: ast.AST) -> set[int]:
    """The nodes under ``if TYPE_CHECKING:``: never imported at run time."""
    skip: set[int] = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.If) and isinstance(node.test, ast.Name) and node.test.id == "TYPE_CHECKING":
            for child in node.body:
                skip.update(id(n) for n in ast.walk(child))
    return skip


def import_graph(root: Path = PACKAGE) -> dict[str, set[str]]:
    """Module -> the package's modules it imports, anywhere in its body
    (an import inside a function counts: it closes a circle all the same)."""
    modules = _modules(root)
    top = root.name
    graph: dict[str, set[str]] = {}
    for name, path in modules.items():
        tree = ast.parse(path.read_text(encoding="utf-8"), str(path))
        skip = _type_checking_only(tree)
        base = name.split(".") if path.name == "__init__.py" else name.split(".")[:-1]
        found: set[str] = set()
        for node in ast.walk(tree):
            if id(node) in skip:
                continue
            if isinstance(node, ast.Import):
                found.update(a.name for a in node.names)
            elif isinstance(node, ast.ImportFrom):
                if node.level:
                    target = ".".join(base[:len(base) - node.level + 1] + ([node.module] if node.module else []))
                else:
                    target = node.module or ""
                for alias in node.names:
                    sub = f"{target}.{alias.name}"
                    found.add(sub if sub in modules else target)
        graph[name] = {m for m in found if m in modules and m != name and m.split(".")[0] == top}
    return graph


def circles(graph: dict[str, set[str]]) -> list[list[str]]:
    """The strongly connected groups of more than one module (Tarjan), each sorted."""
    index: dict[str, int] = {}
    low: dict[str, int] = {}
    stack: list[str] = []
    on_stack: set[str] = set()
    out: list[list[str]] = []

    def visit(v: str) -> None:
        index[v] = low[v] = len(index)
        stack.append(v)
        on_stack.add(v)
        for w in sorted(graph[v]):
            if w not in index:
                visit(w)
                low[v] = min(low[v], low[w])
            elif w in on_stack:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            group = []
            while True:
                w = stack.pop()
                on_stack.discard(w)
                group.append(w)
                if w == v:
                    break
            if len(group) > 1:
                out.append(sorted(group))

    for v in sorted(graph):
        if v not in index:
            visit(v)
    return out


def test_the_finder_sees_a_circle_through_a_late_import(tmp_path):
    pkg = tmp_path / "pkg"
    (pkg / "sub").mkdir(parents=True)
    (pkg / "__init__.py").write_text("")
    (pkg / "a.py").write_text("from .sub import b\n")
    (pkg / "sub" / "__init__.py").write_text("TYPE_CHECKING = False\nif TYPE_CHECKING:\n    from .. import c\n")
    (pkg / "sub" / "b.py").write_text("def f():\n    from ..c import g\n")
    (pkg / "c.py").write_text("import pkg.a\n")
    graph = import_graph(pkg)
    assert graph["pkg.sub"] == set()                   # a type-only import is no import
    assert circles(graph) == [["pkg.a", "pkg.c", "pkg.sub.b"]]


def test_no_import_circle():
    assert circles(import_graph()) == []


@pytest.mark.parametrize("layer, forbidden", [
    ("brennolex.batch", ("brennolex.check", "brennolex.convert", "brennolex.dataset", "brennolex.export",
                         "brennolex.cli")),
    ("brennolex.export", ("brennolex.batch", "brennolex.check", "brennolex.convert", "brennolex.dataset",
                          "brennolex.cli")),
    ("brennolex.check", ("brennolex.convert", "brennolex.dataset", "brennolex.cli")),
    ("brennolex.convert", ("brennolex.check", "brennolex.dataset", "brennolex.cli")),
    ("brennolex.dataset", ("brennolex.convert", "brennolex.cli")),
])
def test_layers_import_only_downwards(layer, forbidden):
    graph = import_graph()
    wrong = sorted((m, d) for m, deps in graph.items() if m == layer or m.startswith(layer + ".")
                   for d in deps if any(d == f or d.startswith(f + ".") for f in forbidden))
    assert wrong == []


def test_the_dataset_uses_only_the_public_face_of_check():
    # It runs the check's rules on the scene it loaded (check_scene, RULES), and nothing of check's inside.
    graph = import_graph()
    inside = sorted((m, d) for m, deps in graph.items() if m.startswith("brennolex.dataset")
                    for d in deps if d.startswith("brennolex.check."))
    assert inside == []
