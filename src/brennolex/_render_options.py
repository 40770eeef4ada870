"""The picture options the command line offers, apart from the drawing code,
so that building the parser loads neither numpy nor the kernels."""

from __future__ import annotations

#: The views of render_scene, in the file's own axes.
VIEWS = ("iso", "front", "back", "left", "right", "top", "bottom")
#: Picture sides accepted by render_scene and draw_uv_layout, in pixels.
MIN_SIZE, MAX_SIZE = 16, 8192

PILLOW_HINT = "writing PNG files needs Pillow: pip install 'brennolex[render]'"
