"""The version of ufbx compiled into ``_brennolex_native``, known without
loading it: a fully cached ``brennolex check`` needs the version for its cache
keys and report, and nothing else of the extension.

The build stops when this differs from the version in ufbx's header, and a
test compares it with ``_brennolex_native.ufbx_version()``.
"""

UFBX_VERSION = "0.23.0"
