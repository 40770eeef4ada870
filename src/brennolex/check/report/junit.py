"""The JUnit XML report: one test case per file, for CI dashboards.

A file with findings at or above ``fail_on`` gets a ``<failure>`` listing
them; a file that did not load, crashed its worker or timed out gets an
``<error>``.
"""

from __future__ import annotations

import re
import xml.etree.ElementTree as ET
from ..results import severity_at_least
from .text import finding_line

TYPE_CHECKING = False
if TYPE_CHECKING:
    from typing import Sequence

    from ..config import CheckConfig
    from ..results import FileResult

CLASSNAME = "brennolex.check"

# Characters XML 1.0 cannot carry at all, even escaped.
_NOT_XML = re.compile("[\x00-\x08\x0b\x0c\x0e-\x1f\ud800-\udfff\ufffe\uffff]")


def _xml_text(text: str) -> str:
    return _NOT_XML.sub("\ufffd", text)


def render_junit(results: Sequence[FileResult], config: CheckConfig) -> str:
    ordered = sorted(results, key=lambda r: r.path)
    suite = ET.Element("testsuite", name=CLASSNAME)
    failures = errors = 0
    total = 0.0
    for r in ordered:
        total += r.seconds
        case = ET.SubElement(suite, "testcase", classname=CLASSNAME, name=_xml_text(r.path),
                             time=f"{r.seconds:.3f}")
        if r.status != "ok":
            errors += 1
            message = "; ".join(f.message for f in r.findings) or r.status
            el = ET.SubElement(case, "error", message=_xml_text(f"{r.status}: {message}"), type=r.status)
            el.text = _xml_text("\n".join(finding_line(f) for f in r.findings))
            continue
        failing = [f for f in r.findings if severity_at_least(f.severity, config.fail_on)]
        if failing:
            failures += 1
            el = ET.SubElement(case, "failure", message=f"{len(failing)} findings at or above {config.fail_on}",
                               type=CLASSNAME)
            el.text = _xml_text("\n".join(finding_line(f) for f in failing))
    suite.set("tests", str(len(ordered)))
    suite.set("failures", str(failures))
    suite.set("errors", str(errors))
    suite.set("skipped", "0")
    suite.set("time", f"{total:.3f}")
    root = ET.Element("testsuites", name="brennolex check", tests=str(len(ordered)), failures=str(failures),
                      errors=str(errors), time=f"{total:.3f}")
    root.append(suite)
    ET.indent(root)
    return '<?xml version="1.0" encoding="utf-8"?>\n' + ET.tostring(root, encoding="unicode") + "\n"
