"""The HTML check report: built from a report document, checked as text and in headless Chromium."""

from __future__ import annotations

import io
from html.parser import HTMLParser
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

from brennolex.check.pictures import FilePictures
from brennolex.check.report.html import render_page
from helpers.browser import dump_dom, screenshot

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
    HOSTILE_PATH: FilePictures(thumbnail=_png((90, 90, 90)), uv_layouts=[(HOSTILE_UV, _png((255, 0, 0)))]),
}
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
    for section, fr in zip(page.sections, FILES):
        assert fr["path"] in section["text"]
    assert [r["attrs"]["data-rule"] for r in page.finding_rows] == [
        f["rule"] for fr in FILES for f in fr["findings"]]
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
    assert images == ["thumbnail", "thumbnail", f"UV layout {HOSTILE_UV}"]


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
    assert HOSTILE_PATH in page.sections[1]["text"]


def test_browser_runs_the_page(report):
    dom = dump_dom(report)
    page = Page(dom)
    assert ('data-ready', 'true') in [(k, v) for t, a in page.elements if t == "body" for k, v in a.items()]
    assert page.title == "brennolex check report"           # no injected script ran
    assert page.script_count == 1
    assert not any(t == "img" and a.get("src") == "x" for t, a in page.elements)
    assert [s["attrs"]["id"] for s in page.sections] == ["file-0", "file-1", "file-2"]
    for section, fr in zip(page.sections, FILES):
        assert fr["path"] in section["text"]
        assert "hidden" not in section["attrs"]
    rows = page.finding_rows
    assert len(rows) == len(ALL_MESSAGES)
    assert all("hidden" not in r["attrs"] for r in rows)
    assert [m for m in ALL_MESSAGES if not any(m in r["text"] for r in rows)] == []


def test_browser_screenshot_shows_the_page(report, tmp_path):
    shot = Image.open(screenshot(report, tmp_path / "shot.png")).convert("RGB")
    pixels = np.asarray(shot).reshape(-1, 3)
    background = np.all(pixels == 255, axis=1)
    assert shot.size == (1200, 900)
    assert background.mean() < 0.98                          # text and tables, not a blank page
    # The clean file's thumbnail (an embedded data: image) is on screen.
    assert np.all(pixels == THUMB_GREEN, axis=1).sum() > 50


@pytest.mark.parametrize("fragment, shown_rules, shown_files", [
    ("severity=error", ["non-manifold-edge", "load-error"], ["1", "2"]),
    ("rule=uv-overlap", ["uv-overlap"], ["1"]),
    ("severity=warning,info&rule=ngon", ["ngon"] * 7, ["1"]),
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
