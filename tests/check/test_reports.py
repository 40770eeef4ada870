"""Reports of `brennolex check`: JSON and JUnit shape, text lines, output files, terminals and closed pipes."""

from __future__ import annotations

import json
import os
import pty
import select
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

import _brennolex_native as native
import brennolex
from brennolex._sample import write_sample_library
from brennolex.check import CheckConfig, FileResult, Finding, check_paths
from brennolex.check.report import FORMATS, render
from helpers.check_cli import cli_env, run_check


@pytest.fixture
def library(tmp_path):
    lib = tmp_path / "lib"
    write_sample_library(lib)
    (lib / "zz_broken.fbx").write_bytes(b"not a scene at all")
    return lib


def test_json_report_shape(library):
    proc = run_check(library, "--format", "json", "--max-elements", "2")
    assert proc.returncode == 1 and proc.stderr == ""
    doc = json.loads(proc.stdout)
    assert list(doc) == ["schema", "brennolex_version", "ufbx_version", "config", "summary", "files"]
    assert doc["schema"] == "brennolex-check/1"
    assert doc["brennolex_version"] == brennolex.__version__ and doc["ufbx_version"] == native.ufbx_version()
    assert doc["config"]["max_elements"] == 2 and doc["config"]["fail_on"] == "error"
    assert doc["summary"] == {"files": 8, "files_failed": 2, "errors": 2, "warnings": 3, "infos": 8}
    names = [os.path.basename(f["path"]) for f in doc["files"]]
    assert names == ["crate.fbx", "fin.fbx", "floor.fbx", "mask.fbx", "painted_box.obj", "rock.obj", "sample.fbx", "zz_broken.fbx"]
    for f in doc["files"]:
        assert list(f) == ["path", "status", "seconds", "cached", "findings", "measures"] and f["seconds"] >= 0
        assert f["cached"] is False
    by_name = dict(zip(names, doc["files"]))
    assert by_name["crate.fbx"]["findings"] == [] and by_name["crate.fbx"]["status"] == "ok"
    fin = by_name["fin.fbx"]["findings"]
    assert fin[0] == {"rule": "non-manifold-edge", "severity": "error", "node": "FinBox",
                      "node_id": fin[0]["node_id"], "message": "1 edge shared by more than two faces",
                      "count": 1, "elements": {"edges": [[5, 6]]}}
    assert isinstance(fin[0]["node_id"], int)
    assert fin[1]["rule"] == "open-boundary" and fin[1]["count"] == 3 and len(fin[1]["elements"]["edges"]) == 2
    flipped = by_name["floor.fbx"]["findings"][1]
    assert flipped["rule"] == "uv-flipped" and flipped["uv_set"] == "UVMap" and flipped["elements"] == {"faces": [2, 5]}
    assert all("uv_set" not in x for x in fin)
    broken = by_name["zz_broken.fbx"]
    assert broken["status"] == "load-error"
    assert broken["findings"] == [{"rule": "load-error", "severity": "error", "node": None, "node_id": None,
                                   "message": broken["findings"][0]["message"], "count": 1, "elements": {}}]
    assert broken["findings"][0]["message"] == "the file ends too early (truncated)"


def test_json_report_text_is_the_standard_encoding(library):
    run = check_paths([library], CheckConfig(), jobs=1)
    text = render("json", run.files, run.config)
    assert text == json.dumps(run.to_json(), indent=2, allow_nan=False) + "\n"


def test_junit_report(library, tmp_path):
    out = tmp_path / "report.xml"
    proc = run_check(library, "--format", "junit", "-o", out, "--fail-on", "warning")
    assert proc.returncode == 1 and proc.stdout == ""
    root = ET.parse(out).getroot()
    assert root.tag == "testsuites"
    suite, = root
    assert suite.tag == "testsuite" and suite.get("name") == "brennolex.check"
    assert (suite.get("tests"), suite.get("failures"), suite.get("errors")) == ("8", "3", "1")
    cases = {os.path.basename(c.get("name")): c for c in suite}
    assert all(c.get("classname") == "brennolex.check" and float(c.get("time")) >= 0 for c in suite)
    assert [child.tag for child in cases["crate.fbx"]] == []
    assert [child.tag for child in cases["floor.fbx"]] == []  # infos only: below --fail-on warning
    failure, = cases["mask.fbx"]
    assert failure.tag == "failure" and failure.get("message") == "1 findings at or above warning"
    assert failure.text.splitlines()[0] == ("warning uv-overlap ['Mask', uv 'UVMap']: 3 faces overlapping other "
                                           "faces in UV set 'UVMap' (faces 6, 7, 8)")
    error, = cases["zz_broken.fbx"]
    assert error.tag == "error" and error.get("type") == "load-error"
    assert [c.tag for c in cases["fin.fbx"]] == ["failure"]
    assert not list(tmp_path.glob(".report.xml.*"))  # no temporary file left behind


@pytest.mark.parametrize("where, shown", [
    ("inside", "fin.fbx"),            # below the current folder: relative to it
    ("outside", "{lib}/fin.fbx"),     # elsewhere: the path as found
])
def test_text_report_paths_and_summary(library, where, shown):
    cwd = library if where == "inside" else library.parent / "elsewhere"
    cwd.mkdir(exist_ok=True)
    proc = run_check(library.resolve() if where == "inside" else library, cwd=cwd)
    lines = proc.stdout.splitlines()
    fin = shown.format(lib=library)
    assert lines[0].startswith(f"{fin}: error non-manifold-edge ['FinBox']: ")
    assert lines[0].endswith(" (edge [5, 6])")
    assert lines[1].startswith(f"{fin}: info open-boundary ['FinBox']: ")
    if where == "inside":     # short enough for all three
        assert lines[1].endswith(" (edges [5, 8], [6, 9], [8, 9])")
    assert all(len(line) <= 100 or _elements_shown(line) <= 1 for line in lines)   # cut at the default width
    assert lines[-1] == "8 files checked, 2 failed at error or above: 2 errors, 3 warnings, 8 infos"
    assert "\033[" not in proc.stdout and proc.stderr == ""  # no colour, no progress without a terminal


def _elements_shown(line: str) -> int:
    """How many elements a report line lists (0: none)."""
    if not line.endswith(")") or " (" not in line:
        return 0
    items = line.rsplit(" (", 1)[1][:-1].partition(" ")[2].removesuffix(", ...")
    return items.count("[") if "[" in items else len(items.split(", "))


EDGES = Finding("open-boundary", "info", "open edges", node="N", count=3, elements={"edges": [[5, 8], [6, 9], [8, 9]]})
HEAD = "a.fbx: info open-boundary ['N']: open edges"


@pytest.mark.parametrize("finding, width, tail", [
    (EDGES, 200, " (edges [5, 8], [6, 9], [8, 9])"),
    (EDGES, len(HEAD + " (edges [5, 8], [6, 9], [8, 9])"), " (edges [5, 8], [6, 9], [8, 9])"),
    (EDGES, len(HEAD + " (edges [5, 8], [6, 9], [8, 9])") - 1, " (edges [5, 8], [6, 9], ...)"),
    (EDGES, len(HEAD + " (edges [5, 8], [6, 9], ...)") - 1, " (edges [5, 8], ...)"),
    (EDGES, 10, " (edges [5, 8], ...)"),                      # at least one element, whatever the width
    (Finding("open-boundary", "info", "open edges", node="N", count=250, elements={"edges": [[5, 8], [6, 9]]}),
     200, " (edges [5, 8], [6, 9], ...)"),                   # more than the report lists
    (Finding("open-boundary", "info", "open edges", node="N", count=1, elements={"edges": [[5, 8]]}),
     200, " (edge [5, 8])"),
    (Finding("open-boundary", "info", "open edges", node="N", count=1, elements={"faces": [7]}), 200, " (face 7)"),
    (Finding("open-boundary", "info", "open edges", node="N", count=2, elements={"vertices": [7, 9]}),
     200, " (vertices 7, 9)"),
    (Finding("open-boundary", "info", "open\tedges", node="N"), 200, ""),   # a tab in a message is a space
])
def test_text_report_element_lists_fit_the_width(finding, width, tail):
    config = CheckConfig()
    text = render("text", [FileResult("a.fbx", "ok", 0.0, [finding])], config, width=width)
    line, summary = text.splitlines()
    assert line == HEAD + tail
    assert len(line) <= width or _elements_shown(line) == 1
    assert summary == "1 file checked, 0 failed at error or above: 0 errors, 0 warnings, 1 info"


def test_terminal_width_cuts_the_lines(library):
    """On a terminal, a line is as wide as the terminal (here 70 columns) unless it shows one element only."""
    import re

    out, _ = _run_on_pty([library, "--jobs", "1", "--no-progress"], cwd=library, COLUMNS="70")
    lines = [re.sub("\033\\[[0-9;]*m", "", line) for line in out.replace("\r", "").splitlines()]
    listed = [line for line in lines if line.endswith(")") and " (" in line]
    assert listed and any(line.endswith(", ...)") for line in listed)
    assert all(len(line) <= 70 or _elements_shown(line) == 1 for line in listed), listed


def _with_parts(result: FileResult) -> FileResult:
    """The result with its report parts, as a worker sends it."""
    from brennolex.check.report import file_pieces

    result.rendered = file_pieces(result)
    return result


@pytest.mark.parametrize("color", [False, True])
def test_reports_from_packed_results_are_the_same(library, color):
    """Results that crossed a process or came from the cache (packed) give the
    reports that the results themselves give; every finding is one text line."""
    run = check_paths([library], CheckConfig(), jobs=1)
    odd = FileResult("odd.obj", "crash", 0.5, [Finding("crash", "error", "checking failed:\nline two\r\n")])
    fresh = [*run.files, odd]
    for fmt in FORMATS:
        packed = [FileResult.unpack(r.path, _with_parts(FileResult(r.path, r.status, r.seconds, r.findings,
                                                                    measures=r.measures)).pack())
                  for r in fresh]
        assert all(r.rendered is not None for r in packed)
        assert render(fmt, packed, run.config, color=color) == render(fmt, fresh, run.config, color=color)
    text = render("text", fresh, run.config)
    assert "odd.obj: error crash: checking failed: line two  \n" in text


def test_writers_take_results_and_config_only(library):
    run = check_paths([library], CheckConfig(fail_on="never"), jobs=1)
    text = render("text", run.files, run.config)
    assert text.splitlines()[-1] == "8 files checked: 2 errors, 3 warnings, 8 infos" and run.exit_code == 0
    assert json.loads(render("json", run.files, run.config))["summary"]["files_failed"] == 0
    assert "\033[31;1merror\033[0m" in render("text", run.files, run.config, color=True)


def _run_on_pty(args, cwd=None, **env):
    """Run the CLI with stdout and stderr on one terminal; return everything it wrote and the status."""
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "brennolex", "check", *map(str, args)], stdout=slave,
                            stderr=slave, stdin=subprocess.DEVNULL, env=cli_env(**env), close_fds=True, cwd=cwd)
    os.close(slave)
    out = b""
    while True:
        ready, _, _ = select.select([master], [], [], 60)
        if not ready:
            break
        try:
            chunk = os.read(master, 65536)
        except OSError:  # the terminal closed
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    return out.decode(), proc.wait(timeout=60)


def test_colour_and_progress_only_on_a_terminal(library):
    out, status = _run_on_pty([library, "--jobs", "1"])
    assert status == 1
    assert "\033[31;1merror\033[0m" in out
    assert "8/8 files" in out and "\r[" in out
    out, _ = _run_on_pty([library, "--jobs", "1", "--no-progress"])
    assert "8/8 files" not in out and "\033[31;1merror" in out


@pytest.mark.parametrize("command", ["inspect", "check"])
def test_closed_pipe_ends_quietly(tmp_path, command):
    write_sample_library(tmp_path)
    files = [str(tmp_path / "sample.fbx")] * 400
    args = files if command == "inspect" else [tmp_path, "--select", "loose-geometry", "--format", "json",
                                               "--max-elements", "100000"]
    if command == "check":  # 40,000 loose vertices: a report far larger than a pipe's buffer
        from brennolex.scenewriter import write_obj
        write_obj(tmp_path / "loose.obj", [(i, 0, 0) for i in range(40_000)], [[0, 1, 2]])
    proc = subprocess.Popen([sys.executable, "-m", "brennolex", command, *map(str, args)], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=cli_env())
    proc.stdout.readline()
    proc.stdout.close()
    err = proc.stderr.read().decode()
    status = proc.wait(timeout=120)
    assert err == "" and status == 141


def test_junit_stays_well_formed_with_control_characters():
    from brennolex.check import FileResult, Finding
    results = [FileResult("a\x01b.fbx", "load-error", 0.1, [Finding("load-error", "error", "bad \x00 byte")])]
    root = ET.fromstring(render("junit", results, CheckConfig()).split("\n", 1)[1])
    case = root.find("testsuite/testcase")
    assert case.get("name") == "a\ufffdb.fbx" and case.find("error").get("message") == "load-error: bad \ufffd byte"


# Whether a file whose findings are all of one severity fails at each --fail-on threshold.
FAILS_AT = {
    "error": {"error": True, "warning": True, "info": True, "never": False},
    "warning": {"error": False, "warning": True, "info": True, "never": False},
    "info": {"error": False, "warning": False, "info": True, "never": False},
}


@pytest.mark.parametrize("packed", [False, True], ids=["findings", "packed"])
@pytest.mark.parametrize("fail_on", ["error", "warning", "info", "never"])
@pytest.mark.parametrize("severity", ["error", "warning", "info"])
def test_a_file_fails_at_every_threshold_its_findings_reach(severity, fail_on, packed):
    findings = [Finding("naming", severity, "a finding"), Finding("ngon", severity, "another")]
    result = FileResult("only.obj", "ok", 0.5, findings)
    clean = FileResult("clean.obj", "ok", 0.5, [])
    if packed:   # as it comes from a worker or the cache: counts without Finding objects
        result, clean = (FileResult.unpack(r.path, r.pack()) for r in (result, clean))
    expected = FAILS_AT[severity][fail_on]
    assert result.failed(fail_on) is expected and clean.failed(fail_on) is False
    config = CheckConfig(fail_on=fail_on)
    summary = json.loads(render("json", [result, clean], config))["summary"]
    assert summary == {"files": 2, "files_failed": int(expected), "errors": 2 * (severity == "error"),
                       "warnings": 2 * (severity == "warning"), "infos": 2 * (severity == "info")}
    last = render("text", [result, clean], config).splitlines()[-1]
    assert (f", {int(expected)} failed at {fail_on} or above:" in last) is (fail_on != "never")
    from brennolex.check.runner import CheckRun
    assert CheckRun(config, [result, clean]).exit_code == int(expected)


def test_results_cache_and_configuration_know_nothing_of_reports():
    # Reports depend on results, never the reverse.
    code = ("import sys; import brennolex.check.results, brennolex.check.cache, brennolex.check.config; "
            "print(sorted(m for m in sys.modules if m.startswith('brennolex.check.report')))")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=60)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "[]\n", "")
