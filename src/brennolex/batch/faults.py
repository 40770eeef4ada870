"""Faults on purpose, for the test suite: proof that one bad file costs only
its own result.

When the environment variable ``BRENNOLEX_CHECK_TEST_FAULTS`` is ``1`` in a
worker, a file whose name contains ``.hang.`` sleeps for ever, one with
``.crash.`` kills its worker with SIGSEGV and one with ``.exit.`` ends it
with ``os._exit(3)``, before anything is read (:func:`before_task`); an
output whose name contains ``.die-writing.`` kills its worker after its
files are written and before the first is renamed into place
(:func:`before_rename`). Nothing else reads the variable.
"""

from __future__ import annotations

import os
import time

__all__ = ["FAULTS_ENV", "before_task", "before_rename"]

FAULTS_ENV = "BRENNOLEX_CHECK_TEST_FAULTS"


def _on() -> bool:
    return os.environ.get(FAULTS_ENV) == "1"


def _kill_self() -> None:
    import faulthandler
    import signal

    faulthandler.disable()  # a deliberate crash needs no stack dump
    try:
        signal.signal(signal.SIGSEGV, signal.SIG_DFL)
    except ValueError:
        pass  # not the main thread (a task of a Dask worker): whatever handler is set ends the process
    os.kill(os.getpid(), signal.SIGSEGV)


def before_task(path: str) -> None:
    """The faults of a source file, named so."""
    if not _on():
        return
    name = os.path.basename(path)
    if ".hang." in name:
        while True:
            time.sleep(3600)
    if ".crash." in name:
        _kill_self()
    if ".exit." in name:
        os._exit(3)


def before_rename(main: str) -> None:
    """The fault of an output file, named so: the worker dies with its files written, none renamed."""
    if _on() and ".die-writing." in os.path.basename(main):
        _kill_self()
