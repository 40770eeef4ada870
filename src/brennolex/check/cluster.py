"""Checking on a Dask cluster: the connection behind ``brennolex check --dask``.

The runner takes any ``concurrent.futures.Executor``; a Dask cluster is one
through ``distributed.Client(address).get_executor()``. Each file is one task
(:func:`brennolex.check.runner.check_file_packed`), run by whichever worker the
scheduler picks; results come back as plain data. Dask's scheduler re-runs
the tasks of a worker that dies, and gives up on a task whose workers died
``distributed.scheduler.allowed-failures`` + 1 times (``KilledWorker``),
which the runner reports as a ``crash`` finding of that file.

The workers need the same brennolex (and ufbx) as the client, installed with
``pip install 'brennolex[dask]'``, and must see the files under the same
absolute paths (a shared file system).

``distributed`` is an optional dependency: it is imported only here, and
only when a cluster is asked for.
"""

from __future__ import annotations

import asyncio
from typing import Any

__all__ = ["ClusterError", "DEFAULT_CONNECT_TIMEOUT", "connect"]

DEFAULT_CONNECT_TIMEOUT = 10.0


class ClusterError(Exception):
    """The cluster cannot be used; the message is one line."""


def connect(address: str, *, timeout: float = DEFAULT_CONNECT_TIMEOUT) -> Any:
    """A ``distributed.Client`` connected to the scheduler at ``address``.

    Raises ClusterError when ``distributed`` is not installed, no scheduler
    answers at ``address`` within ``timeout`` seconds, or no worker joins it
    within that time.
    """
    try:
        import distributed
    except ImportError:
        raise ClusterError("--dask needs the distributed package: install it with "
                           "pip install 'brennolex[dask]'") from None
    try:
        # Probe first: a Client that fails half-way through its start
        # complains again when it is collected.
        asyncio.run(_probe(address, timeout))
    except ValueError as exc:
        raise ClusterError(f"{address}: not a Dask scheduler address ({_first_line(exc)})") from None
    except (OSError, TimeoutError) as exc:
        raise ClusterError(f"no Dask scheduler answered at {address} within {timeout:g} s "
                           f"({_first_line(exc)})") from None
    try:
        client = distributed.Client(address, timeout=timeout, set_as_default=False)
    except (OSError, TimeoutError, ValueError) as exc:
        raise ClusterError(f"cannot connect to the Dask scheduler at {address}: {_first_line(exc)}") from None
    try:
        # Tasks wait for workers for ever: a scheduler without any is a mistake
        # better told now than after a silent wait.
        client.wait_for_workers(1, timeout=timeout)
    except (OSError, TimeoutError):
        client.close()
        raise ClusterError(f"the Dask scheduler at {address} has no workers "
                           f"(none joined within {timeout:g} s)") from None
    return client


async def _probe(address: str, timeout: float) -> None:
    from distributed.comm import connect as comm_connect

    comm = await comm_connect(address, timeout=timeout)
    await comm.close()


def _first_line(exc: BaseException) -> str:
    text = str(exc).strip()
    return text.splitlines()[0] if text else type(exc).__name__
