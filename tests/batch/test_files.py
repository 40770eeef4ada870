"""Output planning: every source gets its own output, mirrored from where it
was found, and two sources that would share one are refused before any work."""

from __future__ import annotations

import os
import re

import pytest

from brennolex.batch.files import NoSceneFilesError, OutputClash, find_files, plan_outputs


def _tree(root, names):
    for name in names:
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("o\n")
    return root


def _planned(root, given, suffix=".glb"):
    pairs = plan_outputs([root / g for g in given], root / "out", suffix)
    return [(os.path.relpath(s, root), os.path.relpath(d, root / "out")) for s, d in pairs]


@pytest.mark.parametrize("files, given, expected", [
    # named one by one: mirrored below their common parent
    (["pl/a/m.fbx", "pl/b/m.fbx"], ["pl/a/m.fbx", "pl/b/m.fbx"],
     [("pl/a/m.fbx", "a/m.glb"), ("pl/b/m.fbx", "b/m.glb")]),
    (["pl/a/m.fbx"], ["pl/a/m.fbx"], [("pl/a/m.fbx", "m.glb")]),
    (["pl/a/deep/m.fbx", "pl/b.obj"], ["pl/a/deep/m.fbx", "pl/b.obj"],
     [("pl/a/deep/m.fbx", "a/deep/m.glb"), ("pl/b.obj", "b.glb")]),
    # a folder: mirrored below it, the folder's own name left out
    (["lib/x/m.fbx", "lib/y/n.OBJ", "lib/notes.txt"], ["lib"],
     [("lib/x/m.fbx", "x/m.glb"), ("lib/y/n.OBJ", "y/n.glb")]),
    # names with spaces and letters beyond ASCII
    (["pl/Stühle und Tische/Stuhl 1.fbx", "pl/東京/塔.obj"],
     ["pl/Stühle und Tische/Stuhl 1.fbx", "pl/東京/塔.obj"],
     [("pl/Stühle und Tische/Stuhl 1.fbx", "Stühle und Tische/Stuhl 1.glb"), ("pl/東京/塔.obj", "東京/塔.glb")]),
    # two sources that differ only by their suffix keep it
    (["a.fbx", "a.obj"], ["a.fbx", "a.obj"], [("a.fbx", "a.fbx.glb"), ("a.obj", "a.obj.glb")]),
    # a file named and also found in a folder named: once
    (["lib/m.fbx"], ["lib", "lib/m.fbx"], [("lib/m.fbx", "m.glb")]),
])
def test_outputs_mirror_the_sources(tmp_path, files, given, expected):
    _tree(tmp_path, files)
    assert sorted(_planned(tmp_path, given)) == [(os.path.normpath(s), os.path.normpath(d)) for s, d in expected]


def test_two_sources_for_one_output_are_refused_naming_both(tmp_path):
    _tree(tmp_path, ["pl/a/m.fbx", "pl/b/m.fbx"])
    with pytest.raises(OutputClash) as info:
        plan_outputs([tmp_path / "pl" / "a", tmp_path / "pl" / "b"], tmp_path / "out", ".glb")
    assert sorted(info.value.sources) == [str(tmp_path / "pl" / "a" / "m.fbx"), str(tmp_path / "pl" / "b" / "m.fbx")]
    assert info.value.output == str(tmp_path / "out" / "m.glb")


@pytest.mark.parametrize("given, error, message", [
    ("missing.fbx", FileNotFoundError, "missing.fbx: no such file or folder"),
    ("notes.txt", NoSceneFilesError, "notes.txt: not a scene file (.fbx, .obj)"),
])
def test_bad_paths(tmp_path, given, error, message):
    _tree(tmp_path, ["notes.txt"])
    with pytest.raises(error, match=re.escape(message)):
        find_files([tmp_path / given])
