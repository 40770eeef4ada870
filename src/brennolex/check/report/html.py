"""The HTML report of ``brennolex check``: one self-contained page.

The page holds what the JSON report holds (:func:`..json.report_data`) plus
the pictures each result carries (a thumbnail and UV layouts as PNG bytes,
drawn in the workers), which are embedded as ``data:`` URIs. It references
nothing outside itself: no scripts, styles, fonts or images from elsewhere,
and a content security policy that forbids loading any, so it opens from disk
with no network. Every string from the report (paths, node names, messages)
is escaped; the one inline script is allowed by its hash only.

Filters by severity and by rule run in the page. They can be preset from the
address's fragment, e.g. ``report.html#severity=error,warning&rule=uv-overlap``,
and the page keeps the fragment in step with the controls.
"""

from __future__ import annotations

import base64
import hashlib
import json
from html import escape
from typing import Any, Mapping, Sequence

from ..config import CheckConfig
from ..pictures import MARKED_RULES, FilePictures
from ..results import FileResult
from .json import report_data

__all__ = ["render_html", "render_page"]

SEVERITIES = ("error", "warning", "info")
_SEVERITY_TITLE = {"error": "errors", "warning": "warnings", "info": "infos"}
# Rule groups with at most this many findings start unfolded.
_OPEN_GROUP_LIMIT = 5


def _e(value: Any) -> str:
    """Text or attribute value, escaped (quotes included). A file name that is
    not valid UTF-8 shows its stray bytes as ``\\udcXX`` escapes."""
    text = "" if value is None else str(value)
    if not text.isascii():
        text = text.encode("utf-8", "backslashreplace").decode("utf-8")
    return escape(text, quote=True)


def _png_uri(png: bytes) -> str:
    return "data:image/png;base64," + base64.b64encode(png).decode("ascii")


_STYLE = """
:root { --error: #b00020; --warning: #9a6700; --info: #3559a8; --line: #d8d8d8; }
html, body { overflow-wrap: anywhere; }
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #1b1b1b; background: #fff; }
h1 { font-size: 1.5em; margin: 0 0 .4em; }
h2 { font-size: 1.15em; margin: 1.6em 0 .4em; word-break: break-all; }
table { border-collapse: collapse; margin: .4em 0; }
th, td { border-bottom: 1px solid var(--line); padding: .25em .6em; text-align: left; vertical-align: top; }
th { background: #f3f3f3; }
td.num, th.num { text-align: right; font-variant-numeric: tabular-nums; }
#files, table.findings { width: 100%; table-layout: fixed; }
#files td.path, table.findings td { word-break: break-word; }
#files col.picture { width: 146px; } #files col.status { width: 7em; } #files col.count { width: 6.5em; }
table.findings col.sev { width: 6.5em; } table.findings col.node { width: 14%; } table.findings col.uv { width: 9%; }
table.findings col.count { width: 4.5em; } table.findings col.elements { width: 26%; }
.summary td { font-weight: 600; }
.sev-error { color: var(--error); font-weight: 600; }
.sev-warning { color: var(--warning); font-weight: 600; }
.sev-info { color: var(--info); }
.status-ok { color: #1a7f37; }
.status-load-error, .status-crash, .status-timeout, .status-memory-limit { color: var(--error); font-weight: 600; }
img.thumb { width: 128px; height: 128px; border: 1px solid var(--line); }
figure { display: inline-block; margin: .4em 1em .4em 0; max-width: 100%; }
figure img { width: 320px; height: auto; max-width: 100%; border: 1px solid var(--line); }
#legend { border: 1px solid var(--line); padding: .3em .8em; margin: 1em 0; font-size: .9em; }
#legend ul { list-style: none; padding: 0; margin: .2em 0; }
#legend li { display: inline-block; margin: .1em 1.4em .1em 0; }
#legend .swatch { display: inline-block; width: 1em; height: 1em; vertical-align: -.15em; margin-right: .35em;
  box-sizing: border-box; border: 1px solid #242834; }
figcaption { font-size: .9em; color: #555; max-width: 320px; }
details.rule { margin: .3em 0; }
details.rule > summary { cursor: pointer; }
.elements { font-family: ui-monospace, monospace; font-size: .9em; word-break: break-all; }
.more { color: #666; font-style: italic; }
#filters { border: 1px solid var(--line); padding: .5em .8em; margin: 1em 0; }
#filters label { margin-right: 1em; }
#rule-chart { list-style: none; padding: 0; margin: .6em 0 0; max-width: 56em; }
#rule-chart li { margin: 2px 0; }
#rule-chart button { display: flex; width: 100%; align-items: center; gap: .6em; border: 1px solid transparent;
  background: none; padding: 1px 4px; font: inherit; cursor: pointer; text-align: left; }
#rule-chart button:hover { border-color: var(--line); }
#rule-chart button[aria-pressed="true"] { border-color: #555; background: #f3f3f3; }
#rule-chart .rule-name { flex: 0 0 14em; overflow-wrap: anywhere; }
#rule-chart .bar-track { flex: 1 1 auto; height: .8em; background: #f0f0f0; }
#rule-chart .bar { display: block; height: 100%; background: var(--info); }
#rule-chart .bar.sev-error { background: var(--error); } #rule-chart .bar.sev-warning { background: var(--warning); }
#rule-chart .rule-count { flex: 0 0 9em; text-align: right; font-variant-numeric: tabular-nums; }
#file-search { width: 22em; max-width: 100%; }
pre { background: #f6f6f6; padding: .6em; overflow-x: auto; white-space: pre-wrap; }
.none { color: #666; }
"""

# Plain DOM code; reads and writes the fragment, never the network.
_SCRIPT = """
(function () {
  var sevBoxes = Array.prototype.slice.call(document.querySelectorAll('#filters input[data-severity]'));
  var ruleSelect = document.getElementById('rule-filter');
  var search = document.getElementById('file-search');
  var all = function (sel) { return Array.prototype.slice.call(document.querySelectorAll(sel)); };
  var bars = all('#rule-chart button[data-rule]');

  function readFragment() {
    var params = {};
    location.hash.replace(/^#/, '').split('&').forEach(function (part) {
      var i = part.indexOf('=');
      if (i > 0) { params[decodeURIComponent(part.slice(0, i))] = decodeURIComponent(part.slice(i + 1)); }
    });
    if (params.severity !== undefined) {
      var wanted = params.severity.split(',');
      sevBoxes.forEach(function (b) { b.checked = wanted.indexOf(b.dataset.severity) >= 0; });
    }
    if (params.rule !== undefined) {
      var known = all('#rule-filter option').some(function (o) { return o.value === params.rule; });
      ruleSelect.value = known ? params.rule : '';
    }
    if (params.file !== undefined) { search.value = params.file; }
  }

  function writeFragment() {
    var sevs = sevBoxes.filter(function (b) { return b.checked; }).map(function (b) { return b.dataset.severity; });
    var parts = [];
    if (sevs.length !== sevBoxes.length) { parts.push('severity=' + encodeURIComponent(sevs.join(','))); }
    if (ruleSelect.value) { parts.push('rule=' + encodeURIComponent(ruleSelect.value)); }
    if (search.value) { parts.push('file=' + encodeURIComponent(search.value)); }
    try { history.replaceState(null, '', parts.length ? '#' + parts.join('&') : location.pathname + location.search); }
    catch (err) { /* some browsers refuse on file: pages; the filter still applies */ }
  }

  function apply() {
    var sevs = {};
    sevBoxes.forEach(function (b) { sevs[b.dataset.severity] = b.checked; });
    var rule = ruleSelect.value;
    var query = search.value.toLowerCase();
    var narrowed = rule !== '' || sevBoxes.some(function (b) { return !b.checked; });
    var matching = {};
    all('section[data-file-index]').forEach(function (el) {
      matching[el.dataset.fileIndex] = el.dataset.path.toLowerCase().indexOf(query) >= 0;
    });
    var shownPerFile = {};
    all('tr.finding').forEach(function (row) {
      var show = matching[row.dataset.file] && sevs[row.dataset.severity] && (rule === '' || row.dataset.rule === rule);
      row.hidden = !show;
      if (show) { shownPerFile[row.dataset.file] = (shownPerFile[row.dataset.file] || 0) + 1; }
    });
    all('details.rule').forEach(function (group) {
      group.hidden = !group.querySelector('tr.finding:not([hidden])');
    });
    all('[data-file-index]').forEach(function (el) {
      el.hidden = !matching[el.dataset.fileIndex] || (narrowed && !shownPerFile[el.dataset.fileIndex]);
    });
    bars.forEach(function (b) { b.setAttribute('aria-pressed', String(b.dataset.rule === rule)); });
    var total = 0;
    Object.keys(shownPerFile).forEach(function (k) { total += shownPerFile[k]; });
    document.getElementById('shown-count').textContent = String(total);
  }

  function changed() { apply(); writeFragment(); }
  sevBoxes.forEach(function (b) { b.addEventListener('change', changed); });
  ruleSelect.addEventListener('change', changed);
  search.addEventListener('input', changed);
  bars.forEach(function (b) {
    b.addEventListener('click', function () {
      ruleSelect.value = ruleSelect.value === b.dataset.rule ? '' : b.dataset.rule;
      changed();
    });
  });
  window.addEventListener('hashchange', function () { readFragment(); apply(); });
  readFragment();
  apply();
  document.body.dataset.ready = 'true';
})();
"""


def _severity_counts(findings: list[dict]) -> dict[str, int]:
    counts = dict.fromkeys(SEVERITIES, 0)
    for f in findings:
        sev = f.get("severity")
        if sev in counts:
            counts[sev] += 1
    return counts


def _element_text(item: Any) -> str:
    """One element: a number, or an ``[a, b]`` edge."""
    if type(item) is int:
        return str(item)
    if isinstance(item, (list, tuple)):
        return "[" + ", ".join(_element_text(x) for x in item) + "]"
    return _e(item)


def _elements_html(finding: dict) -> str:
    elements = finding.get("elements") or {}
    if not elements:
        return '<span class="none">whole ' + ("node" if finding.get("node") is not None else "file") + "</span>"
    parts = []
    count = int(finding.get("count", 0))
    for kind, items in elements.items():
        # Numbers need no escaping: the common cases, kept fast.
        if all(type(x) is int for x in items):
            listed = ", ".join(map(str, items))
        elif all(type(x) is list and len(x) == 2 and type(x[0]) is int and type(x[1]) is int for x in items):
            listed = ", ".join("[%d, %d]" % (a, b) for a, b in items)
        else:
            listed = ", ".join(_element_text(item) for item in items)
        text = f"{_e(kind)}: {listed}"
        if count > len(items):
            text += f' <span class="more">(first {len(items)} of {count})</span>'
        parts.append(text)
    return "<br>".join(parts)


def _uv_set_text(name: str) -> str:
    return "the unnamed UV set" if name == "" else f"UV set {_e(name)}"


def _finding_row(finding: dict, file_index: int) -> str:
    sev = str(finding.get("severity", ""))
    node = finding.get("node")
    node_text = '<span class="none">(file)</span>' if node is None else (
        f'{_e(node)} <span class="none">#{_e(finding.get("node_id"))}</span>')
    uv = finding.get("uv_set")
    uv_text = "" if uv is None else (_e(uv) if uv != "" else '<span class="none">(unnamed)</span>')
    return (
        f'<tr class="finding" data-file="{file_index}" data-rule="{_e(finding.get("rule"))}" '
        f'data-severity="{_e(sev)}">'
        f'<td class="sev-{_e(sev)}">{_e(sev)}</td>'
        f"<td>{node_text}</td><td>{uv_text}</td>"
        f"<td>{_e(finding.get('message'))}</td>"
        f'<td class="num">{_e(finding.get("count"))}</td>'
        f'<td class="elements">{_elements_html(finding)}</td></tr>'
    )


def _rule_groups(findings: list[dict], file_index: int) -> list[str]:
    groups: dict[str, list[dict]] = {}
    for f in findings:
        groups.setdefault(str(f.get("rule")), []).append(f)
    out = []
    for rule_id, items in groups.items():
        counts = _severity_counts(items)
        sev_text = ", ".join(f'<span class="sev-{s}">{n} {s if n == 1 else _SEVERITY_TITLE[s]}</span>'
                             for s, n in counts.items() if n)
        opened = " open" if len(items) <= _OPEN_GROUP_LIMIT else ""
        rows = "".join(_finding_row(f, file_index) for f in items)
        out.append(
            f'<details class="rule" data-rule="{_e(rule_id)}"{opened}>'
            f"<summary><strong>{_e(rule_id)}</strong>: {len(items)} finding"
            f'{"" if len(items) == 1 else "s"} ({sev_text})</summary>'
            '<table class="findings"><colgroup><col class="sev"><col class="node"><col class="uv"><col>'
            '<col class="count"><col class="elements"></colgroup>'
            "<thead><tr><th>severity</th><th>node</th><th>UV set</th><th>message</th>"
            '<th class="num">count</th><th>elements</th></tr></thead>'
            f"<tbody>{rows}</tbody></table></details>"
        )
    return out


def render_html(results: Sequence[FileResult], config: CheckConfig) -> str:
    """The report page of a run's results, with the pictures they carry."""
    return render_page(report_data(results, config),
                       {r.path: r.pictures for r in results if r.pictures is not None})


def _worst(counts: dict[str, int]) -> int:
    """0 for a file with errors, 1 with warnings, 2 with infos, 3 for none."""
    return next((k for k, sev in enumerate(SEVERITIES) if counts[sev]), len(SEVERITIES))


def _rule_chart(files: list[dict]) -> str:
    """One bar per rule: its findings, the files they are in, coloured by the worst severity."""
    per_rule: dict[str, list] = {}
    for fr in files:
        for rule_id in {str(f.get("rule")) for f in fr.get("findings", [])}:
            per_rule.setdefault(rule_id, [0, 0, len(SEVERITIES)])[1] += 1
        for f in fr.get("findings", []):
            entry = per_rule[str(f.get("rule"))]
            entry[0] += 1
            if f.get("severity") in SEVERITIES:
                entry[2] = min(entry[2], SEVERITIES.index(f.get("severity")))
    if not per_rule:
        return ""
    most = max(n for n, _, _ in per_rule.values())
    items = []
    for rule_id, (n, in_files, worst) in sorted(per_rule.items(), key=lambda kv: (kv[1][2], -kv[1][0], kv[0])):
        sev = SEVERITIES[worst] if worst < len(SEVERITIES) else ""
        items.append(
            f'<li><button type="button" data-rule="{_e(rule_id)}" aria-pressed="false" '
            f'title="show only {_e(rule_id)}"><span class="rule-name">{_e(rule_id)}</span>'
            f'<span class="bar-track"><span class="bar sev-{sev}" style="width:{100.0 * n / most:.1f}%"></span></span>'
            f'<span class="rule-count">{n} in {in_files} file{"" if in_files == 1 else "s"}</span></button></li>')
    return '<ul id="rule-chart">' + "".join(items) + "</ul>"


def _rgb(colour: Sequence[int]) -> str:
    return "rgb({}, {}, {})".format(*(int(c) for c in colour))


def _legend(pictures: Mapping[str, FilePictures]) -> str:
    """What the colours of the pictures mean, once above the files (when any
    file has a picture): the thumbnails' red, and the UV layouts' swatches as
    the legend under each UV picture gives them."""
    if not any(p.thumbnail or p.uv_layouts for p in pictures.values()):
        return ""
    from ... import render

    swatches = {
        "overlap": f"background: {_rgb(render.UV_OVERLAP_FILL)}",
        "flipped": f"background: {_rgb(render.UV_FLIPPED_FILL)}",
        "stacked": (f"background: repeating-linear-gradient(45deg, {_rgb(render.UV_STACKED_HATCH)} 0 1px, "
                    f"{_rgb(render.UV_STACKED_FILL)} 1px 4px)"),
        "square": f"background: {_rgb(render.BACKGROUND)}; border-color: {_rgb(render.UV_BORDER)}",
    }
    uv_items = "".join(f'<li data-legend="{kind}"><span class="swatch" style="{swatches[kind]}"></span>'
                       f"{_e(words)}</li>" for kind, words in render.UV_LEGEND)
    marked = ", ".join(sorted(MARKED_RULES))
    return ('<div id="legend"><strong>Pictures</strong>'
            f'<ul><li data-legend="marked"><span class="swatch" style="background: {_rgb(render.MARK_COLOR)}">'
            f"</span>thumbnails: the faulty edges and faces ({_e(marked)})</li></ul>"
            f"<ul><li>UV layouts:</li>{uv_items}</ul></div>\n")


def render_page(document: Mapping[str, Any], pictures: Mapping[str, FilePictures] | None = None) -> str:
    """The report page of a JSON report document (``schema``, ``config``,
    ``summary``, ``files``); ``pictures`` maps a file's path to its pictures.
    Files with findings come first, the worst severity first, then by path."""
    pictures = pictures or {}
    counted = [(fr, _severity_counts(list(fr.get("findings", [])))) for fr in document.get("files", [])]
    counted.sort(key=lambda item: (_worst(item[1]), str(item[0].get("path", ""))))
    files = [fr for fr, _ in counted]
    summary = document.get("summary", {})
    rules = sorted({str(f.get("rule")) for fr in files for f in fr.get("findings", [])})

    head_rows = "".join(
        f'<tr><th>{label}</th><td class="num">{_e(summary.get(key, 0))}</td></tr>'
        for label, key in (("files", "files"), ("files failed", "files_failed"),
                           ("errors", "errors"), ("warnings", "warnings"), ("infos", "infos"))
    )
    total_findings = sum(len(fr.get("findings", [])) for fr in files)

    table_rows = []
    sections = []
    for index, (fr, counts) in enumerate(counted):
        path = fr.get("path", "")
        findings = list(fr.get("findings", []))
        pics = pictures.get(path) or FilePictures()
        thumb = ('<img class="thumb" alt="thumbnail" loading="lazy" decoding="async" '
                 f'src="{_png_uri(pics.thumbnail)}">' if pics.thumbnail else '<span class="none">no picture</span>')
        status = str(fr.get("status", ""))
        seconds = fr.get("seconds")
        seconds_text = f"{seconds:.3f}" if isinstance(seconds, (int, float)) else _e(seconds)
        table_rows.append(
            f'<tr class="file" data-file-index="{index}"><td>{thumb}</td>'
            f'<td class="path"><a href="#file-{index}">{_e(path)}</a></td>'
            f'<td class="status-{_e(status)}">{_e(status)}</td>'
            + "".join(f'<td class="num sev-{s}">{counts[s]}</td>' if counts[s] else
                      f'<td class="num">{counts[s]}</td>' for s in SEVERITIES)
            + f'<td class="num">{seconds_text}</td></tr>'
        )
        figures = "".join(
            f'<figure><img alt="UV layout {_e(node)} {_e(name)}" loading="lazy" decoding="async" '
            f'src="{_png_uri(png)}"><figcaption>UV layout of {_e(node)}, {_uv_set_text(name)} (red: overlapping, '
            "blue: flipped, hatched green: stacked shells)</figcaption></figure>"
            for node, name, png in pics.uv_layouts
        )
        body = "".join(_rule_groups(findings, index)) if findings else '<p class="none">No findings.</p>'
        sections.append(
            f'<section class="file" id="file-{index}" data-file-index="{index}" data-path="{_e(path)}">'
            f"<h2>{_e(path)}</h2>"
            f'<p>status: <span class="status-{_e(status)}">{_e(status)}</span>, '
            f"{len(findings)} finding{'' if len(findings) == 1 else 's'}</p>"
            f"{figures}{body}</section>"
        )

    config_text = json.dumps(document.get("config", {}), indent=2, sort_keys=True, default=str)
    sev_boxes = "".join(
        f'<label><input type="checkbox" data-severity="{s}" checked> '
        f'<span class="sev-{s}">{s}</span></label>' for s in SEVERITIES
    )
    rule_options = '<option value="">all rules</option>' + "".join(
        f'<option value="{_e(r)}">{_e(r)}</option>' for r in rules)
    script_hash = base64.b64encode(hashlib.sha256(_SCRIPT.encode("utf-8")).digest()).decode("ascii")
    policy = (f"default-src 'none'; img-src data:; style-src 'unsafe-inline'; "
              f"script-src 'sha256-{script_hash}'; base-uri 'none'; form-action 'none'")

    return (
        "<!DOCTYPE html>\n"
        '<html lang="en"><head><meta charset="utf-8">\n'
        f'<meta http-equiv="Content-Security-Policy" content="{_e(policy)}">\n'
        '<meta name="viewport" content="width=device-width, initial-scale=1">\n'
        "<title>brennolex check report</title>\n"
        f"<style>{_STYLE}</style></head>\n<body>\n"
        "<h1>brennolex check report</h1>\n"
        f'<p>brennolex {_e(document.get("brennolex_version"))}, '
        f'ufbx {_e(document.get("ufbx_version"))}, report {_e(document.get("schema"))}</p>\n'
        f'<table class="summary" id="summary">{head_rows}</table>\n'
        f"<details><summary>configuration</summary><pre>{_e(config_text)}</pre></details>\n"
        f'<div id="filters">{sev_boxes}<label>rule <select id="rule-filter">{rule_options}</select></label>'
        '<label>file <input type="search" id="file-search" placeholder="part of a file name"></label>'
        f' <span><span id="shown-count">{total_findings}</span> of {total_findings} findings shown</span>'
        f"{_rule_chart(files)}</div>\n"
        + _legend(pictures) +
        '<table id="files"><colgroup><col class="picture"><col><col class="status"><col class="count">'
        '<col class="count"><col class="count"><col class="count"></colgroup>'
        '<thead><tr><th>picture</th><th>file</th><th>status</th>'
        '<th class="num">errors</th><th class="num">warnings</th><th class="num">infos</th>'
        '<th class="num">seconds</th></tr></thead>\n<tbody>'
        + "\n".join(table_rows)
        + "</tbody></table>\n"
        + "\n".join(sections)
        + f"\n<script>{_SCRIPT}</script>\n</body></html>\n"
    )
