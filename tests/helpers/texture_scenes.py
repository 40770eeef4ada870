"""Small textured scenes for the texture rules and pictures: OBJ files with a
material library naming texture files, and the texture files themselves."""

from __future__ import annotations

import struct
from pathlib import Path

from brennolex.scenewriter import write_obj

# Texture names a scene may hold that must never make us read a file outside
# the permitted folders (``link.png`` is a symbolic link in the source folder
# to a file outside it). The convert and check tests both run over them.
HOSTILE_TEXTURE_NAMES = [
    "/etc/passwd",
    "../outside/secret.png",
    "http://example.com/t.png",
    "//server/share/t.png",
    "link.png",
]

QUAD = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]


def png(path: Path, size: tuple[int, int] = (4, 4), colour=(200, 30, 30), fmt: str | None = None) -> Path:
    from PIL import Image

    Image.new("RGB", size, colour).save(path, format=fmt)
    return path


def psd(path: Path, width: int, height: int) -> Path:
    """A minimal Photoshop file: an RGB image of zeros, uncompressed."""
    header = b"8BPS" + struct.pack(">H6xHIIHH", 1, 3, height, width, 8, 3)
    body = struct.pack(">III", 0, 0, 0) + struct.pack(">H", 0) + bytes(3 * width * height)
    path.write_bytes(header + body)
    return path


def textured_obj(folder: Path, maps: str, *, positions=QUAD, faces=([0, 1, 2, 3],), uvs=None,
                 name: str = "Part", stem: str = "a") -> Path:
    """``<stem>.obj`` with one mesh, its faces on material "Mat", and
    ``<stem>.mtl`` defining Mat with the given map statements (such as
    ``"map_Kd t.png\\n"``)."""
    folder.mkdir(parents=True, exist_ok=True)
    (folder / f"{stem}.mtl").write_text("newmtl Mat\nKd 1 1 1\n" + maps, encoding="utf-8")
    if uvs is None:
        uvs = [(positions[v][0], positions[v][1]) for f in faces for v in f]
    return write_obj(folder / f"{stem}.obj", positions, faces, name=name, corner_uvs=uvs, material="Mat",
                     material_library=f"{stem}.mtl")


# Files whose one material declares no base colour, and the colour that stands
# for it (linear RGB): FBX's Lambert default, and glTF's white for OBJ.
UNDECLARED_BASE_COLOUR = {"fbx": (0.8, 0.8, 0.8), "obj without .mtl": (1.0, 1.0, 1.0),
                          "obj without Kd": (1.0, 1.0, 1.0)}


def undeclared_colour_file(folder: Path, kind: str) -> Path:
    """A quad whose material ``Mat`` declares no base colour (``kind``, a key of :data:`UNDECLARED_BASE_COLOUR`)."""
    from brennolex.scenewriter import MeshSpec, NodeSpec, SceneSpec, write_fbx_ascii

    folder.mkdir(parents=True, exist_ok=True)
    if kind == "fbx":
        mesh = MeshSpec("Quad", positions=QUAD, faces=[[0, 1, 2, 3]], face_materials=[0])
        return write_fbx_ascii(folder / "quad.fbx", SceneSpec(nodes=[NodeSpec("Quad", mesh=mesh, materials=["Mat"])]))
    if kind == "obj without Kd":
        (folder / "quad.mtl").write_text("newmtl Mat\nNs 10\n", encoding="utf-8")
    return write_obj(folder / "quad.obj", QUAD, [[0, 1, 2, 3]], name="Quad", material="Mat",
                     material_library="quad.mtl")
