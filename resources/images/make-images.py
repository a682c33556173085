#!/usr/bin/env python3
"""Writes the SVG stand-ins of the application's image resources into this
folder: simple neutral drawings, one per image name the code uses."""
import colorsys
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


# Preferences: the three tab images, then one icon per function (a tile of
# its own colour with a white sign).
def tile(colour, sign):
    return svg(48, 48, f'<rect x="3" y="3" width="42" height="42" rx="9" fill="{colour}"/>{sign}')

IMAGES["pref-tab-functions"] = svg(32, 32, "".join(
    f'<rect x="{x}" y="{y}" width="11" height="11" rx="2" fill="{ACCENT}"/>' for x in (4, 17) for y in (4, 17)))
IMAGES["pref-tab-buttons"] = svg(32, 32, f'<circle cx="16" cy="16" r="12" fill="none" stroke="{INK}" '
                                         f'stroke-width="3"/><circle cx="16" cy="16" r="6" fill="{ACCENT}"/>')
IMAGES["pref-tab-general"] = svg(32, 32, f'<circle cx="16" cy="16" r="9" fill="none" stroke="{INK}" '
                                         f'stroke-width="6" stroke-dasharray="4 3"/><circle cx="16" cy="16" r="3" '
                                         f'fill="{INK}"/>')
WHITE = "#ffffff"
SIGNS = {
    "page": f'<rect x="15" y="11" width="18" height="26" rx="2" fill="{WHITE}"/>',
    "photo": f'<circle cx="24" cy="24" r="9" fill="{WHITE}"/>',
    "lines": "".join(f'<rect x="13" y="{y}" width="22" height="3" fill="{WHITE}"/>' for y in (15, 22, 29)),
    "gear": f'<circle cx="24" cy="24" r="8" fill="none" stroke="{WHITE}" stroke-width="5" stroke-dasharray="4 3"/>',
    "join": f'<rect x="11" y="15" width="12" height="18" fill="{WHITE}"/><rect x="25" y="15" width="12" '
            f'height="18" fill="{WHITE}" opacity="0.7"/>',
    "star": f'<path d="M24 11 L28 21 L38 21 L30 27 L33 37 L24 31 L15 37 L18 27 L10 21 L20 21 Z" fill="{WHITE}"/>',
    "mail": f'<rect x="11" y="15" width="26" height="18" fill="{WHITE}"/><path d="M11 15 L24 26 L37 15" '
            f'fill="none" stroke="#999999" stroke-width="2"/>',
    "button": f'<circle cx="24" cy="24" r="10" fill="{WHITE}"/>',
    "arrow": f'<path d="M14 24 L34 24 M26 16 L34 24 L26 32" fill="none" stroke="{WHITE}" stroke-width="4" '
             f'stroke-linecap="round" stroke-linejoin="round"/>',
}
FUNCTIONS = {
    "pref-auto-scan": ("#4a8fd8", "star"), "pref-photo": ("#3aa17e", "photo"),
    "pref-document": ("#6b7c93", "page"), "pref-driver": ("#8a6fc2", "gear"),
    "pref-stitch": ("#d88a3a", "join"), "pref-custom": ("#c25a7a", "lines"),
    "pref-general": ("#5a6a7a", "gear"), "pref-acquire": ("#2f7fa8", "arrow"),
    "pref-ocr": ("#7a8a3a", "lines"), "pref-mail": ("#d85a4a", "mail"),
    "pref-button-archive": ("#46698f", "page"), "pref-button-send": ("#46698f", "arrow"),
    "pref-button-chat": ("#46698f", "mail"),
}
for n in range(1, 13):
    r, g, b = colorsys.hls_to_rgb(n / 12, 0.45, 0.45)
    FUNCTIONS[f"pref-button-{n}"] = (f"#{int(r * 255):02x}{int(g * 255):02x}{int(b * 255):02x}", "button")
for name, (colour, sign) in FUNCTIONS.items():
    IMAGES[name] = tile(colour, SIGNS[sign])

for name, text in IMAGES.items():
    (HERE / f"{name}.svg").write_text(text)
