"""Walking a loaded scene's node tree (no dependencies, cheap to import)."""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Any, Iterator


def walk_nodes(root: Any) -> Iterator[Any]:
    """``root`` and every node below it, depth first in file order."""
    stack = [root]
    while stack:
        node = stack.pop()
        yield node
        stack.extend(reversed(node.children))


def mesh_nodes(root: Any) -> Iterator[Any]:
    """Every node with a mesh under ``root`` (itself included), depth first in file order."""
    return (node for node in walk_nodes(root) if node.mesh is not None)
