"""Whole runs: the metadata table against the loader, failures as rows, the
renders' camera, the shards read by webdataset and by tarfile + numpy, and
re-runs that redo only what changed."""

from __future__ import annotations

import io
import json
import math
import os
import tarfile
import time

import numpy as np
import pytest
from conftest import FUZZ_FILES, SCENE_FILES

import _brennolex_native as native
from brennolex import dataset
from brennolex._sample import sample_library_path
from brennolex.check.config import CheckConfig
from brennolex.check.runner import check_scene
from brennolex.scene_walk import walk_nodes
from brennolex.scenewriter import write_obj

pq = pytest.importorskip("pyarrow.parquet")

TRI = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]
MEMBERS = ["colors.npy", "meta.json", "normals.npy", "points.npy", "uvs.npy"]


def _library(root, count=4):
    """``count`` OBJ files of different sizes, in two folders, and one broken file."""
    (root / "a").mkdir(parents=True)
    (root / "b").mkdir()
    for i in range(count):
        folder = root / ("a" if i % 2 else "b")
        write_obj(folder / f"t{i}.obj", [(0, 0, 0), (1 + i, 0, 0), (0, 1, i)], [[0, 1, 2]])
    (root / "a" / "broken.fbx").write_bytes(b"Kaydara FBX Binary  \x00\x1a\x00" + b"\xff" * 40)
    return root


def _loader_counts(path):
    scene = native.load(str(path))
    nodes = list(walk_nodes(scene.root))
    meshes = [n.mesh for n in nodes if n.mesh is not None]
    triangles = sum(int(np.maximum(np.diff(m.face_offsets().astype(int)) - 2, 0).sum()) for m in meshes)
    findings = {}
    for f in check_scene(scene, CheckConfig()):
        findings[f.rule] = findings.get(f.rule, 0) + 1
    return dict(nodes=len(nodes), meshes=len(meshes), vertices=sum(m.num_vertices for m in meshes),
                faces=sum(m.num_faces for m in meshes), triangles=triangles,
                uv_sets=max([len(m.uv_channel_names) for m in meshes], default=0),
                materials=len({mat.name for n in nodes for mat in n.materials})), findings


def test_metadata_counts_and_findings_are_the_loaders(tmp_path):
    files = sorted(sample_library_path().iterdir()) + SCENE_FILES
    files = [f for f in files if f.suffix.lower() in (".fbx", ".obj")]
    run = dataset.export(files, tmp_path / "out", points=64)
    table = pq.read_table(tmp_path / "out" / "metadata.parquet").to_pylist()
    assert [r["path"] for r in table] == sorted(f.name for f in files)
    assert table == run.rows
    by_path = {r["path"]: r for r in table}
    for f in files:
        row = by_path[f.name]
        counts, findings = _loader_counts(f)
        assert {k: row[k] for k in counts} == counts, f.name
        ran = {k[len("findings_"):]: v for k, v in row.items() if k.startswith("findings_") and v}
        assert ran == {k.replace("-", "_"): v for k, v in findings.items()}, f.name
        import hashlib
        assert row["sha256"] == hashlib.sha256(f.read_bytes()).hexdigest()
        assert row["size_bytes"] == f.stat().st_size
    crate = by_path["crate.fbx"]
    assert (crate["status"], crate["watertight"], crate["manifold"]) == ("ok", True, True)
    assert crate["unit_meters"] == 1.0 and crate["axis_up"] == "PositiveY"
    painted = by_path["painted_box.obj"]
    assert painted["has_textures"] and painted["textures"] == 1 and painted["unit_meters"] is None
    assert by_path["floor.fbx"]["volume"] is None and not by_path["floor.fbx"]["watertight"]


def test_volume_and_area_of_a_closed_box(tmp_path):
    box = [(0, 0, 0), (2, 0, 0), (2, 3, 0), (0, 3, 0), (0, 0, 4), (2, 0, 4), (2, 3, 4), (0, 3, 4)]
    quads = [[0, 3, 2, 1], [4, 5, 6, 7], [0, 1, 5, 4], [2, 3, 7, 6], [1, 2, 6, 5], [0, 4, 7, 3]]
    (tmp_path / "src").mkdir()
    write_obj(tmp_path / "src" / "box.obj", box, quads)
    row = dataset.export([tmp_path / "src"], tmp_path / "out", points=16).rows[0]
    assert row["volume"] == pytest.approx(24.0) and row["area"] == pytest.approx(52.0)
    assert row["bbox_min"] == [0, 0, 0] and row["bbox_max"] == [2, 3, 4]
    assert (row["faces"], row["triangles"], row["watertight"], row["manifold"]) == (6, 12, True, True)
    assert row["findings_ngon"] == 0 and row["findings_open_boundary"] == 0


def test_fuzz_files_give_rows_with_reasons(tmp_path):
    if not FUZZ_FILES:
        pytest.skip("shared fixtures not present")
    run = dataset.export(FUZZ_FILES, tmp_path / "out", points=32, jobs=2)
    assert len(run.rows) == len(FUZZ_FILES)
    statuses = {r["status"] for r in run.rows}
    assert statuses <= {"ok", "load-error", "empty", "memory-limit"}, statuses
    for row in run.rows:
        if row["status"] != "ok":
            assert row["reason"] and "\n" not in row["reason"], row
            assert row["shard"] is None and row["points"] is None
        else:
            assert row["shard"] == "00000" and row["points"] == 32
    assert run.exit_code == 1
    table = pq.read_table(tmp_path / "out" / "metadata.parquet")
    assert table.num_rows == len(FUZZ_FILES)


def _cube_on_ground(folder):
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "m.mtl").write_text("newmtl Red\nKd 1 0 0\nnewmtl White\nKd 1 1 1\n")
    cube = [(x, y, z) for z in (-0.5, 0.5) for y in (0, 1) for x in (-0.5, 0.5)]
    v = [f"v {x} {y} {z}" for x, y, z in cube] + ["v -2 0 -2", "v 2 0 -2", "v 2 0 2", "v -2 0 2"]
    # cube vertex number: 1 + x + 2*y + 4*z (x, y, z in 0/1)
    faces = [(1, 2, 4, 3), (5, 7, 8, 6), (1, 5, 6, 2), (3, 4, 8, 7), (1, 3, 7, 5), (2, 6, 8, 4)]
    lines = ["mtllib m.mtl", *v, "usemtl Red", *("f " + " ".join(map(str, f)) for f in faces),
             "usemtl White", "f 9 12 11 10"]
    path = folder / "scene.obj"
    path.write_text("\n".join(lines) + "\n")
    return path


def _project(camera, point, size):
    """The documented mapping: camera frame from cam_to_world, orthographic half-width sqrt(3)."""
    m = np.array(camera["cam_to_world"]).reshape(4, 4)
    c = np.linalg.inv(m) @ np.append(point, 1.0)
    half = math.sqrt(3.0)
    return (c[0] / half + 1) * size / 2, (1 - c[1] / half) * size / 2


def test_red_cube_on_white_ground_is_red_where_the_camera_says(tmp_path):
    pytest.importorskip("PIL")
    src = _cube_on_ground(tmp_path / "src")
    size = 128
    run = dataset.export([src], tmp_path / "out", points=16, views=4, size=size)
    row = run.rows[0]
    assert row["status"] == "ok", row["reason"]
    cameras = json.loads(row["cameras"])
    assert [(c["azimuth"], c["elevation"]) for c in cameras] == [(0, 30), (90, -15), (180, 30), (270, -15)]
    # Normalised frame: bounds x, z in [-2, 2], y in [0, 1]: centre (0, 0.5, 0), scale 1/2.
    assert row["center"] == [0, 0.5, 0] and row["scale"] == 0.5
    (asset,) = list(dataset.read(tmp_path / "out"))
    cube_top = np.array([0.0, 0.25, 0.0])           # world (0, 1, 0)
    ground = np.array([0.85, -0.25, 0.85])          # world (1.7, 0, 1.7)
    for k in (0, 2):                                # the views from above
        image = asset["views"][k]
        assert image.shape == (size, size, 3)
        x, y = _project(cameras[k], cube_top, size)
        r, g, b = (int(c) for c in image[int(y), int(x)])
        assert r > 100 and g < 10 and b < 10, (k, r, g, b)
        x, y = _project(cameras[k], ground, size)
        r, g, b = (int(c) for c in image[int(y), int(x)])
        assert r == g == b and r > 100, (k, r, g, b)       # lit white ground, grey-shaded
        assert tuple(image[0, 0]) == (255, 255, 255)       # background
        red = (image[..., 0] > 100) & (image[..., 1] < 10)
        ys, xs = np.nonzero(red)
        # The red pixels surround the cube's projected centre.
        cx, cy = _project(cameras[k], np.array([0.0, 0.0, 0.0]), size)
        assert abs(xs.mean() - cx) < 3 and abs(ys.mean() - cy) < 6


def test_textured_quad_shows_its_texture_where_the_camera_says(tmp_path):
    Image = pytest.importorskip("PIL.Image")
    src = tmp_path / "src"
    src.mkdir()
    # An 8 x 8 texture, its left half red and its right half blue, on a 2 x 2 quad facing +Z.
    pixels = np.zeros((8, 8, 3), dtype=np.uint8)
    pixels[:, :4] = (255, 0, 0)
    pixels[:, 4:] = (0, 0, 255)
    Image.fromarray(pixels).save(src / "t.png")
    (src / "q.mtl").write_text("newmtl Mat\nKd 0.2 0.9 0.2\nmap_Kd t.png\n", encoding="utf-8")   # the image wins
    write_obj(src / "q.obj", [(-1, -1, 0), (1, -1, 0), (1, 1, 0), (-1, 1, 0)], [[0, 1, 2, 3]],
              corner_uvs=[(0, 0), (1, 0), (1, 1), (0, 1)], material="Mat", material_library="q.mtl")
    size = 128
    run = dataset.export([src / "q.obj"], tmp_path / "out", points=16, views=1, size=size)
    row = run.rows[0]
    assert row["status"] == "ok", row["reason"]
    assert row["center"] == [0, 0, 0] and row["scale"] == 1
    (camera,) = json.loads(row["cameras"])       # azimuth 0: from +Z, 30 degrees above
    (asset,) = list(dataset.read(tmp_path / "out"))
    image = asset["views"][0]
    for point, colour in (((-0.5, 0.0, 0.0), "red"), ((0.5, 0.0, 0.0), "blue"),
                          ((-0.5, 0.7, 0.0), "red"), ((0.5, -0.7, 0.0), "blue")):
        x, y = _project(camera, np.array(point), size)
        r, g, b = (int(c) for c in image[int(y), int(x)])
        seen = {"red": r > 100 and g < 10 and b < 10, "blue": r < 10 and g < 10 and b > 100}
        assert seen[colour], (point, r, g, b)
    assert tuple(image[0, 0]) == (255, 255, 255)


def _read_with_tarfile(shard):
    out = {}
    with tarfile.open(shard) as tar:
        for info in tar:
            key, _, name = info.name.partition(".")
            data = tar.extractfile(info).read()
            out.setdefault(key, {})[name] = np.load(io.BytesIO(data)) if name.endswith(".npy") else data
    return out


def test_shards_read_with_webdataset_and_with_tarfile(tmp_path):
    wds = pytest.importorskip("webdataset")
    lib = _library(tmp_path / "lib", count=5)
    run = dataset.export([lib], tmp_path / "out", points=100, shard_size=2, views=1, size=32)
    assert run.exit_code == 1 and [r["status"] for r in run.rows].count("ok") == 5
    shards = sorted((tmp_path / "out" / "shards").iterdir())
    assert [p.name for p in shards] == ["00000.tar", "00001.tar", "00002.tar"]
    rows = {r["key"]: r for r in run.rows if r["status"] == "ok"}
    plain = {}
    for shard in shards:
        plain.update(_read_with_tarfile(shard))
    assert sorted(plain) == sorted(rows)
    urls = [str(p) for p in shards]
    seen = 0
    for sample in wds.WebDataset(urls, shardshuffle=False, empty_check=False).decode("rgb8"):
        key = sample["__key__"]
        mine = plain[key]
        assert sorted(k for k in sample if not k.startswith("__")) == sorted(MEMBERS + ["view_0.png"])
        for name in ("points.npy", "normals.npy", "colors.npy", "uvs.npy"):
            np.testing.assert_array_equal(sample[name], mine[name])
        assert sample["points.npy"].shape == (100, 3)
        assert sample["meta.json"]["path"] == rows[key]["path"] == json.loads(mine["meta.json"])["path"]
        assert sample["view_0.png"].shape == (32, 32, 3)
        seen += 1
    assert seen == 5
    read = list(dataset.read(tmp_path / "out"))
    assert sorted(a["key"] for a in read) == sorted(rows)
    assert all(a["row"]["shard"] in ("00000", "00001", "00002") for a in read)


def _mtimes(folder):
    return {p.name: p.stat().st_mtime_ns for p in folder.iterdir()}


def test_rerun_redoes_only_changed_files_and_their_shard(tmp_path):
    lib = _library(tmp_path / "lib", count=4)
    out = tmp_path / "out"
    first = dataset.export([lib], out, points=50, shard_size=2)
    assert (first.computed, first.reused) == (5, 0)
    shard_of = {r["path"]: r["shard"] for r in first.rows}
    before, table_before = _mtimes(out / "shards"), (out / "metadata.parquet").stat().st_mtime_ns

    same = dataset.export([lib], out, points=50, shard_size=2)
    assert (same.computed, same.reused, same.shards_written, same.table_written) == (0, 5, [], False)
    assert same.rows == first.rows
    assert _mtimes(out / "shards") == before

    # One file changes, one is new: those two are made, and only their shards written again.
    time.sleep(0.01)
    changed = lib / "b" / "t0.obj"
    write_obj(changed, [(0, 0, 0), (5, 0, 0), (0, 5, 0)], [[0, 1, 2]])
    write_obj(lib / "b" / "t9.obj", TRI, [[0, 1, 2]])
    again = dataset.export([lib], out, points=50, shard_size=2)
    assert (again.computed, again.reused) == (2, 4)
    rows = {r["path"]: r for r in again.rows}
    assert rows["b/t0.obj"]["shard"] == shard_of["b/t0.obj"]
    assert rows["b/t0.obj"]["sha256"] != {r["path"]: r for r in first.rows}["b/t0.obj"]["sha256"]
    assert sorted(again.shards_written) == sorted({shard_of["b/t0.obj"], rows["b/t9.obj"]["shard"]})
    after = _mtimes(out / "shards")
    untouched = {f"{s}.tar" for s in shard_of.values() if s} - {f"{s}.tar" for s in again.shards_written}
    assert untouched and all(after[n] == before[n] for n in untouched)
    assert (out / "metadata.parquet").stat().st_mtime_ns != table_before

    # A file removed: its row goes, and its shard is written without it.
    os.unlink(lib / "a" / "t1.obj")
    gone = dataset.export([lib], out, points=50, shard_size=2)
    assert "a/t1.obj" not in {r["path"] for r in gone.rows} and gone.computed == 0
    assert gone.shards_written == [shard_of["a/t1.obj"]]
    assert sorted(a["row"]["path"] for a in dataset.read(out)) == sorted(
        r["path"] for r in gone.rows if r["status"] == "ok")
    # A stored asset whose members' file went missing is made again.
    key = next(r["key"] for r in gone.rows if r["path"] == "b/t9.obj")
    os.unlink(out / "store" / f"{key}.tar")
    mended = dataset.export([lib], out, points=50, shard_size=2)
    assert (mended.computed, mended.shards_written) == (1, [])     # the same bytes again: the shard stands
    assert [{**r, "seconds": 0} for r in mended.rows] == [{**r, "seconds": 0} for r in gone.rows]
    # Other options: every file is made again.
    assert dataset.export([lib], out, points=51, shard_size=2).computed == len(gone.rows)
    assert not [p for p in out.rglob("*") if p.name.startswith(".brennolex-tmp-")]


def test_an_interrupted_run_keeps_its_finished_assets(tmp_path):
    lib = _library(tmp_path / "lib", count=6)
    out = tmp_path / "out"
    done = []

    def stop_after_three(count, total, row):
        done.append(row["path"])
        if len(done) == 3:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        dataset.export([lib], out, points=20, jobs=1, progress=stop_after_three)
    assert not (out / "metadata.parquet").exists()
    # What a killed run leaves behind is swept away by the next one.
    (out / "shards" / ".brennolex-tmp-00000.tar.1234.tmp").write_bytes(b"half a shard")
    resumed = dataset.export([lib], out, points=20, jobs=1)
    assert (resumed.computed, resumed.reused) == (7 - 3, 3)
    assert len(resumed.rows) == 7
    assert sorted(p.name for p in (out / "shards").iterdir()) == ["00000.tar"]


def _doc_block(start):
    """The python block of docs/dataset.md that begins with ``start``."""
    from conftest import REPO_ROOT

    text = (REPO_ROOT / "docs" / "dataset.md").read_text(encoding="utf-8")
    blocks = [b.split("```", 1)[0] for b in text.split("```python\n")[1:]]
    (block,) = [b for b in blocks if b.startswith(start)]
    return block


def test_the_documented_readers_and_training_loop_run(tmp_path, monkeypatch):
    lib = _library(tmp_path / "lib", count=5)
    dataset.export([lib], tmp_path / "sample-dataset", points=300, shard_size=3)
    monkeypatch.chdir(tmp_path)
    space = {}
    exec(_doc_block("import io, json, tarfile"), space)
    keys = [key for shard in sorted((tmp_path / "sample-dataset" / "shards").iterdir())
            for key, item in space["assets"](shard)]
    assert sorted(keys) == sorted(r["key"] for r in pq.read_table(
        tmp_path / "sample-dataset" / "metadata.parquet").to_pylist() if r["status"] == "ok")
    loop = _doc_block("import numpy as np\nfrom brennolex import dataset\n\nclass PointClouds")
    space = {}
    exec(loop, space)
    xyz, rgb = space["xyz"], space["rgb"]
    assert xyz.shape == (1, 2048, 3) and rgb.shape == (1, 2048, 3) and len(space["data"]) == 5
