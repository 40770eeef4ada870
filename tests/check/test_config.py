"""Configuration of `brennolex check`: discovery, precedence, validation, and the exit codes."""

from __future__ import annotations

import json

import pytest

from brennolex.check import CheckConfig, ConfigError, discover_config, find_config_file, load_config
from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii
from helpers.check_cli import run_check as run

QUAD = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]


def open_quad(path, name="Quad", materials=("M",)):
    """A quad with UVs: one open-boundary info finding (4 edges), nothing else."""
    uvs = [(0.1, 0.1), (0.9, 0.1), (0.9, 0.9), (0.1, 0.9)]
    mesh = MeshSpec(name, positions=QUAD, faces=[[0, 1, 2, 3]], uv_sets={"UVMap": uvs})
    path.parent.mkdir(parents=True, exist_ok=True)
    return write_fbx_ascii(path, SceneSpec(nodes=[NodeSpec(name, mesh=mesh, materials=list(materials))]))


def test_discovery_nearest_folder_and_brennolex_toml_first(tmp_path):
    (tmp_path / "pyproject.toml").write_text("[tool.brennolex.check]\nmax_sides = 6\n")
    lib = tmp_path / "lib" / "props"
    lib.mkdir(parents=True)
    (tmp_path / "lib" / "pyproject.toml").write_text("[project]\nname = 'x'\n")  # no table: does not count
    assert find_config_file(lib) == tmp_path / "pyproject.toml"
    assert discover_config([str(lib)]).max_sides == 6
    (tmp_path / "lib" / "brennolex.toml").write_text("[check]\nmax_sides = 5\n")
    (tmp_path / "lib" / "pyproject.toml").write_text("[tool.brennolex.check]\nmax_sides = 7\n")
    assert find_config_file(lib) == tmp_path / "lib" / "brennolex.toml"
    # a file PATH starts in its folder; no PATH starts in the current folder
    f = open_quad(lib / "a.fbx")
    assert discover_config([str(f)]).max_sides == 5
    assert discover_config(None, cwd=tmp_path).max_sides == 6
    cfg = load_config(tmp_path / "lib" / "brennolex.toml")
    assert cfg.source == str(tmp_path / "lib" / "brennolex.toml")


def test_all_keys_parse_and_echo(tmp_path):
    cfg_file = tmp_path / "brennolex.toml"
    cfg_file.write_text("""
[check]
select = ["ngon", "naming", "uv-flipped"]
ignore = ["uv-flipped"]
severity = { ngon = "error", naming = "info" }
merge_distance = 0.001
degenerate_area = 1e-10
max_sides = 6
max_triangles = 1000
expect_unit_meters = 0.01
expect_up_axis = "+y"
expect_front_axis = "-Z"
size_range_meters = [0.1, 50]
node_name_pattern = "SM_.*"
jobs = 3
timeout = 2.5
max_elements = 7
fail_on = "warning"
""")
    cfg = load_config(cfg_file)
    assert cfg.active_rules() == {"ngon": "error", "naming": "info"}
    echo = cfg.to_json()
    assert echo["rules"] == {"ngon": "error", "naming": "info"}
    assert echo["expect_up_axis"] == "+Y" and echo["size_range_meters"] == [0.1, 50.0]
    assert "jobs" not in echo and cfg.jobs == 3
    assert CheckConfig.from_json(json.loads(json.dumps(echo))) == CheckConfig(**{
        **{k: getattr(cfg, k) for k in CheckConfig._fields}, "jobs": None})


def test_fingerprint_follows_what_decides_findings():
    base = CheckConfig()
    assert base.fingerprint() == CheckConfig(jobs=4, timeout=3.0, fail_on="never").fingerprint()
    assert base.fingerprint() != CheckConfig(max_sides=5).fingerprint()
    assert base.fingerprint() != CheckConfig(ignore=("ngon",)).fingerprint()
    assert base.fingerprint() != CheckConfig(severity={"ngon": "error"}).fingerprint()


@pytest.mark.parametrize("body,key,reason", [
    ("[check]\nmax_sides = 'four'\n", "max_sides", "expected an integer, got 'four'"),
    ("[check]\nmerge_distance = true\n", "merge_distance", "expected a number, got True"),
    ("[check]\nmax_sides = 2\n", "max_sides", "must be >= 3, got 2"),
    ("[check]\nselect = ['ngon', 'no-such-rule']\n", "select", "unknown rule id 'no-such-rule'"),
    ("[check]\nignore = 'ngon'\n", "ignore", None),  # a string of ids is accepted too
    ("[check]\nseverity = { ngon = 'fatal' }\n", "severity.ngon", "expected one of error, warning, info, off"),
    ("[check]\nseverity = { bogus = 'off' }\n", "severity.bogus", "unknown rule id 'bogus'"),
    ("[check]\nnode_name_pattern = 'SM_(['\n", "node_name_pattern", "bad regular expression"),
    ("[check]\nexpect_up_axis = 'up'\n", "expect_up_axis", "expected one of +X, -X, +Y, -Y, +Z, -Z"),
    ("[check]\nsize_range_meters = [5, 1]\n", "size_range_meters", "low 5 is above high 1"),
    ("[check]\nfail_on = 'fatal'\n", "fail_on", "expected one of error, warning, info, never"),
    ("[check]\ncolour = true\n", "colour", "unknown key 'colour'"),
    ("[check]\nmax_side = 5\n", "max_side", "unknown key 'max_side' (did you mean 'max_sides'?)"),
    ("[check]\nselect = ['non-manifold-edges']\n", "select",
     "unknown rule id 'non-manifold-edges' (did you mean 'non-manifold-edge'?)"),
    ("[chek]\nmax_sides = 5\n", "[chek]", "unknown table 'chek' (did you mean 'check'?)"),
    ("max_sides = 5\n", "[max_sides]", "unknown table 'max_sides'"),
    ('[check]\ncache = "a\\u0000b.db"\n', "cache", "expected a file path, got 'a\\x00b.db'"),
    ("[check]\nmax_sides = \n", None, "invalid TOML"),
    ("check = 3\n", None, "[check] must be a table"),
])
def test_bad_configuration_names_file_key_and_reason(tmp_path, body, key, reason):
    path = tmp_path / "brennolex.toml"
    path.write_text(body)
    if reason is None:
        assert load_config(path).ignore == ("ngon",)
        return
    with pytest.raises(ConfigError) as info:
        load_config(path)
    message = str(info.value)
    assert message.startswith(str(path)) and reason in message and "\n" not in message
    if key:
        assert f": {key}: " in message


@pytest.mark.parametrize("body, reason", [
    ("[tool.brennolex.chek]\nmax_sides = 5\n", "[tool.brennolex.chek]: unknown table 'tool.brennolex.chek' "
                                               "(did you mean 'tool.brennolex.check'?)"),
    ("[tool.brennolex.check]\nmax_sides = 5\n[tool.brennolex.render]\nsize = 3\n",
     "[tool.brennolex.render]: unknown table 'tool.brennolex.render'"),
])
def test_unknown_tables_of_pyproject_are_errors(tmp_path, body, reason):
    path = tmp_path / "pyproject.toml"
    path.write_text("[project]\nname = 'x'\n" + body)
    with pytest.raises(ConfigError) as info:
        load_config(path)
    assert str(info.value) == f"{path}: {reason}"
    with pytest.raises(ConfigError):
        find_config_file(tmp_path)


def test_exit_codes_and_precedence(tmp_path):
    lib = tmp_path / "lib"
    open_quad(lib / "a.fbx")
    open_quad(lib / "b.fbx", materials=())  # missing-material: a warning
    assert run(lib, "--no-progress").returncode == 0                 # warnings and infos only
    assert run(lib, "--fail-on", "warning").returncode == 1
    assert run(lib, "--fail-on", "info", "--ignore", "open-boundary,missing-material").returncode == 0
    (lib / "brennolex.toml").write_text("[check]\nfail_on = 'info'\n")
    assert run(lib).returncode == 1                                  # the file's fail_on
    assert run(lib, "--fail-on", "error").returncode == 0            # the flag wins
    (lib / "brennolex.toml").write_text("[check]\nseverity = { missing-material = 'error' }\n")
    proc = run(lib, "--format", "json")
    assert proc.returncode == 1
    doc = json.loads(proc.stdout)
    assert doc["config"]["source"] == str(lib / "brennolex.toml")
    assert doc["summary"] == {"files": 2, "files_failed": 1, "errors": 1, "warnings": 0, "infos": 2}
    assert run(lib, "--select", "ngon").returncode == 0              # the flag replaces the file's rules
    other = tmp_path / "other.toml"
    other.write_text("[check]\nignore = ['missing-material']\n")
    assert run(lib, "--config", other).returncode == 0               # --config beats discovery


@pytest.mark.parametrize("args,needle", [
    (["--select", "ngon,bogus-rule"], "command line: --select: unknown rule id 'bogus-rule'"),
    (["--ignore", "nope"], "command line: --ignore: unknown rule id 'nope'"),
    (["--jobs", "0"], "--jobs: must be >= 1, got 0"),
    (["--timeout", "-1"], "--timeout: must be > 0, got -1"),
    (["--timeout", "soon"], "expected a number of seconds, got 'soon'"),
    (["--format", "xml"], "invalid choice: 'xml'"),
    (["MISSING"], "MISSING: no such file or folder"),
    (["--config", "MISSING.toml"], "MISSING.toml: configuration file not found"),
    (["--config", "BAD"], "BAD: invalid TOML"),
    (["-o", "MISSING/report.json"], "MISSING/report.json: the folder for the report does not exist"),
])
def test_usage_errors_exit_2_with_one_line(tmp_path, args, needle):
    open_quad(tmp_path / "a.fbx")
    (tmp_path / "BAD").write_text("[check\n")
    args = [str(tmp_path / a) if a.startswith("MISSING") or a == "BAD" else a for a in args]
    needle = needle.replace("MISSING", str(tmp_path / "MISSING")).replace("BAD:", f"{tmp_path / 'BAD'}:")
    proc = run(tmp_path / "a.fbx", *args)
    assert proc.returncode == 2
    assert proc.stdout == ""
    assert needle in proc.stderr and "Traceback" not in proc.stderr


@pytest.mark.parametrize("make, message", [
    (lambda d: (d / "empty").mkdir() or d / "empty", "no scene files under {path}"),
    (lambda d: (d / "lib" / "textures").mkdir(parents=True) or d / "lib", "no scene files under {path}"),
    (lambda d: (d / "a.mtl").write_text("newmtl M\n") and d / "a.mtl", "{path}: not a scene file (.fbx, .obj)"),
])
def test_paths_without_scene_files_exit_2_with_one_line(tmp_path, make, message):
    path = make(tmp_path)
    proc = run(path)
    assert proc.returncode == 2 and proc.stdout == ""
    assert proc.stderr == f"brennolex check: error: {message.format(path=path)}\n"


def test_missing_path_checks_nothing(tmp_path):
    good = open_quad(tmp_path / "a.fbx")
    out = tmp_path / "report.json"
    proc = run(good, tmp_path / "nope.fbx", "-o", out)
    assert proc.returncode == 2 and not out.exists()
    assert proc.stderr.strip() == f"brennolex check: error: {tmp_path / 'nope.fbx'}: no such file or folder"


def test_configuration_survives_pickle_and_stays_frozen():
    import copy
    import pickle

    cfg = CheckConfig(select=("ngon",), severity={"ngon": "error"}, max_sides=5)
    cfg.active_rules()
    for again in (pickle.loads(pickle.dumps(cfg)), copy.copy(cfg), copy.deepcopy(cfg)):
        assert again == cfg and again.active_rules() == {"ngon": "error"}
        with pytest.raises(AttributeError, match="cannot assign to field 'max_sides'"):
            again.max_sides = 6
