"""Equality, repr and copies for the small data classes of the check.

They are plain classes with ``__slots__`` and an explicit ``__init__``, not
dataclasses: importing ``dataclasses`` (and ``inspect`` behind it) costs a
run whose every file comes from the result cache more time than it spends on
its files. A class lists its fields in ``_fields``, in constructor order.
"""

from __future__ import annotations

__all__ = ["Record", "FrozenRecord"]


class Record:
    """Field-wise ``==`` (same class only), no hash, a ``Name(field=value, ...)`` repr."""

    __slots__ = ()
    _fields: tuple[str, ...] = ()

    def _values(self) -> tuple:
        return tuple(getattr(self, name) for name in self._fields)

    def __eq__(self, other: object) -> bool:
        if other.__class__ is not self.__class__:
            return NotImplemented
        return self._values() == other._values()  # type: ignore[attr-defined]

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        inner = ", ".join(f"{name}={getattr(self, name)!r}" for name in self._fields)
        return f"{type(self).__name__}({inner})"

    def copy_with(self, **changes) -> "Record":
        """A copy with ``changes`` applied through the constructor."""
        unknown = set(changes) - set(self._fields)
        if unknown:
            raise TypeError(f"{type(self).__name__} has no field {sorted(unknown)[0]!r}")
        values = {name: getattr(self, name) for name in self._fields}
        values.update(changes)
        return type(self)(**values)


class FrozenRecord(Record):
    """A :class:`Record` whose fields cannot be assigned after ``__init__``
    (which sets them with ``object.__setattr__``); hashable when its values are."""

    __slots__ = ()

    def __setattr__(self, name: str, value) -> None:
        raise AttributeError(f"cannot assign to field {name!r} of a {type(self).__name__}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"cannot delete field {name!r} of a {type(self).__name__}")

    def __hash__(self) -> int:  # type: ignore[override]
        return hash(self._values())

    def __setstate__(self, state) -> None:
        # pickle and copy restore the slots through setattr, which is closed
        slots = state[1] if isinstance(state, tuple) else state
        for name, value in (slots or {}).items():
            object.__setattr__(self, name, value)
