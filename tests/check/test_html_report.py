"""The HTML check report: built from a report document, checked as text and in headless Chromium."""

from __future__ import annotations

import base64
import io
import json
import multiprocessing
import sys
from html.parser import HTMLParser
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from brennolex import render
from brennolex.check.pictures import THUMBNAIL_SIZE, UV_LAYOUT_SIZE, FilePictures
from brennolex.check.report.html import render_page
from brennolex.cli import main
from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii, write_obj
from helpers.browser import dump_dom, screenshot
from helpers.uv_scenes import FLIPPED_FACE, OVERLAP_SET, assert_uv_fills, colour_mask, write_uv_atlas

HOSTILE_NODE = '<script>document.title="pwned"</script>'
HOSTILE_PATH = 'lib/"><img src=x onerror="document.title=1">.fbx'
HOSTILE_UV = "</td><b>uv&amp;"


def _png(colour, size=(16, 16)) -> bytes:
    out = io.BytesIO()
    Image.new("RGB", size, colour).save(out, format="PNG")
    return out.getvalue()


def _finding(rule, severity, node, message, *, count=1, elements=None, uv_set=None, node_id=1):
    f = {"rule": rule, "severity": severity, "node": node, "node_id": None if node is None else node_id}
    if uv_set is not None:
        f["uv_set"] = uv_set
    f.update(message=message, count=count, elements=elements or {})
    return f


# Three files: a clean one, one with findings of every severity (hostile names
# included, one element list cut and one rule with enough findings to fold),
# and one that did not load.
FILES = [
    {"path": "lib/clean.fbx", "status": "ok", "seconds": 0.012, "findings": []},
    {"path": HOSTILE_PATH, "status": "ok", "seconds": 0.5, "findings": [
        _finding("non-manifold-edge", "error", HOSTILE_NODE, "1 edge used by more than two faces",
                 elements={"edges": [[2, 5]]}),
        _finding("uv-overlap", "warning", HOSTILE_NODE, "3 faces overlap in UV set 'uv&amp;'",
                 uv_set=HOSTILE_UV, count=250, elements={"faces": [0, 1, 7]}),
        _finding("uv-flipped", "info", "Plane", "1 face flipped in the unnamed UV set", uv_set="",
                 elements={"faces": [4]}, node_id=9),
        *[_finding("ngon", "info", f"Ngon{i}", f"ngon finding {i}", elements={"faces": [i]}, node_id=20 + i)
          for i in range(7)],
    ]},
    {"path": "lib/broken.obj", "status": "load-error", "seconds": 0.001, "findings": [
        _finding("load-error", "error", None, "file is truncated"),
    ]},
]
DOCUMENT = {
    "schema": "brennolex-check/1",
    "brennolex_version": "0.1.0",
    "ufbx_version": "0.21.2",
    "config": {"fail_on": "error", "max_elements": 3, "node_name_pattern": "</pre><script>x()</script>"},
    "summary": {"files": 3, "files_failed": 2, "errors": 2, "warnings": 1, "infos": 8},
    "files": FILES,
}
THUMB_GREEN = (0, 200, 0)
IMAGES = {
    "lib/clean.fbx": FilePictures(thumbnail=_png(THUMB_GREEN)),
    HOSTILE_PATH: FilePictures(thumbnail=_png((90, 90, 90)), uv_layouts=[(HOSTILE_NODE, HOSTILE_UV, _png((255, 0, 0)))]),
}
# The page lists files with findings first, the worst severity first, then by path.
PAGE_ORDER = [FILES[1], FILES[2], FILES[0]]
ALL_MESSAGES = [f["message"] for fr in FILES for f in fr["findings"]]


class Page(HTMLParser):
    """The parts of a page the tests look at: elements with their attributes and text."""

    def __init__(self, text: str):
        super().__init__(convert_charrefs=True)
        self.elements: list[tuple[str, dict]] = []
        self.stack: list[dict] = []
        self.finding_rows: list[dict] = []
        self.sections: list[dict] = []
        self.title = ""
        self.script_count = 0
        self._in_title = False
        self.feed(text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        self.elements.append((tag, a))
        if tag == "script":
            self.script_count += 1
        if tag == "title":
            self._in_title = True
        cls = a.get("class", "")
        if tag in ("tr", "section", "details") or cls:
            entry = {"tag": tag, "attrs": a, "text": ""}
            if tag == "tr" and cls == "finding":
                self.finding_rows.append(entry)
            if tag == "section":
                self.sections.append(entry)
            self.stack.append(entry)

    def handle_endtag(self, tag):
        if tag == "title":
            self._in_title = False
        for i in range(len(self.stack) - 1, -1, -1):
            if self.stack[i]["tag"] == tag:
                del self.stack[i:]
                break

    def handle_data(self, data):
        if self._in_title:
            self.title += data
        for entry in self.stack:
            entry["text"] += data


@pytest.fixture(scope="module")
def report(tmp_path_factory) -> Path:
    path = tmp_path_factory.mktemp("html") / "report.html"
    path.write_text(render_page(DOCUMENT, IMAGES), encoding="utf-8")
    return path


def test_page_lists_files_findings_and_pictures(report):
    page = Page(report.read_text(encoding="utf-8"))
    assert [s["attrs"]["id"] for s in page.sections] == ["file-0", "file-1", "file-2"]
    for section, fr in zip(page.sections, PAGE_ORDER):
        assert fr["path"] in section["text"]
    assert [r["attrs"]["data-rule"] for r in page.finding_rows] == [
        f["rule"] for fr in PAGE_ORDER for f in fr["findings"]]
    texts = " ".join(r["text"] for r in page.finding_rows)
    for message in ALL_MESSAGES:
        assert message in texts
    assert "(first 3 of 250)" in texts          # a cut element list says so
    assert "faces: 0, 1, 7" in texts and "edges: [2, 5]" in texts
    # Findings are folded per rule; a rule with many findings starts folded.
    groups = {a["data-rule"]: "open" in a for t, a in page.elements if t == "details" and "data-rule" in a}
    assert groups == {"non-manifold-edge": True, "uv-overlap": True, "uv-flipped": True, "ngon": False,
                      "load-error": True}
    images = [a["alt"] for t, a in page.elements if t == "img"]
    assert images == ["thumbnail", "thumbnail", f"UV layout {HOSTILE_NODE} {HOSTILE_UV}"]


def test_page_references_nothing_outside_itself(report):
    text = report.read_text(encoding="utf-8")
    lowered = text.lower()
    for needle in ("http:", "https:", "ftp:", "@import", "url(", "//fonts", "src=\"//", "href=\"//"):
        assert needle not in lowered, needle
    page = Page(text)
    for tag, attrs in page.elements:
        for name in ("src", "href", "action", "poster", "data", "srcset"):
            if name in attrs:
                value = attrs[name]
                if name == "href":
                    assert value.startswith("#"), (tag, value)
                else:
                    assert value.startswith("data:image/png;base64,"), (tag, value[:40])
        assert tag not in ("link", "iframe", "object", "embed", "base", "form"), tag
    assert page.script_count == 1


def test_hostile_names_are_text(report):
    text = report.read_text(encoding="utf-8")
    page = Page(text)
    assert "<script>document" not in text and "<img src=x" not in text and "</pre><script>" not in text
    assert page.script_count == 1
    assert page.title == "brennolex check report"
    names = " ".join(r["text"] for r in page.finding_rows)
    assert HOSTILE_NODE in names and HOSTILE_UV in names
    assert HOSTILE_PATH in page.sections[0]["text"]


def test_browser_runs_the_page(report):
    dom = dump_dom(report)
    page = Page(dom)
    assert ('data-ready', 'true') in [(k, v) for t, a in page.elements if t == "body" for k, v in a.items()]
    assert page.title == "brennolex check report"           # no injected script ran
    assert page.script_count == 1
    assert not any(t == "img" and a.get("src") == "x" for t, a in page.elements)
    assert [s["attrs"]["id"] for s in page.sections] == ["file-0", "file-1", "file-2"]
    for section, fr in zip(page.sections, PAGE_ORDER):
        assert fr["path"] in section["text"]
        assert "hidden" not in section["attrs"]
    rows = page.finding_rows
    assert len(rows) == len(ALL_MESSAGES)
    assert all("hidden" not in r["attrs"] for r in rows)
    assert [m for m in ALL_MESSAGES if not any(m in r["text"] for r in rows)] == []


def _legend_items(text: str) -> list[tuple[str, str]]:
    """The legend's entries: (data-legend, words), in page order."""
    import re

    return [(kind, re.sub(r"<[^>]+>", "", words)) for kind, words in
            re.findall(r'<li data-legend="([a-z]+)">(.*?)</li>', text)]


def test_the_legend_says_what_the_colours_of_the_pictures_mean(report, tmp_path):
    dom = dump_dom(report)
    assert _legend_items(dom) == [
        ("marked", "thumbnails: the faulty edges and faces (degenerate-face, inconsistent-winding, "
                   "non-manifold-edge, open-boundary)"),
        *render.UV_LEGEND]
    # In the browser: the swatches the pictures themselves do not hold (the
    # fixture's pictures are plain green and red), each about 1em square.
    shot = np.asarray(Image.open(screenshot(report, tmp_path / "shot.png")).convert("RGB"))
    assert colour_mask(shot, render.UV_FLIPPED_FILL).sum() > 50
    assert colour_mask(shot, render.UV_STACKED_HATCH).sum() > 5 and colour_mask(shot, render.UV_STACKED_FILL).sum() > 20
    # A page without pictures has no legend.
    assert '<div id="legend">' not in render_page(DOCUMENT, {})


def test_browser_screenshot_shows_the_page(report, tmp_path):
    shot = Image.open(screenshot(report, tmp_path / "shot.png")).convert("RGB")
    pixels = np.asarray(shot).reshape(-1, 3)
    background = np.all(pixels == 255, axis=1)
    assert shot.size == (1200, 900)
    assert background.mean() < 0.98                          # text and tables, not a blank page
    # The clean file's thumbnail (an embedded data: image) is on screen.
    assert np.all(pixels == THUMB_GREEN, axis=1).sum() > 50


@pytest.mark.parametrize("fragment, shown_rules, shown_files", [
    ("severity=error", ["non-manifold-edge", "load-error"], ["0", "1"]),
    ("rule=uv-overlap", ["uv-overlap"], ["0"]),
    ("severity=warning,info&rule=ngon", ["ngon"] * 7, ["0"]),
    ("file=BROKEN", ["load-error"], ["1"]),                     # the file search, in any letter case
    ("file=.obj&rule=ngon", [], []),
    ("severity=error&rule=ngon", [], []),
])
def test_browser_filters_from_fragment(report, fragment, shown_rules, shown_files):
    page = Page(dump_dom(report, fragment))
    visible = [r["attrs"]["data-rule"] for r in page.finding_rows if "hidden" not in r["attrs"]]
    assert visible == shown_rules
    assert [s["attrs"]["data-file-index"] for s in page.sections if "hidden" not in s["attrs"]] == shown_files
    file_rows = [a for t, a in page.elements if t == "tr" and a.get("class") == "file"]
    assert [a["data-file-index"] for a in file_rows if "hidden" not in a] == shown_files
    groups = [a["data-rule"] for t, a in page.elements if t == "details" and "data-rule" in a and "hidden" not in a]
    assert groups == list(dict.fromkeys(shown_rules))


# --- brennolex check --html, end to end -------------------------------------------

HOSTILE_NODE_IN_FILE = "<script>document.title=1</script>"
HOSTILE_FILE = "<b>bold&amp;.fbx"


@pytest.fixture(scope="module")
def library(tmp_path_factory) -> Path:
    """A UV atlas with overlap and flip, a file and a node with hostile names, a
    file that does not load and an OBJ without UVs."""
    lib = tmp_path_factory.mktemp("library")
    write_uv_atlas(lib)
    tri = MeshSpec("Tri", positions=[(0, 0, 0), (1, 0, 0), (0, 1, 0)], faces=[[0, 1, 2]])
    write_fbx_ascii(lib / HOSTILE_FILE, SceneSpec(nodes=[NodeSpec(HOSTILE_NODE_IN_FILE, mesh=tri)]))
    (lib / "broken.fbx").write_bytes(b"Kaydara FBX Binary  \x00\x1a\x00" + b"\xff" * 40)
    write_obj(lib / "quad.obj", [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], [[0, 1, 2, 3]])
    return lib


def _check(capsys, *args) -> tuple[int, str, str]:
    try:
        code = main(["check", "--no-progress", *map(str, args)])
    except SystemExit as exc:
        code = exc.code
    captured = capsys.readouterr()
    return code, captured.out, captured.err


def _without_seconds(report: dict) -> dict:
    return {**report, "files": [{**f, "seconds": 0} for f in report["files"]]}


def _data_png(src: str) -> np.ndarray:
    prefix = "data:image/png;base64,"
    assert src.startswith(prefix)
    with Image.open(io.BytesIO(base64.b64decode(src[len(prefix):]))) as png:
        assert png.format == "PNG"
        return np.asarray(png.convert("RGB"))


@pytest.fixture(scope="module")
def checked(library, tmp_path_factory):
    """The library checked once with --html (two workers) and once without; the JSON reports of both."""
    out = tmp_path_factory.mktemp("out")
    runs = {}
    for name, extra in (("html", ["--html", out / "report.html"]), ("plain", [])):
        code = main(["check", "--no-progress", "--jobs", "2", "--format", "json", "-o", str(out / f"{name}.json"),
                     str(library), *map(str, extra)])
        runs[name] = (code, json.loads((out / f"{name}.json").read_text()))
    return out / "report.html", runs


def test_check_html_leaves_the_json_report_alone(checked):
    _, runs = checked
    (code_html, with_html), (code_plain, plain) = runs["html"], runs["plain"]
    assert code_html == code_plain == 1
    assert _without_seconds(with_html) == _without_seconds(plain)
    assert "pictures" not in json.dumps(with_html)
    assert [f["path"].rsplit("/", 1)[1] for f in with_html["files"]] == sorted(
        ["atlas.fbx", HOSTILE_FILE, "broken.fbx", "quad.obj"])


def test_check_html_pictures(checked):
    page_path, runs = checked
    report = runs["html"][1]
    text = page_path.read_text(encoding="utf-8")
    assert "http:" not in text and "https:" not in text
    page = Page(text)
    thumbs = [a for t, a in page.elements if t == "img" and a.get("alt") == "thumbnail"]
    # Every file that loaded has a thumbnail (the broken one has none), drawn at the thumbnail size.
    assert len(thumbs) == 3
    for a in thumbs:
        image = _data_png(a["src"])
        assert image.shape == (THUMBNAIL_SIZE, THUMBNAIL_SIZE, 3)
        assert (image != 255).any()
    # One UV layout: the atlas's "overlap" set, red exactly on the overlapping faces.
    layouts = [a for t, a in page.elements if t == "img" and a.get("alt", "").startswith("UV layout")]
    assert [a["alt"] for a in layouts] == ["UV layout Atlas overlap"]
    layout = _data_png(layouts[0]["src"])
    assert_uv_fills(layout[:UV_LAYOUT_SIZE], OVERLAP_SET[:2], [OVERLAP_SET[FLIPPED_FACE]])
    np.testing.assert_array_equal(layout[UV_LAYOUT_SIZE:], render.draw_uv_legend(UV_LAYOUT_SIZE))
    uv_rules = {(f["rule"], f["uv_set"]) for fr in report["files"] for f in fr["findings"] if "uv_set" in f}
    assert uv_rules == {("uv-overlap", "overlap"), ("uv-flipped", "overlap")}


def _page_order(files: list[dict]) -> list[dict]:
    """The files as the page lists them: by their worst finding (errors, warnings, infos, none), then by path."""
    ranks = {"error": 0, "warning": 1, "info": 2}
    return sorted(files, key=lambda fr: (min([ranks[f["severity"]] for f in fr["findings"]] + [3]), fr["path"]))


def _matching(row: dict, report: dict) -> dict:
    """The one finding of the row's file and rule whose message and node the row shows."""
    fr = _page_order(report["files"])[int(row["attrs"]["data-file"])]
    found = [f for f in fr["findings"] if f["rule"] == row["attrs"]["data-rule"]
             and f["message"] in row["text"] and (f["node"] is None or f["node"] in row["text"])]
    assert len(found) == 1, (row, found)
    return found[0]


def test_check_html_in_browser(checked, tmp_path):
    page_path, runs = checked
    report = runs["html"][1]
    page = Page(dump_dom(page_path))
    assert page.title == "brennolex check report" and page.script_count == 1
    assert [s["text"].split("status:")[0] for s in page.sections] == [f["path"] for f in _page_order(report["files"])]
    # Every finding once, under its file (the page groups a file's findings by rule).
    expected = sorted((str(i), f["rule"], f["message"], f["node"] or "")
                      for i, fr in enumerate(_page_order(report["files"])) for f in fr["findings"])
    shown = sorted((r["attrs"]["data-file"], r["attrs"]["data-rule"], f["message"], f["node"] or "")
                   for r in page.finding_rows for f in [_matching(r, report)])
    assert shown == expected
    assert all("hidden" not in r["attrs"] for r in page.finding_rows)
    assert any(HOSTILE_NODE_IN_FILE in r["text"] for r in page.finding_rows)
    shot = np.asarray(Image.open(screenshot(page_path, tmp_path / "shot.png", 1200, 1600)).convert("RGB"))
    assert np.all(shot == 255, axis=2).mean() < 0.98
    assert colour_mask(shot, render.UV_OVERLAP_FILL).sum() > 100     # the UV layout shows, overlaps red


@pytest.mark.parametrize("setup, args, message", [
    ("no-pillow", [], "brennolex check: error: --html: writing PNG files needs Pillow: "
                      "pip install 'brennolex[render]'\n"),
    ("", ["--html", "{missing}/report.html"],
     "brennolex check: error: {missing}/report.html: the folder for the HTML report does not exist\n"),
    ("", ["--html", "{folder}"], "brennolex check: error: {folder}: cannot write the HTML report: "),
])
def test_check_html_failures(library, tmp_path, monkeypatch, capsys, setup, args, message):
    names = {"missing": tmp_path / "missing", "folder": tmp_path / "taken"}
    (tmp_path / "taken").mkdir()
    if setup == "no-pillow":
        monkeypatch.setitem(sys.modules, "PIL", None)      # as if Pillow were not installed
        args = ["--html", tmp_path / "report.html"]
    code, out, err = _check(capsys, library / "quad.obj", "--jobs", "1",
                            *[str(a).format(**names) for a in args])
    assert code == 2
    assert err.startswith(message.format(**names)) and len(err.splitlines()) == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["taken"]
    assert list((tmp_path / "taken").iterdir()) == []


@pytest.mark.parametrize("executor", ["pool", "process-executor", "none"])
def test_pictures_travel_back_with_results(library, executor):
    """Pictures are drawn where the file is checked and come back with its result,
    through the local worker pool or any executor; they do not change the result's data."""
    import concurrent.futures as cf

    from brennolex.check import CheckConfig, check_paths

    paths = [library / "atlas.fbx", library / "broken.fbx"]
    plain = check_paths(paths, CheckConfig(), jobs=1)
    if executor == "process-executor":
        with cf.ProcessPoolExecutor(1, mp_context=multiprocessing.get_context("spawn")) as pool:
            run = check_paths(paths, CheckConfig(), executor=pool, pictures=True)
    else:
        run = check_paths(paths, CheckConfig(), jobs=1, pictures=executor == "pool")
    assert [r.to_json() | {"seconds": 0} for r in run.files] == [r.to_json() | {"seconds": 0} for r in plain.files]
    atlas, broken = run.files
    assert broken.pictures is None and all(r.pictures is None for r in plain.files)
    if executor == "none":
        assert atlas.pictures is None
        return
    assert atlas.pictures.thumbnail.startswith(b"\x89PNG\r\n\x1a\n")
    assert [(node, name) for node, name, _ in atlas.pictures.uv_layouts] == [("Atlas", "overlap")]


def test_file_name_that_is_not_utf8():
    """A file name with stray bytes (as os.fsdecode gives them) still makes a page that can be written."""
    name = b"lib/bad\xffname.obj".decode("utf-8", "surrogateescape")
    document = {**DOCUMENT, "files": [{"path": name, "status": "ok", "seconds": 0.0, "findings": []}]}
    text = render_page(document)
    text.encode("utf-8")
    assert "lib/bad\\udcffname.obj" in text


def test_check_html_with_a_warm_cache_still_draws_every_file(library, tmp_path, capsys):
    cache, page_path = tmp_path / "results.db", tmp_path / "report.html"
    assert _check(capsys, "--cache", cache, "--format", "json", library)[0] == 1  # fills the cache
    code, out, _ = _check(capsys, "--cache", cache, "--format", "json", "--html", page_path, library)
    assert code == 1
    assert [f["cached"] for f in json.loads(out)["files"]] == [False] * 4
    thumbs = [a for t, a in Page(page_path.read_text(encoding="utf-8")).elements
              if t == "img" and a.get("alt") == "thumbnail"]
    assert len(thumbs) == 3
    code, out, _ = _check(capsys, "--cache", cache, "--format", "json", library)
    assert [f["cached"] for f in json.loads(out)["files"]] == [True] * 4  # and the results were stored


# --- the page in the browser: chart, search, width, red marks -------------------------

_PROBE = """
var visible = function (sel) {
  return Array.prototype.slice.call(document.querySelectorAll(sel)).filter(function (e) { return !e.hidden; });
};
var rules = function () { return visible('tr.finding').map(function (r) { return r.dataset.rule; }); };
var files = function () { return visible('section[data-file-index]').map(function (s) { return s.dataset.fileIndex; }); };
var rows = function () { return visible('tr.file').map(function (r) { return r.dataset.fileIndex; }); };
var out = {start: {rules: rules().length, files: files()}};
var bar = document.querySelector('#rule-chart button[data-rule="ngon"]');
bar.click();
out.clicked = {rules: rules(), files: files(), rows: rows(), pressed: bar.getAttribute('aria-pressed'),
               select: document.getElementById('rule-filter').value, hash: location.hash};
bar.click();
out.again = {rules: rules().length, files: files(), pressed: bar.getAttribute('aria-pressed')};
var search = document.getElementById('file-search');
search.value = 'CLEAN';
search.dispatchEvent(new Event('input'));
out.search = {files: files(), rows: rows(), rules: rules().length};
out.width = [document.documentElement.scrollWidth, document.documentElement.clientWidth];
document.body.dataset.probe = JSON.stringify(out);
"""


def _probed(page: Path, tmp_path: Path) -> dict:
    """What the probe script saw, run after the page's own script in a 1,280 px wide window (the
    copy of the page it runs in has no content security policy, so that the probe may run)."""
    import re

    text = re.sub(r'<meta http-equiv="Content-Security-Policy"[^>]*>', "", page.read_text(encoding="utf-8"))
    probe_page = tmp_path / "probed.html"
    probe_page.write_text(text.replace("</body>", f"<script>{_PROBE}</script></body>"), encoding="utf-8")
    body = [a for t, a in Page(dump_dom(probe_page, width=1280)).elements if t == "body"][0]
    return json.loads(body["data-probe"])


def test_rule_chart_counts_findings_and_files(report):
    page = Page(report.read_text(encoding="utf-8"))
    buttons = [a for t, a in page.elements if t == "button"]
    assert [a["data-rule"] for a in buttons] == ["load-error", "non-manifold-edge", "uv-overlap", "ngon", "uv-flipped"]
    text = report.read_text(encoding="utf-8")
    for rule_id, shown in (("ngon", "7 in 1 file"), ("load-error", "1 in 1 file"), ("uv-flipped", "1 in 1 file")):
        start = text.index(f'<button type="button" data-rule="{rule_id}"')
        assert shown in text[start:text.index("</button>", start)]


def test_browser_chart_filters_on_click_and_search_finds_files(report, tmp_path):
    seen = _probed(report, tmp_path)
    assert seen["start"] == {"rules": len(ALL_MESSAGES), "files": ["0", "1", "2"]}
    assert seen["clicked"] == {"rules": ["ngon"] * 7, "files": ["0"], "rows": ["0"], "pressed": "true",
                               "select": "ngon", "hash": "#rule=ngon"}
    assert seen["again"] == {"rules": len(ALL_MESSAGES), "files": ["0", "1", "2"], "pressed": "false"}
    assert seen["search"] == {"files": ["2"], "rows": ["2"], "rules": 0}      # lib/clean.fbx, no findings
    scroll_width, client_width = seen["width"]
    assert scroll_width <= client_width <= 1280


LONG = "x" * 300
WIDE_DOCUMENT = {**DOCUMENT, "files": [
    {"path": f"lib/{LONG}/{LONG}.fbx", "status": "ok", "seconds": 0.1, "findings": [
        _finding("non-manifold-edge", "error", "N" * 300, "m" * 400, count=500,
                 elements={"edges": [[k, k + 1] for k in range(100)]}),
        _finding("uv-overlap", "warning", "UVNode" * 40, "overlap " * 80, uv_set="U" * 200,
                 elements={"faces": list(range(100))})]},
    *FILES]}


def test_browser_page_needs_no_horizontal_scrolling(tmp_path):
    """At 1,280 px, long paths, names, messages and element lists wrap inside the page."""
    page = tmp_path / "wide.html"
    page.write_text(render_page(WIDE_DOCUMENT, {WIDE_DOCUMENT["files"][0]["path"]: FilePictures(
        thumbnail=_png((90, 90, 90), (128, 128)), uv_layouts=[("N" * 300, "U" * 200, _png((0, 0, 255), (320, 320)))])}),
        encoding="utf-8")
    scroll_width, client_width = _probed(page, tmp_path)["width"]
    assert scroll_width <= client_width <= 1280


def test_check_html_lists_failing_files_first(library, tmp_path, capsys):
    """The page's files: errors first (the file that does not load), then warnings, each by path."""
    code, _, _ = _check(capsys, "--jobs", "1", "--format", "json", "--html", tmp_path / "r.html", library)
    page = Page((tmp_path / "r.html").read_text(encoding="utf-8"))
    order = [s["text"].split("status:")[0].rsplit("/", 1)[1] for s in page.sections]
    assert order == ["broken.fbx", HOSTILE_FILE, "atlas.fbx", "quad.obj"]


def test_browser_screenshot_shows_faulty_elements_red(tmp_path, capsys):
    """The sample library's fin: its non-manifold edge drawn red on the thumbnail, seen in the browser."""
    from brennolex._sample import write_sample_library

    lib = tmp_path / "lib"
    write_sample_library(lib)
    page_path = tmp_path / "fin.html"
    code, _, _ = _check(capsys, "--jobs", "1", "--html", page_path, lib / "fin.fbx", lib / "crate.fbx")
    assert code == 1
    # The legend's red swatch aside: the page as shown, its legend hidden.
    text = page_path.read_text(encoding="utf-8")
    assert text.count('<div id="legend">') == 1
    page_path.write_text(text.replace('<div id="legend">', '<div id="legend" hidden>'), encoding="utf-8")
    shot = np.asarray(Image.open(screenshot(page_path, tmp_path / "shot.png", 1280, 1000)).convert("RGB"))
    red = colour_mask(shot, render.MARK_COLOR)
    assert red.sum() > 30
    # all of it within one thumbnail (128 pixels and its border), the fin's: the crate has no marks
    ys, xs = np.nonzero(red)
    assert ys.max() - ys.min() < 130 and xs.max() - xs.min() < 130
    thumbs = [_data_png(a["src"]) for t, a in Page(page_path.read_text(encoding="utf-8")).elements
              if t == "img" and a.get("alt") == "thumbnail"]
    assert [colour_mask(t, render.MARK_COLOR).sum() > 0 for t in thumbs] == [True, False]
