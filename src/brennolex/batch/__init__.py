"""What every command that works on many files shares, owned by none of them.

``check``, ``convert`` and ``dataset`` sit side by side on this package and
never import each other's internals:

* :mod:`.files`: finding the scene files; planning output paths (mirrored,
  never two sources to one output);
* :mod:`.run`: ``run_batch``, the one entry point;
* :mod:`.pool`: the supervised local pool, and its ``ProcessPoolExecutor``
  fallback where it cannot run;
* :mod:`.executor`: the one loop over an ``Executor`` (bounded waiting,
  timeouts, the retry rule, typed failures);
* :mod:`.cluster`: connecting to Dask;
* :mod:`.limits`: the memory cap of a worker;
* :mod:`.outputs`: atomic output files and sets of files;
* :mod:`.faults`: faults on purpose, for the test suite.

Nothing here is imported until it is used: a fully cached ``check`` loads
only :mod:`.files`.
"""
