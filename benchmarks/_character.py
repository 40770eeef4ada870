"""A generated skinned, animated character for the conversion benchmark,
written with the project's FBX ASCII scene writer.

A chain of JOINTS bones up the Y axis and a tube of RINGS x SIDES vertices
around it, every vertex bound to the four bones nearest its height. Three
takes of TAKE_SECONDS at FPS, as a DCC exports them: every bone has
translation, rotation and scale curves keyed at the take's key times (most of
them constant), and the animated ones turn on cubic curves (ease in and out)
or linear ones.
"""

from __future__ import annotations

import math
from pathlib import Path

import numpy as np

from brennolex.scenewriter import ClusterSpec, CurveSpec, MeshSpec, NodeSpec, SceneSpec, TakeSpec, write_fbx_ascii

JOINTS = 60
RINGS, SIDES = 200, 100          # 20,000 vertices
HEIGHT, RADIUS = 6.0, 0.3        # metres
FPS, TAKE_SECONDS = 30.0, 10.0
INFLUENCES = 4

# name, bones animated (every n-th), seconds between keys, interpolation
TAKES = [("Idle", 6, 1.0, "cubic"), ("Walk", 2, 1 / 3, "cubic"), ("Wave", 3, 1 / 6, "linear")]


def _translation(y: float) -> list[float]:
    return [1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, y, 0, 1]


def character_scene() -> SceneSpec:
    step = HEIGHT / (JOINTS - 1)
    bones = [NodeSpec(f"J{k:02d}", translation=(0, 100 * step if k else 0, 0), attribute="LimbNode")
             for k in range(JOINTS)]
    for parent, child in zip(bones, bones[1:]):
        parent.children.append(child)

    angle = np.linspace(0, 2 * math.pi, SIDES, endpoint=False)
    heights = np.linspace(0, HEIGHT, RINGS)
    positions = [(100 * RADIUS * math.cos(a), 100 * y, 100 * RADIUS * math.sin(a)) for y in heights for a in angle]
    faces = [[r * SIDES + s, r * SIDES + (s + 1) % SIDES, (r + 1) * SIDES + (s + 1) % SIDES, (r + 1) * SIDES + s]
             for r in range(RINGS - 1) for s in range(SIDES)]
    joint_y = np.arange(JOINTS) * step
    indices: list[list[int]] = [[] for _ in range(JOINTS)]
    weights: list[list[float]] = [[] for _ in range(JOINTS)]
    for r, y in enumerate(heights):
        nearest = np.argsort(np.abs(joint_y - y), kind="stable")[:INFLUENCES]
        w = 1.0 / (np.abs(joint_y[nearest] - y) + 0.5 * step)
        w /= w.sum()
        for j, wj in zip(nearest, w):
            ring = list(range(r * SIDES, (r + 1) * SIDES))
            indices[j] += ring
            weights[j] += [float(wj)] * SIDES
    skin = [ClusterSpec(f"J{j:02d}", indices[j], weights[j], bone_bind=_translation(100 * joint_y[j]))
            for j in range(JOINTS) if indices[j]]
    mesh = MeshSpec("Body", positions=positions, faces=faces, skin=skin)
    scene = SceneSpec(unit_scale_factor=1.0, frame_rate=FPS)
    scene.nodes = [bones[0], NodeSpec("Body", mesh=mesh)]

    for name, every, spacing, interpolation in TAKES:
        times = list(np.arange(0.0, TAKE_SECONDS + 1e-9, spacing))
        curves = []
        for k in range(JOINTS):
            y = 100 * step if k else 0.0
            curves.append(CurveSpec(f"J{k:02d}", "T", times, [(0.0, y, 0.0)] * len(times), interpolation))
            curves.append(CurveSpec(f"J{k:02d}", "S", times, [(1.0, 1.0, 1.0)] * len(times), interpolation))
            if k % every == 0 and k > 0:
                phase = 0.37 * k
                rot = [(0.0, 0.0, 12.0 * math.sin(2 * math.pi * 0.5 * t + phase)) for t in times]
            else:
                rot = [(0.0, 0.0, 0.0)] * len(times)
            curves.append(CurveSpec(f"J{k:02d}", "R", times, rot, interpolation))
        scene.takes.append(TakeSpec(name, curves, 0.0, TAKE_SECONDS))
    return scene


def write_character(path: Path) -> Path:
    return write_fbx_ascii(path, character_scene())


def frames_sampled_keys() -> int:
    """Keys written by sampling every frame of every take: translation,
    rotation and scale of every joint (what a frame-by-frame converter writes)."""
    frames = int(round(TAKE_SECONDS * FPS)) + 1
    return len(TAKES) * JOINTS * 3 * frames
