"""argparse laid out for the ``brennolex`` command line.

Loaded only when a command line needs argparse: a plain check does not
(:func:`brennolex.cli._plain_check_arguments`)."""

from __future__ import annotations

import argparse


class HelpFormatter(argparse.HelpFormatter):
    """argparse's help formatter, sized to the terminal only when it writes
    help or usage. argparse also makes one for every argument it adds, and
    the terminal's width comes from shutil, which a check writing to stdout
    has no other use for."""

    def __init__(self, prog: str, indent_increment: int = 2, max_help_position: int = 24,
                 width: int | None = None) -> None:
        self._sizes = (indent_increment, max_help_position, width)
        super().__init__(prog, indent_increment, max_help_position, width=80 if width is None else width)

    def format_help(self) -> str:
        indent_increment, max_help_position, width = self._sizes
        if width is None:
            sized = argparse.HelpFormatter(self._prog, indent_increment, max_help_position)
            self._width, self._max_help_position = sized._width, sized._max_help_position
        return super().format_help()


class ArgumentParser(argparse.ArgumentParser):
    """An ArgumentParser whose help (and its subcommands' help) is laid out
    by :class:`HelpFormatter`."""

    def __init__(self, *args, formatter_class=HelpFormatter, **kwargs) -> None:
        super().__init__(*args, formatter_class=formatter_class, **kwargs)
