"""Cameras, KHR_lights_punctual lights and curves (line primitives) for the glTF writer.

A glTF camera looks along its node's -Z axis with +Y up and a glTF light
shines along -Z; the file's camera looks along +X and its light along its
own direction (usually -Y). Each one therefore sits on a child node of its
own whose fixed rotation turns glTF's axes into the file's, so that the
source node keeps its transform (and its animation and children).

Light intensity: the file's intensity (1 = the application's default light,
ufbx's scale) is written unchanged as glTF's candela (point and spot) or lux
(directional), and the colour as given; glTF lights fall off with the square
of the distance whatever the file's decay.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np

from ..export.scene import ExportCamera, ExportLight, ExportScene

__all__ = ["add_cameras_and_lights", "add_lines"]

# -Z (glTF's view axis) to +X (the file's), +Y kept: a quarter turn about Y.
_CAMERA_TURN = [0.0, -math.sqrt(0.5), 0.0, math.sqrt(0.5)]


def _turn_from_minus_z(direction: tuple[float, float, float]) -> list[float] | None:
    """The shortest rotation (quaternion x, y, z, w) taking -Z to ``direction``;
    None for none."""
    a = np.array([0.0, 0.0, -1.0])
    b = np.asarray(direction, dtype=np.float64)
    b = b / np.linalg.norm(b)
    d = float(np.dot(a, b))
    if d > 1.0 - 1e-12:
        return None
    if d < -1.0 + 1e-12:
        return [0.0, 1.0, 0.0, 0.0]   # half a turn about Y
    axis = np.cross(a, b)
    q = np.array([axis[0], axis[1], axis[2], 1.0 + d])
    return [float(v) for v in q / np.linalg.norm(q)]


def _camera(cam: ExportCamera) -> dict[str, Any]:
    out: dict[str, Any] = {"type": cam.projection}
    if cam.name:
        out["name"] = cam.name
    if cam.projection == "orthographic":
        far = cam.far if cam.far is not None else max(cam.near * 1e6, 1.0)
        out["orthographic"] = {"xmag": float(cam.xmag), "ymag": float(cam.ymag),
                               "znear": float(cam.near), "zfar": float(far)}
    else:
        p: dict[str, Any] = {"yfov": float(cam.yfov), "znear": float(cam.near)}
        if cam.aspect:
            p["aspectRatio"] = float(cam.aspect)
        if cam.far is not None:
            p["zfar"] = float(cam.far)
        out["perspective"] = p
    return out


def _light(light: ExportLight) -> dict[str, Any]:
    out: dict[str, Any] = {"type": light.type}
    if light.name:
        out["name"] = light.name
    if tuple(light.color) != (1.0, 1.0, 1.0):
        out["color"] = [float(min(max(v, 0.0), 1.0)) for v in light.color]
    out["intensity"] = float(light.intensity)
    if light.type == "spot":
        out["spot"] = {"innerConeAngle": float(light.inner_cone), "outerConeAngle": float(light.outer_cone)}
    return out


def add_cameras_and_lights(scene: ExportScene, gltf: dict, nodes: list[dict], extensions_used: set[str]) -> dict[str, int]:
    """Add every node's camera and light to the document (on helper child
    nodes appended after the scene's own). Returns their counts."""
    cameras: list[dict] = []
    lights: list[dict] = []
    for i, node in enumerate(scene.nodes[:len(nodes)]):
        for kind in ("camera", "light"):
            item = getattr(node, kind)
            if item is None:
                continue
            helper: dict[str, Any] = {"name": f"{node.name}_{kind}" if node.name else kind}
            if kind == "camera":
                helper["rotation"] = list(_CAMERA_TURN)
                helper["camera"] = len(cameras)
                cameras.append(_camera(item))
            else:
                turn = _turn_from_minus_z(item.direction) if item.type != "point" else None
                if turn is not None:
                    helper["rotation"] = turn
                helper["extensions"] = {"KHR_lights_punctual": {"light": len(lights)}}
                lights.append(_light(item))
            nodes.append(helper)
            nodes[i].setdefault("children", []).append(len(nodes) - 1)
    if cameras:
        gltf["cameras"] = cameras
    if lights:
        gltf.setdefault("extensions", {})["KHR_lights_punctual"] = {"lights": lights}
        extensions_used.add("KHR_lights_punctual")
    return {"cameras": len(cameras), "lights": len(lights)}


def add_lines(doc, scene: ExportScene, gltf: dict, nodes: list[dict]) -> dict[str, int]:
    """Each node's curve as a mesh of one LINES primitive (on a child node when
    the node has a mesh of its own). Returns the count of curves written."""
    meshes = gltf.setdefault("meshes", [])
    count = 0
    for i, node in enumerate(scene.nodes[:len(nodes)]):
        if node.lines is None:
            continue
        points, indices = node.lines
        if len(indices) < 2 or len(points) == 0:
            continue
        position = doc.accessor(np.asarray(points, dtype=np.float32), "VEC3", 5126, 34962, with_bounds=True)
        if len(points) <= 0xFFFF:
            index = doc.accessor(np.asarray(indices, dtype=np.uint16), "SCALAR", 5123, 34963)
        else:
            index = doc.accessor(np.asarray(indices, dtype=np.uint32), "SCALAR", 5125, 34963)
        mesh: dict[str, Any] = {"primitives": [{"attributes": {"POSITION": position}, "indices": index, "mode": 1}]}
        if node.name:
            mesh["name"] = node.name
        meshes.append(mesh)
        if "mesh" in nodes[i]:
            nodes.append({"name": f"{node.name}_curve" if node.name else "curve", "mesh": len(meshes) - 1})
            nodes[i].setdefault("children", []).append(len(nodes) - 1)
        else:
            nodes[i]["mesh"] = len(meshes) - 1
        count += 1
    if not meshes:
        del gltf["meshes"]
    return {"curves": count} if count else {}
