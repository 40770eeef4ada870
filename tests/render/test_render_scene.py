"""render_scene: framing, views in the file's own axes, shading, material colours, determinism."""

from __future__ import annotations

import numpy as np
import pytest

import _brennolex_native as native
import brennolex
from brennolex import render
from brennolex.scenewriter import MeshSpec, NodeSpec
from conftest import scene_params
from render_scenes import Y_UP, Z_UP, box_mesh, write_box, write_cube, write_no_mesh, write_scene

WHITE = np.array([255, 255, 255], dtype=np.uint8)


def drawn(image: np.ndarray) -> np.ndarray:
    """Mask of the pixels that are not background."""
    return (image != WHITE).any(axis=2)


def colours(image: np.ndarray) -> set[tuple[int, int, int]]:
    return {tuple(int(c) for c in px) for px in np.unique(image.reshape(-1, 3), axis=0)}


def rect_mask(size: int, rows: tuple[int, int], cols: tuple[int, int]) -> np.ndarray:
    """Pixels of rows[0]..rows[1] and cols[0]..cols[1], ends included."""
    mask = np.zeros((size, size), dtype=bool)
    mask[rows[0]:rows[1] + 1, cols[0]:cols[1] + 1] = True
    return mask


@pytest.mark.parametrize("size", [16, 100, 512])
def test_shape_dtype_and_white_background(tmp_path, size):
    image = brennolex.render_scene(native.load(str(write_cube(tmp_path))), size=size)
    assert image.shape == (size, size, 3) and image.dtype == np.uint8 and image.flags.c_contiguous
    # The margin around the framed cube is white, all the way round.
    border = max(1, size // 40)
    for edge in (image[:border], image[-border:], image[:, :border], image[:, -border:]):
        assert (edge == 255).all()


# Square silhouettes: a box seen along one of its axes is framed so that its
# larger side spans 90% of the picture, centred. Pixel centres lie at i + 0.5;
# a centre exactly on a top or left edge is inside, on a bottom or right edge outside.
@pytest.mark.parametrize("axes", [Y_UP, Z_UP], ids=["y_up", "z_up"])
@pytest.mark.parametrize("size, box, origin, view, rows, cols", [
    # unit cube from above: x in [5, 95] -> columns 5..94, same for rows
    (100, (1, 1, 1), (0, 0, 0), "top", (5, 94), (5, 94)),
    (64, (1, 1, 1), (0, 0, 0), "top", (3, 60), (3, 60)),
    # placement and scale do not matter: framing follows the bounds
    (100, (3, 3, 3), (-10, 7.5, 2), "top", (5, 94), (5, 94)),
    (100, (1, 1, 1), (0, 0, 0), "bottom", (5, 94), (5, 94)),
    # a 1 (right) x 2 (up) x 0.5 (front) box: from above 1 x 0.5, rows 27.5..72.5 -> 27..71
    (100, (1, 2, 0.5), (0, 0, 0), "top", (27, 71), (5, 94)),
    # from the front 1 x 2: columns 27.5..72.5 -> 27..71, rows 5..94
    (100, (1, 2, 0.5), (0, 0, 0), "front", (5, 94), (27, 71)),
    (100, (1, 2, 0.5), (0, 0, 0), "back", (5, 94), (27, 71)),
    # from the side 0.5 (front) x 2 (up): columns 38.75..61.25 -> 39..60
    (100, (1, 2, 0.5), (0, 0, 0), "right", (5, 94), (39, 60)),
    (100, (1, 2, 0.5), (0, 0, 0), "left", (5, 94), (39, 60)),
])
def test_axis_view_silhouette_is_exact_rectangle(tmp_path, axes, size, box, origin, view, rows, cols):
    path = write_box(tmp_path, axes=axes, size=box, origin=origin)
    image = brennolex.render_scene(native.load(str(path)), size=size, view=view)
    np.testing.assert_array_equal(drawn(image), rect_mask(size, rows, cols))


MARKER = "Marker"


@pytest.mark.parametrize("axes", [Y_UP, Z_UP], ids=["y_up", "z_up"])
@pytest.mark.parametrize("view, offset, side", [
    ("front", (1.3, 0.4, 0.4), "right"), ("front", (0.4, 1.3, 0.4), "top"),
    ("back", (1.3, 0.4, 0.4), "left"), ("back", (0.4, 1.3, 0.4), "top"),
    ("right", (0.4, 0.4, 1.3), "left"), ("left", (0.4, 0.4, 1.3), "right"),
    ("top", (0.4, 0.4, 1.3), "bottom"), ("top", (1.3, 0.4, 0.4), "right"),
    ("bottom", (0.4, 0.4, 1.3), "top"), ("bottom", (1.3, 0.4, 0.4), "right"),
    ("iso", (0.4, 1.3, 0.4), "top"),
])
def test_views_look_from_the_files_own_sides(tmp_path, axes, view, offset, side):
    """A grey unit box and a coloured marker box beside it, `offset` along (right, up, front)."""
    nodes = [NodeSpec("Box", mesh=box_mesh("Box", axes=axes)),
             NodeSpec("Marker", mesh=box_mesh("Marker", size=(0.2, 0.2, 0.2), origin=offset, axes=axes),
                      materials=[MARKER])]
    image = brennolex.render_scene(native.load(str(write_scene(tmp_path / "m.fbx", nodes, axes))),
                                   size=128, view=view).astype(int)
    grey = drawn(image) & (image[..., 0] == image[..., 1]) & (image[..., 1] == image[..., 2])
    marker = drawn(image) & ~grey
    assert grey.sum() > 0 and marker.sum() > 0
    rows, cols = np.indices(grey.shape)
    d_row = rows[marker].mean() - rows[grey].mean()
    d_col = cols[marker].mean() - cols[grey].mean()
    along, across = {"right": (d_col, d_row), "left": (-d_col, d_row),
                     "bottom": (d_row, d_col), "top": (-d_row, d_col)}[side]
    assert along > 20 and abs(across) < along


def test_iso_cube_shows_three_distinct_shades(tmp_path):
    image = brennolex.render_scene(native.load(str(write_cube(tmp_path))), size=256)
    shades = colours(image) - {(255, 255, 255)}
    assert len(shades) == 3
    grey = sorted(r for r, g, b in shades)
    assert all(r == g == b for r, g, b in shades)  # no material: neutral grey
    assert grey[1] - grey[0] >= 20 and grey[2] - grey[1] >= 20 and grey[2] <= 200
    # each visible face covers about a third of the cube's silhouette
    counts = [int((image == s).all(axis=2).sum()) for s in shades]
    assert max(counts) - min(counts) <= 0.02 * sum(counts)


def test_small_object_fills_the_frame(tmp_path):
    path = write_box(tmp_path, size=(0.001, 0.001, 0.001), origin=(500.0, -20.0, 3.0))
    mask = drawn(brennolex.render_scene(native.load(str(path)), size=200, view="front"))
    np.testing.assert_array_equal(mask, rect_mask(200, (10, 189), (10, 189)))


def test_every_mesh_node_with_its_world_matrix(tmp_path):
    """Two unit boxes, the second moved 2 along right by its node: from the front
    they frame as two squares with a one-box gap, 3 units over 90 pixels."""
    nodes = [NodeSpec("A", mesh=box_mesh("A")), NodeSpec("B", mesh=box_mesh("B"), translation=(2.0, 0.0, 0.0))]
    mask = drawn(brennolex.render_scene(native.load(str(write_scene(tmp_path / "two.fbx", nodes))), size=100,
                                        view="front"))
    # x in [5, 95], 30 pixels per unit: boxes at 5..35 and 65..95, rows 35..65
    expected = rect_mask(100, (35, 64), (5, 34)) | rect_mask(100, (35, 64), (65, 94))
    np.testing.assert_array_equal(mask, expected)


def test_material_colours_are_stable_and_per_face(tmp_path):
    # the colour of a name never changes (it is a hash of the name)
    assert render.material_color("Red") == render.material_color("Red")
    assert render.material_color("Red") != render.material_color("Blue")
    assert render.material_color("Red") == (139, 209, 105)
    assert render.material_color("") == (179, 209, 105)
    for name in ("Red", "Blue", "", "Ünïcode"):
        assert 60 <= max(render.material_color(name)) <= 215  # mid-tones
    # iso view: three faces, each one of the two material colours scaled by its shade
    path = write_box(tmp_path, materials=["Red", "Blue"], face_materials=[0, 0, 1, 1, 0, 1])
    image = brennolex.render_scene(native.load(str(path)), size=64, view="iso")
    shades = colours(image) - {(255, 255, 255)}
    assert len(shades) == 3
    bases = [np.array(render.material_color(n), float) for n in ("Red", "Blue")]
    for shade in shades:
        ratios = [np.array(shade) / base for base in bases]
        # every shade is one of the two base colours, darkened evenly (to rounding)
        assert any(np.ptp(r) < 0.03 for r in ratios), shade


def test_wireframe_draws_edges_over_the_shading(tmp_path):
    scene = native.load(str(write_cube(tmp_path)))
    plain = brennolex.render_scene(scene, size=128)
    wire = brennolex.render_scene(scene, size=128, wireframe=True)
    edge = (wire == np.array(render.WIREFRAME_COLOR, np.uint8)).all(axis=2)
    assert edge.sum() > 4 * 50
    # edges only replace pixels; the rest of the picture is the same
    np.testing.assert_array_equal(wire[~edge], plain[~edge])
    # the hidden back corner's three edges stay hidden: the centre of the iso cube
    # (where they would meet) shows face colour
    assert not edge[60:68, 60:68].all()


def test_same_scene_and_arguments_give_the_same_bytes(tmp_path):
    path = write_box(tmp_path, materials=["Red", "Blue"], face_materials=[0, 1, 0, 1, 0, 1])
    a = brennolex.render_scene(native.load(str(path)), size=200, wireframe=True)
    b = brennolex.render_scene(native.load(str(path)), size=200, wireframe=True)
    assert a.tobytes() == b.tobytes()
    assert brennolex.encode_png(a) == brennolex.encode_png(b)


def test_views_differ(tmp_path):
    path = write_box(tmp_path, size=(1.0, 2.0, 0.5), materials=["Red", "Blue"], face_materials=[0, 1, 0, 1, 0, 1])
    scene = native.load(str(path))
    pictures = {view: brennolex.render_scene(scene, size=64, view=view).tobytes() for view in render.VIEWS}
    assert len(set(pictures.values())) == len(render.VIEWS)


def test_concave_ngon_is_triangulated_inside_its_outline(tmp_path):
    """An L-shaped hexagon seen from the front: exactly its two rectangles are drawn."""
    positions = [(0, 0, 0), (2, 0, 0), (2, 1, 0), (1, 1, 0), (1, 2, 0), (0, 2, 0)]
    node = NodeSpec("L", mesh=MeshSpec("L", positions=positions, faces=[[0, 1, 2, 3, 4, 5]]))
    mask = drawn(brennolex.render_scene(native.load(str(write_scene(tmp_path / "l.fbx", [node]))), size=100,
                                        view="front"))
    # 2 x 2 units over 90 pixels: 45 per unit; lower bar rows 50..94, upper-left block rows 5..49
    expected = rect_mask(100, (50, 94), (5, 94)) | rect_mask(100, (5, 49), (5, 49))
    np.testing.assert_array_equal(mask, expected)


@pytest.mark.parametrize("kwargs, error", [
    ({"size": 15}, ValueError), ({"size": 8193}, ValueError), ({"size": 0}, ValueError),
    ({"size": 64.0}, TypeError), ({"size": True}, TypeError), ({"view": "side"}, ValueError),
    ({"view": "ISO"}, ValueError),
])
def test_bad_arguments(tmp_path, kwargs, error):
    scene = native.load(str(write_cube(tmp_path)))
    with pytest.raises(error):
        brennolex.render_scene(scene, **kwargs)


def test_no_mesh_raises(tmp_path):
    with pytest.raises(render.NoMeshError, match="no mesh"):
        brennolex.render_scene(native.load(str(write_no_mesh(tmp_path))))


def _has_faces(node) -> bool:
    return (node.mesh is not None and node.mesh.num_faces > 0) or any(_has_faces(c) for c in node.children)


@pytest.mark.parametrize("path", scene_params())
def test_every_real_scene_renders(path):
    scene = native.load(str(path))
    if not _has_faces(scene.root):
        with pytest.raises(render.NoMeshError):
            brennolex.render_scene(scene, size=64)
        return
    for view, wireframe in (("iso", False), ("top", True)):
        image = brennolex.render_scene(scene, size=64, view=view, wireframe=wireframe)
        assert image.shape == (64, 64, 3)
        assert drawn(image).any()
        assert (image[0] == 255).all()  # the margin stays white


@pytest.mark.parametrize("marks, rows, cols, filled", [
    (None, None, None, False),
    # the top face (r, u, f corners 2, 3, 7, 6) seen from above: the whole silhouette, rows and columns 5..94
    (render.SceneMarks(faces=np.array([3])), (4, 96), (4, 96), True),
    # the edge from corner 2 (0, 1, 0) to 6 (1, 1, 0): the silhouette's top side, along row 5, two pixels wide
    (render.SceneMarks(edges=np.array([[2, 6]])), (4, 6), (4, 96), False),
])
def test_marks_draw_faulty_elements_pure_red(tmp_path, marks, rows, cols, filled):
    scene = native.load(str(write_box(tmp_path)))
    box_id = scene.root.children[0].element_id
    plain = brennolex.render_scene(scene, size=100, view="top")
    image = brennolex.render_scene(scene, size=100, view="top", marks=None if marks is None else {box_id: marks})
    red = (image == np.array(render.MARK_COLOR, np.uint8)).all(axis=2)
    assert not (plain == np.array(render.MARK_COLOR, np.uint8)).all(axis=2).any()   # shading never gives it
    if marks is None:
        assert not red.any()
        return
    np.testing.assert_array_equal(image[~red], plain[~red])          # only the marks change the picture
    assert not (red & ~rect_mask(100, rows, cols)).any()
    if filled:
        assert red[rect_mask(100, (5, 94), (5, 94))].all()
    else:
        assert red[5, 6:94].all() and red.sum() < 3 * 95


def test_marks_of_another_node_or_out_of_range_faces_draw_nothing(tmp_path):
    scene = native.load(str(write_box(tmp_path)))
    plain = brennolex.render_scene(scene, size=64, view="iso")
    box_id = scene.root.children[0].element_id
    for marks in ({box_id + 1000: render.SceneMarks(faces=np.array([0]))},
                  {box_id: render.SceneMarks(faces=np.array([6, -1]), edges=np.zeros((0, 2), int))}):
        np.testing.assert_array_equal(brennolex.render_scene(scene, size=64, view="iso", marks=marks), plain)
