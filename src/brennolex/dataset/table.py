"""The metadata table: one row per source file, failures included, as Parquet.

Columns (names and types are fixed; a value a file does not have is null):

=====================  ==========  ===============================================================
path                   string      the file's path relative to its source root ('/' separated)
key                    string      the asset's key in the shards
shard                  string      the shard holding its samples ('00003'), null without samples
status                 string      ok, load-error, empty, crash, timeout, memory-limit
reason                 string      why a file is not ok
sha256                 string      of the file's bytes
geometry_hash          string      sha256 of the distinct quantised positions in the normalised frame
size_bytes             int64
unit_meters            float64     the declared unit (null: none declared)
axis_up/front/right    string      the declared axes (PositiveY, ...; null: none declared)
nodes ... materials    int64       the scene loader's counts (nodes, meshes, vertices, faces,
                                   triangles, uv_sets, materials)
textures               int64       base-colour and other textures the materials use
bbox_min, bbox_max     list<f64>   world bounds, Y up, metres
area                   float64     world surface area, square metres
volume                 float64     enclosed volume where watertight, cubic metres
watertight, manifold   bool        from the check's topology of the file's meshes: manifold when no
                                   edge or vertex is non-manifold; watertight when also no edge is
                                   open and no two faces wind opposite ways
has_uvs, has_textures, bool
has_vertex_colors
center, scale          list, f64   the normalised frame: normalised = (world - center) * scale
points                 int64       samples stored
cameras                string      JSON list of the views' cameras (see views.py)
findings_<rule>        int32       the number of check findings of each rule
seconds                float64     time spent on the file
=====================  ==========  ===============================================================
"""

from __future__ import annotations

import os
from typing import Any

__all__ = ["COLUMNS", "findings_column", "schema", "write_table", "read_table"]


def findings_column(rule_id: str) -> str:
    return "findings_" + rule_id.replace("-", "_")


def _rule_ids() -> list[str]:
    from ..check import RULES

    return list(RULES)


_BASE = [
    ("path", "string"), ("key", "string"), ("shard", "string"), ("status", "string"), ("reason", "string"),
    ("sha256", "string"), ("geometry_hash", "string"), ("size_bytes", "int64"),
    ("unit_meters", "float64"), ("axis_up", "string"), ("axis_front", "string"), ("axis_right", "string"),
    ("nodes", "int64"), ("meshes", "int64"), ("vertices", "int64"), ("faces", "int64"),
    ("triangles", "int64"), ("uv_sets", "int64"), ("materials", "int64"), ("textures", "int64"),
    ("bbox_min", "vec3"), ("bbox_max", "vec3"), ("area", "float64"), ("volume", "float64"),
    ("watertight", "bool"), ("manifold", "bool"), ("has_uvs", "bool"), ("has_textures", "bool"),
    ("has_vertex_colors", "bool"), ("center", "vec3"), ("scale", "float64"), ("points", "int64"),
    ("cameras", "string"),
]
COLUMNS: list[tuple[str, str]] = _BASE + [(findings_column(r), "int32") for r in _rule_ids()] + [
    ("seconds", "float64")]


def schema():
    import pyarrow as pa

    kinds = {"string": pa.string(), "int64": pa.int64(), "int32": pa.int32(), "float64": pa.float64(),
             "bool": pa.bool_(), "vec3": pa.list_(pa.float64(), 3)}
    return pa.schema([(name, kinds[kind]) for name, kind in COLUMNS])


def write_table(path: str | os.PathLike, rows: list[dict[str, Any]]) -> None:
    """Write the rows (in the given order) atomically as Parquet."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    from ..batch.outputs import OutputSet

    sch = schema()
    columns = {name: [row.get(name) for row in rows] for name in sch.names}
    table = pa.Table.from_pydict(columns, schema=sch)
    with OutputSet(path) as out:
        pq.write_table(table, out.reserve(path, ".parquet"))


def read_table(path: str | os.PathLike) -> list[dict[str, Any]]:
    import pyarrow.parquet as pq

    return pq.read_table(path).to_pylist()
