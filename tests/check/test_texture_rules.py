"""The texture, budget, texel-density and padding rules on small scenes,
with exact messages and elements; the texture lookup against the hostile
names convert is tested with; profiles; the cache and the files a result
depends on."""

from __future__ import annotations

import os

import pytest
from helpers.check_library import run_check
from helpers.texture_scenes import HOSTILE_TEXTURE_NAMES, png, psd, textured_obj

from brennolex.check import CheckConfig, ConfigError, check_file, check_paths
from brennolex.check.config import BUILTIN_PROFILES, apply_profile, load_config
from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii, write_obj

pytest.importorskip("PIL.Image")

WOOD = "C:\\Users\\art\\tex\\wood.png"


def _messages(path, rule, **keys):
    result = check_file(path, CheckConfig(select=(rule,), **keys))
    assert result.status == "ok", result.findings
    return [f.message for f in result.findings]


def _files(folder, names):
    for name in names:
        if name.endswith(".psd"):
            psd(folder / name, 8, 8)
        elif name == "big.png":
            png(folder / name, (1000, 1000))
        elif name == "bad.png":
            (folder / name).write_bytes(b"no image here")
        else:
            png(folder / name)


@pytest.mark.parametrize("maps, files, rule, keys, expected", [
    ("map_Kd gone.png\n", [], "missing-texture", {},
     ["texture 'gone.png' (material 'Mat') not found; tried gone.png"]),
    ("map_Kd t.png\n", ["t.png"], "missing-texture", {}, []),
    ("map_Kd sub/t.png\n", ["t.png"], "missing-texture", {}, []),    # the bare name next to the file
    (f"map_Kd {WOOD}\n", [], "missing-texture", {},
     [f"texture {WOOD!r} (material 'Mat') not found; tried {os.path.join('C:', 'Users', 'art', 'tex', 'wood.png')}, "
      "wood.png"]),
    (f"map_Kd {WOOD}\n", ["wood.png"], "missing-texture", {}, []),
    (f"map_Kd {WOOD}\n", ["wood.png"], "texture-path", {},
     [f"texture {WOOD!r} (material 'Mat') is stored with a Windows drive-letter path; found as wood.png"]),
    ("map_Kd t.png\nmap_Bump t.png\n", ["t.png"], "texture-path", {}, []),
    ("map_Kd art.psd\n", ["art.psd"], "texture-format", {},
     ["texture 'art.psd' (material 'Mat') is PSD, not PNG or JPEG"]),
    ("map_Kd art.psd\n", ["art.psd"], "texture-format", {"texture_formats": ("PNG", "PSD")}, []),
    ("map_Kd bad.png\n", ["bad.png"], "texture-format", {},
     ["texture 'bad.png' (material 'Mat') is not an image that can be read"]),
    ("map_Kd t.png\n", ["t.png"], "texture-format", {}, []),
    ("map_Kd big.png\n", ["big.png"], "texture-size", {}, []),
    ("map_Kd big.png\n", ["big.png"], "texture-size", {"texture_power_of_two": True},
     ["texture 'big.png' (material 'Mat') is 1000x1000, not a power of two"]),
    ("map_Kd big.png\n", ["big.png"], "texture-size", {"texture_max_size": 512, "texture_power_of_two": True},
     ["texture 'big.png' (material 'Mat') is 1000x1000, larger than 512 and not a power of two"]),
    ("map_Kd t.png\n", ["t.png"], "texture-size", {"texture_power_of_two": True}, []),   # 4 x 4
], ids=lambda v: v if isinstance(v, str) and v.count("-") == 1 and " " not in v else None)
def test_texture_rules_say_exactly_what_is_wrong(tmp_path, maps, files, rule, keys, expected):
    _files(tmp_path, files)
    path = textured_obj(tmp_path, maps)
    assert _messages(path, rule, **keys) == expected


@pytest.mark.parametrize("name", HOSTILE_TEXTURE_NAMES)
def test_hostile_texture_names_are_never_opened(tmp_path, name):
    from brennolex.check.texture_facts import FileTextures

    outside = tmp_path / "outside"
    outside.mkdir()
    png(outside / "secret.png", (16, 16))
    src = tmp_path / "src"
    src.mkdir()
    if name == "link.png":
        os.symlink(outside / "secret.png", src / "link.png")
    path = textured_obj(src, f"map_Kd {name}\n")
    facts = FileTextures(str(path), CheckConfig())
    (use,) = facts.textures.values()
    assert use.path is None and use.header is None
    (missing,) = _messages(path, "missing-texture")
    assert missing.startswith(f"texture {name!r} (material 'Mat') not found")
    concerns = _messages(path, "texture-path")
    expected = {"/etc/passwd": "an absolute path", "../outside/secret.png": "a relative path that leads outside "
                "the library", "http://example.com/t.png": "a URL", "//server/share/t.png": "a UNC network path",
                "link.png": None}[name]
    assert concerns == ([] if expected is None else [f"texture {name!r} (material 'Mat') is stored with {expected}"])
    if name in ("../outside/secret.png", "link.png"):
        # The folder given as a texture path makes the same file readable.
        config = CheckConfig(texture_paths=(str(outside),))
        (use,) = FileTextures(str(path), config).textures.values()
        assert use.path == str((outside / "secret.png").resolve()) and use.header[1:] == (16, 16, 3)
        assert check_file(path, config.copy_with(select=("missing-texture",))).findings == []


def _two_shells(gap_px_at_1024: float):
    """Two unit quads, each its own UV shell, side by side in UV space with
    ``gap_px_at_1024`` pixels between them at 1024 pixels."""
    positions = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0, 0), (3, 0, 0), (3, 1, 0), (2, 1, 0)]
    left = 0.5 + gap_px_at_1024 / 1024
    uvs = [(0.25, 0.25), (0.5, 0.25), (0.5, 0.5), (0.25, 0.5),
           (left, 0.25), (left + 0.25, 0.25), (left + 0.25, 0.5), (left, 0.5)]
    return dict(positions=positions, faces=[[0, 1, 2, 3], [4, 5, 6, 7]], uvs=uvs)


@pytest.mark.parametrize("gap, texture, keys, expected", [
    (2, None, {}, "the shells of faces 0 and 1 (2 px at 1024x1024)"),
    (2, None, {"uv_padding_px": 2}, None),
    (2, None, {"uv_padding_size": 4096}, None),
    (2, (512, 512), {}, "the shells of faces 0 and 1 (1 px at 512x512)"),
    (2, (2048, 2048), {}, None),          # 4 px at the size of its texture
    (2, (4096, 256), {}, "the shells of faces 0 and 1 (0.5 px at 4096x256)"),  # apart in v, 256 pixels high
    (0, None, {}, None),                  # sharing their corners: one island
    (8, None, {}, None),
])
def test_uv_padding_at_the_size_of_the_texture(tmp_path, gap, texture, keys, expected):
    if texture is not None:
        png(tmp_path / "t.png", texture)
        maps = "map_Kd t.png\n"
    else:
        maps = ""
    shells = _two_shells(gap)
    if texture == (4096, 256):   # the gap across v instead
        shells["uvs"] = [(v, u) for u, v in shells["uvs"]]
    path = textured_obj(tmp_path, maps, **shells)
    result = check_file(path, CheckConfig(select=("uv-padding",), **keys))
    if expected is None:
        assert result.findings == []
        return
    (f,) = result.findings
    assert f.message == (f"1 pair of UV shells closer than {keys.get('uv_padding_px', 4):g} px in the unnamed UV "
                         f"set: {expected}")
    assert f.elements == {"faces": [0, 1]} and f.uv_set == ""


@pytest.mark.parametrize("second", [
    [(0.25, 0.25), (0.5, 0.25), (0.5, 0.5), (0.25, 0.5)],        # exactly on the first: stacked
    [(0.45, 0.3), (0.7, 0.3), (0.7, 0.55), (0.45, 0.55)],        # across it: an overlap, uv-overlap's
])
def test_uv_padding_leaves_stacked_and_overlapping_shells_alone(tmp_path, second):
    shells = _two_shells(2)
    shells["uvs"] = shells["uvs"][:4] + second
    path = textured_obj(tmp_path, "", **shells)
    assert _messages(path, "uv-padding") == []


@pytest.mark.parametrize("keys, expected", [
    ({}, []),
    ({"texel_density_min": 600.0}, ["texel density 512 texels/m, below the minimum of 600"]),
    ({"texel_density_max": 500.0}, ["texel density 512 texels/m, above the maximum of 500"]),
    ({"texel_density_min": 400.0, "texel_density_max": 600.0}, []),
])
def test_texel_density_in_texels_per_metre(tmp_path, keys, expected):
    png(tmp_path / "t.png", (1024, 1024))
    # A 1 m square painted with a quarter of the texture: 1024 x sqrt(0.25 / 1).
    path = textured_obj(tmp_path, "map_Kd t.png\n", uvs=[(0, 0), (0.5, 0), (0.5, 0.5), (0, 0.5)])
    assert _messages(path, "texel-density", **keys) == expected


@pytest.mark.parametrize("keys", [{}, {"texel_density_min": 600.0}])
def test_texel_density_is_measured_in_the_json_report_for_any_jobs_and_from_the_cache(tmp_path, keys):
    import json

    lib = tmp_path / "lib"
    lib.mkdir()
    png(lib / "t.png", (1024, 1024))
    # The square of the test above, 1024 x sqrt(0.25 / 1), measured with the rule off and on.
    textured_obj(lib, "map_Kd t.png\n", uvs=[(0, 0), (0.5, 0), (0.5, 0.5), (0, 0.5)])
    write_obj(lib / "plain.obj", [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], [[0, 1, 2, 3]])
    config = tmp_path / "brennolex.toml"
    config.write_text("[check]\n" + "".join(f"{k} = {v}\n" for k, v in keys.items()), encoding="utf-8")
    db = tmp_path / "cache.db"
    reports = []
    for jobs in ("1", "2", "1"):
        proc = run_check(str(lib), "--config", str(config), "--format", "json", "--jobs", jobs, "--cache", str(db))
        assert proc.returncode == 0, proc.stderr     # texel-density warns; the run fails on errors
        reports.append(json.loads(proc.stdout))
    files = {os.path.basename(f["path"]): f for f in reports[0]["files"]}
    (measure,) = files["a.obj"]["measures"]
    (boundary,) = [f for f in files["a.obj"]["findings"] if f["rule"] == "open-boundary"]   # the same mesh
    assert measure == {"node": "Part", "node_id": boundary["node_id"], "uv_set": "", "texture": "t.png",
                       "texels_per_meter": 512.0}
    assert files["plain.obj"]["measures"] == []
    assert [f["message"] for f in files["a.obj"]["findings"] if f["rule"] == "texel-density"] == (
        ["texel density 512 texels/m, below the minimum of 600"] if keys else [])
    assert all(f["cached"] for f in reports[2]["files"])
    for later in reports[1:]:
        assert [{**f, "seconds": 0, "cached": False} for f in later["files"]] == \
            [{**f, "seconds": 0, "cached": False} for f in reports[0]["files"]]


def _budget_scene(tmp_path):
    quad = MeshSpec("A", positions=[(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], faces=[[0, 1, 2, 3]],
                    face_materials=[0])
    tri = MeshSpec("B", positions=[(0, 0, 0), (1, 0, 0), (0, 1, 0)], faces=[[0, 1, 2]], face_materials=[0])
    scene = SceneSpec(nodes=[NodeSpec("A", mesh=quad, materials=["M1", "M2", "M3"]),
                             NodeSpec("B", mesh=tri, materials=["M1"])])
    return write_fbx_ascii(tmp_path / "budget.fbx", scene)


@pytest.mark.parametrize("rule, keys, expected", [
    ("material-budget", {}, []),
    ("material-budget", {"max_materials_mesh": 2}, [("A", "3 materials, above the limit of 2")]),
    ("material-budget", {"max_materials_file": 2},
     [(None, "3 materials used by the file's meshes, above the file limit of 2")]),
    ("material-budget", {"max_materials_file": 3}, []),
    ("polycount", {"max_triangles_file": 2}, [(None, "3 triangles in the file's meshes, above the file limit of 2")]),
    ("polycount", {"max_triangles_file": 3}, []),
    ("polycount", {"max_triangles": 1, "max_triangles_file": 2},
     [("A", "2 triangles, above the limit of 1"), (None, "3 triangles in the file's meshes, above the file limit of 2")]),
])
def test_budgets_per_mesh_and_per_file(tmp_path, rule, keys, expected):
    result = check_file(_budget_scene(tmp_path), CheckConfig(select=(rule,), **keys))
    assert [(f.node, f.message) for f in result.findings] == expected


def test_sample_painted_box_has_no_texture_findings():
    from brennolex._sample import sample_library_path

    config = CheckConfig(select=("missing-texture", "texture-path", "texture-format", "texture-size", "uv-padding"),
                         texture_power_of_two=False)
    assert check_file(sample_library_path() / "painted_box.obj", config).findings == []


# ---------------------------------------------------------------------------
# profiles


def test_builtin_profiles_set_the_budgets():
    got = {name: {k: getattr(apply_profile(CheckConfig(), name), k) for k in
                  ("max_triangles_file", "texture_max_size", "max_materials_mesh", "texture_power_of_two")}
           for name in BUILTIN_PROFILES}
    assert got == {
        "web": {"max_triangles_file": 100_000, "texture_max_size": 2048, "max_materials_mesh": 4,
                "texture_power_of_two": False},
        "mobile": {"max_triangles_file": 50_000, "texture_max_size": 2048, "max_materials_mesh": 2,
                   "texture_power_of_two": True},
        "desktop": {"max_triangles_file": 1_000_000, "texture_max_size": 4096, "max_materials_mesh": 8,
                    "texture_power_of_two": False},
    }


def test_profile_tables_of_the_file(tmp_path):
    (tmp_path / "brennolex.toml").write_text(
        "[check]\nmax_sides = 5\nseverity = { ngon = 'error' }\n"
        "[profiles.mobile]\nmax_materials_mesh = 1\n"
        "[profiles.console]\nmax_triangles_file = 7\nseverity = { polycount = 'error' }\n")
    mobile = load_config(tmp_path / "brennolex.toml", "mobile")
    assert (mobile.max_materials_mesh, mobile.texture_max_size, mobile.max_sides) == (1, 2048, 5)
    console = load_config(tmp_path / "brennolex.toml", "console")
    assert console.max_triangles_file == 7 and console.profile == "console"
    assert console.active_rules()["polycount"] == "error" and console.active_rules()["ngon"] == "error"
    with pytest.raises(ConfigError, match=r"unknown profile 'consle' \(did you mean 'console'\?\)"):
        load_config(tmp_path / "brennolex.toml", "consle")


def test_bad_profile_table_names_the_key(tmp_path):
    (tmp_path / "brennolex.toml").write_text("[profiles.web]\nmax_triangles_fil = 3\n")
    with pytest.raises(ConfigError, match=r"\[profiles.web\]: max_triangles_fil: unknown key .*max_triangles_file"):
        load_config(tmp_path / "brennolex.toml")


def test_cli_profile(tmp_path):
    path = textured_obj(tmp_path, "")
    proc = run_check(str(path), "--profile", "mobil", "--no-cache")
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr.strip() == ("brennolex check: error: --profile: unknown profile 'mobil' "
                                   "(did you mean 'mobile'?)")
    import subprocess
    import sys

    rules = subprocess.run([sys.executable, "-m", "brennolex", "rules", "--profile", "mobile"], cwd=tmp_path,
                           capture_output=True, text=True)
    assert rules.returncode == 0
    lines = {line.split()[0]: line for line in rules.stdout.splitlines()[1:]}
    assert "max_triangles_file = 50000" in lines["polycount"]
    assert "texture_max_size = 2048, texture_power_of_two = True" in lines["texture-size"]
    assert rules.stdout.splitlines()[0] == "# effective values: no configuration file, profile mobile"


# ---------------------------------------------------------------------------
# the cache


def _run(folder, db):
    run = check_paths([folder], CheckConfig(jobs=1), cache=db)
    (result,) = run.files
    return result


@pytest.mark.parametrize("change", ["texture changed", "texture added", "texture added in a search folder"])
def test_a_changed_or_added_texture_invalidates_the_stored_result(tmp_path, change):
    lib = tmp_path / "lib"
    path = textured_obj(lib, "map_Kd tex/t.png\n")
    db = tmp_path / "cache.db"
    if change == "texture changed":
        (lib / "tex").mkdir()
        png(lib / "tex" / "t.png", (1000, 1000))
    first = _run(lib, db)
    assert not first.cached
    assert _run(lib, db).cached   # nothing changed
    if change == "texture changed":
        png(lib / "tex" / "t.png", (1024, 1024))
        os.utime(lib / "tex" / "t.png", ns=(1, 1))
    elif change == "texture added":
        (lib / "tex").mkdir()
        png(lib / "tex" / "t.png")
    else:
        png(lib / "t.png")   # the bare name next to the file
    again = _run(lib, db)
    assert not again.cached
    assert "missing-texture" not in [f.rule for f in again.findings]
    assert _run(lib, db).cached and path.exists()
