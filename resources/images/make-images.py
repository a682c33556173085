#!/usr/bin/env python3
"""Writes the SVG stand-ins of the application's image resources into this
folder: simple neutral drawings, one per image name the code uses."""
import pathlib

HERE = pathlib.Path(__file__).resolve().parent
INK = "#3c4a5a"
ACCENT = "#4a8fd8"

def svg(w, h, body):
    return (f'<svg xmlns="http://www.w3.org/2000/svg" width="{w}" height="{h}" viewBox="0 0 {w} {h}">\n'
            f'{body}\n</svg>\n')

IMAGES = {
    # Arrow buttons: back and forward.
    "arrow-previous": svg(48, 48, f'<path d="M30 10 L16 24 L30 38" fill="none" stroke="{INK}" '
                                  'stroke-width="5" stroke-linecap="round" stroke-linejoin="round"/>'),
    "arrow-next": svg(48, 48, f'<path d="M18 10 L32 24 L18 38" fill="none" stroke="{INK}" '
                              'stroke-width="5" stroke-linecap="round" stroke-linejoin="round"/>'),
    # The image-view button: a grid of four thumbnails.
    "image-view": svg(24, 24, "".join(
        f'<rect x="{x}" y="{y}" width="9" height="9" rx="1.5" fill="{ACCENT}"/>'
        for x in (3, 12) for y in (3, 12))),
    # A cloud service (neutral: no maker's mark).
    "cloud-service": svg(16, 16, f'<path d="M4.5 13 A3.5 3.5 0 0 1 4.2 6 A4.5 4.5 0 0 1 12.5 7.2 '
                                 f'A2.9 2.9 0 0 1 12 13 Z" fill="{ACCENT}"/>'),
    # A picture for image views: hills under a sun.
    "picture": svg(64, 48, f'<rect x="1" y="1" width="62" height="46" rx="3" fill="#e8eef5" stroke="{INK}" '
                           f'stroke-width="2"/><circle cx="46" cy="14" r="6" fill="#f2b233"/>'
                           f'<path d="M2 44 L22 22 L34 34 L42 27 L62 44 Z" fill="{ACCENT}"/>'),
}

for name, text in IMAGES.items():
    (HERE / f"{name}.svg").write_text(text)
