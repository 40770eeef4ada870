"""A file's part of the reports, made once where the file is checked.

They are kept in the result cache and spliced into later reports as they
stand; a part of another layout is never spliced.
"""

from __future__ import annotations

TYPE_CHECKING = False
if TYPE_CHECKING:
    from ..results import FileResult

__all__ = ["LAYOUT", "stored_piece"]

# The number of the layout of a file's report parts. Raise it with any
# change to what ``findings_json_text`` or ``findings_lines_text`` write.
LAYOUT = 2


def stored_piece(result: FileResult, k: int) -> str | None:
    """Part ``k`` (1: JSON, 2: text) of the result's report parts when they
    are of this layout, else None."""
    rendered = result.rendered
    if rendered is not None and rendered[0] == LAYOUT:
        return rendered[k]
    return None
