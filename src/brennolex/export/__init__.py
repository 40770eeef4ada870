"""Scene files as plain data for the tools, and why a file does not load.

Below the commands, beside the batch engine: ``check``, ``convert`` and
``dataset`` all read through it and none of them owns it.
- :mod:`.reader`: the export reader (``read_export_scene``), a file as an
  :class:`~.scene.ExportScene` in the space a writer asks for;
- :mod:`.scene`: the plain-data scene it hands over;
- :mod:`.load_errors`: the reason a file does not load, in plain words.
"""
