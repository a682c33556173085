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

# Stitching. Guide colour: the placement guides are drawn in one orange so
# that they stand apart from the pieces.
GUIDE = "#e07828"

def guide_outline(kind):
    # 4890 a flatbed's glass, 4891 a flatbed with its lid hinge, 4892 a sheet feeder.
    if kind == 4892:
        return (f'<rect x="8" y="14" width="48" height="22" rx="3" fill="none" stroke="{INK}" stroke-width="2"/>'
                f'<path d="M14 14 L20 4 L44 4 L50 14" fill="none" stroke="{INK}" stroke-width="2"/>')
    hinge = f'<line x1="4" y1="6" x2="60" y2="6" stroke="{INK}" stroke-width="3"/>' if kind == 4891 else ""
    return f'<rect x="4" y="8" width="56" height="36" rx="2" fill="none" stroke="{INK}" stroke-width="2"/>{hinge}'

def arrow(right):
    d = "M20 26 L44 26 M36 18 L44 26 L36 34" if right else "M44 26 L20 26 M28 18 L20 26 L28 34"
    return svg(64, 48, f'<path d="{d}" fill="none" stroke="{GUIDE}" stroke-width="4" stroke-linecap="round"/>')

def sheet(half):
    x = 8 if half == 0 else 32
    return svg(64, 48, f'<rect x="{x}" y="12" width="24" height="28" fill="{GUIDE}" fill-opacity="0.35" '
                       f'stroke="{GUIDE}" stroke-width="2"/>')

def mark(n):
    return svg(64, 48, f'<circle cx="56" cy="40" r="6" fill="{GUIDE}"/>'
                       f'<text x="56" y="43" font-size="8" text-anchor="middle" fill="white">{n}</text>')

# Guide layers by string id: outlines (A), arrows by read order (B), the part
# of the document to lay down (C), a slot mark (D).
for gid, kind in ((813, 4890), (819, 4891), (830, 4890), (831, 4891), (832, 4892)):
    IMAGES[f"stitch-guide-{gid}"] = svg(64, 48, guide_outline(kind))
for gid, right in ((809, True), (807, False), (805, True), (811, False), (833, True), (834, False),
                   (836, True), (835, False), (838, True), (837, False)):
    IMAGES[f"stitch-guide-{gid}"] = arrow(right)
for gid, half in ((814, 0), (820, 0), (839, 1), (840, 1), (841, 1)):
    IMAGES[f"stitch-guide-{gid}"] = sheet(half)
for gid, n in ((804, 1), (802, 1), (842, 2), (843, 2), (844, 2)):
    IMAGES[f"stitch-guide-{gid}"] = mark(n)

# The stitch window's toolbar and panel.
IMAGES["stitch-delete"] = svg(32, 32, f'<path d="M9 10 L23 10 L21 27 L11 27 Z M7 8 L25 8 M13 5 L19 5" '
                                      f'fill="none" stroke="{INK}" stroke-width="2"/>')
IMAGES["stitch-zoom"] = svg(32, 32, f'<circle cx="13" cy="13" r="8" fill="none" stroke="{INK}" stroke-width="2.5"/>'
                                    f'<line x1="19" y1="19" x2="27" y2="27" stroke="{INK}" stroke-width="3"/>')
IMAGES["stitch-help"] = svg(32, 32, f'<circle cx="16" cy="16" r="12" fill="{ACCENT}"/><text x="16" y="22" '
                                    f'font-size="16" text-anchor="middle" fill="white">?</text>')
IMAGES["stitch-rotate-half"] = svg(32, 32, f'<path d="M8 20 A9 9 0 1 1 24 20" fill="none" stroke="{INK}" '
                                           f'stroke-width="2.5"/><path d="M4 16 L8 22 L13 17" fill="none" '
                                           f'stroke="{INK}" stroke-width="2.5"/>')
IMAGES["stitch-crop"] = svg(24, 24, f'<path d="M6 2 L6 18 L22 18 M2 6 L18 6 L18 22" fill="none" stroke="{INK}" '
                                    f'stroke-width="2"/>')
for n, gid in enumerate((739, 740, 741, 742), start=1):
    IMAGES[f"stitch-step-{n}"] = svg(24, 24, f'<circle cx="12" cy="12" r="11" fill="{ACCENT}"/><text x="12" '
                                             f'y="17" font-size="14" text-anchor="middle" fill="white">{n}</text>')
IMAGES["stitch-step-dot"] = svg(24, 24, f'<circle cx="12" cy="12" r="4" fill="{ACCENT}"/>')
for what, label, colour in (("scan", "Scan", ACCENT), ("save", "Save", "#3a9a5a")):
    for state, opacity in enumerate((1.0, 0.8, 0.4, 1.0, 0.8, 0.4), start=1):
        IMAGES[f"stitch-{what}-button-{state}"] = svg(200, 40, f'<rect x="1" y="1" width="198" height="38" rx="6" '
                                                                f'fill="{colour}" fill-opacity="{opacity}"/>'
                                                                f'<text x="100" y="26" font-size="16" '
                                                                f'text-anchor="middle" fill="white">{label}</text>')
# The sheet guide's step line and dotted leaders.
IMAGES["step_line"] = svg(4, 32, f'<rect x="1" y="0" width="2" height="32" fill="{ACCENT}"/>')
for n in (3, 5):
    IMAGES[f"dot_line_{n}"] = svg(32, 32, "".join(f'<circle cx="{2 + 6 * i}" cy="16" r="1.5" fill="{ACCENT}"/>'
                                                  for i in range(n)))
# Zoom cursors, hot spot at (8, 8).
def zoom_cursor(sign):
    bar = f'<line x1="5" y1="8" x2="11" y2="8" stroke="{INK}" stroke-width="2"/>' if sign else ""
    if sign == "+":
        bar += f'<line x1="8" y1="5" x2="8" y2="11" stroke="{INK}" stroke-width="2"/>'
    return svg(16, 16, f'<circle cx="8" cy="8" r="6" fill="white" stroke="{INK}" stroke-width="2"/>{bar}'
                       f'<line x1="12" y1="12" x2="15" y2="15" stroke="{INK}" stroke-width="2"/>')
IMAGES["CursZoomIn"] = zoom_cursor("+")
IMAGES["CursZoomOut"] = zoom_cursor("-")
IMAGES["CursZoomStop"] = zoom_cursor("")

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
    # Function buttons of the one-click window that have no preferences picture.
    "fn-copy": ("#3a8aa1", "page"), "fn-preferences": ("#5a6a7a", "gear"),
}
for n in range(1, 13):
    r, g, b = colorsys.hls_to_rgb(n / 12, 0.45, 0.45)
    FUNCTIONS[f"pref-button-{n}"] = (f"#{int(r * 255):02x}{int(g * 255):02x}{int(b * 255):02x}", "button")
for name, (colour, sign) in FUNCTIONS.items():
    IMAGES[name] = tile(colour, SIGNS[sign])

# The application icon: a scanner's lid over a glowing glass line.
IMAGES["orbellina"] = svg(64, 64, f'<rect x="4" y="26" width="56" height="28" rx="6" fill="{INK}"/>'
                                  f'<rect x="4" y="14" width="56" height="10" rx="4" fill="{ACCENT}"/>'
                                  f'<rect x="10" y="36" width="44" height="4" rx="2" fill="#9fd0ff"/>'
                                  f'<circle cx="50" cy="47" r="3" fill="#9fd0ff"/>')

# Manual two-sided scanning: three steps per binding (left, top) and turn
# (long, short edge). A portrait page whose bound edge is drawn thick; step 1
# feeds the fronts, step 2 turns the stack over the named edge, step 3 feeds
# the backs (the page shaded).
def duplex_page(binding, back, x=40, y=14):
    w, h = 40, 56
    shade = "#d5dde6" if back else "#ffffff"
    edge = (f'<line x1="{x}" y1="{y}" x2="{x}" y2="{y + h}"' if binding == "left"
            else f'<line x1="{x}" y1="{y}" x2="{x + w}" y2="{y}"')
    return (f'<rect x="{x}" y="{y}" width="{w}" height="{h}" fill="{shade}" stroke="{INK}" stroke-width="2"/>'
            f'{edge} stroke="{ACCENT}" stroke-width="5"/>')

def duplex_step(binding, turn, step):
    body = duplex_page(binding, step == 3)
    if step in (1, 3):
        body += (f'<path d="M60 76 L60 94 M53 87 L60 94 L67 87" fill="none" stroke="{INK}" stroke-width="3" '
                 'stroke-linecap="round"/>')
    else:
        # Long edge: the turn runs round the page's side; short edge: round its foot.
        d = "M86 22 C104 30 104 62 86 70 M92 64 L86 70 L94 74" if turn == "long" else \
            "M38 76 C46 94 74 94 82 76 M76 78 L82 76 L84 83"
        body += f'<path d="{d}" fill="none" stroke="{GUIDE}" stroke-width="3" stroke-linecap="round"/>'
    return svg(120, 100, body)

for binding in ("left", "top"):
    for turn in ("long", "short"):
        for step in (1, 2, 3):
            IMAGES[f"duplex-{binding}-{turn}-{step}"] = duplex_step(binding, turn, step)

# The scanner panel's buttons, as round keys with a sign.
def panel_key(colour, sign):
    return svg(36, 36, f'<circle cx="18" cy="18" r="16" fill="{colour}"/>{sign}')

IMAGES["panel-colour"] = panel_key("#d8573a", '<circle cx="13" cy="15" r="5" fill="#f2c94c"/>'
                                               '<circle cx="23" cy="15" r="5" fill="#6fcf97"/>'
                                               '<circle cx="18" cy="23" r="5" fill="#56ccf2"/>')
IMAGES["panel-black-white"] = panel_key("#4f4f4f", '<rect x="10" y="10" width="8" height="16" fill="#ffffff"/>'
                                                   '<rect x="18" y="10" width="8" height="16" fill="#1c1c1c"/>')
IMAGES["panel-custom"] = panel_key("#8a6fc2", "".join(
    f'<rect x="10" y="{y}" width="16" height="3" fill="#ffffff"/>' for y in (11, 17, 23)))
IMAGES["panel-pdf"] = panel_key("#c0392b", '<rect x="11" y="8" width="14" height="20" fill="#ffffff"/>'
                                           '<text x="18" y="22" font-size="7" text-anchor="middle" '
                                           'fill="#c0392b">PDF</text>')
IMAGES["panel-finish"] = panel_key("#3a9a5a", '<path d="M10 18 L16 24 L27 12" fill="none" stroke="#ffffff" '
                                              'stroke-width="4" stroke-linecap="round" stroke-linejoin="round"/>')

# Network scanners: a scanner with waves above it.
IMAGES["network-scanners"] = svg(48, 48, f'<rect x="6" y="26" width="36" height="16" rx="3" fill="{INK}"/>'
                                         f'<rect x="6" y="22" width="36" height="5" rx="2" fill="{ACCENT}"/>'
                                         f'<path d="M16 16 A11 11 0 0 1 32 16 M12 11 A17 17 0 0 1 36 11" '
                                         f'fill="none" stroke="{ACCENT}" stroke-width="3" stroke-linecap="round"/>')

# The save dialog's page placeholder: a page with a folded corner.
IMAGES["page-placeholder"] = svg(48, 64, f'<path d="M6 4 L32 4 L42 14 L42 60 L6 60 Z" fill="white" '
                                          f'stroke="{INK}" stroke-width="2" stroke-linejoin="round"/>'
                                          f'<path d="M32 4 L32 14 L42 14" fill="none" stroke="{INK}" stroke-width="2"/>')

for name, text in IMAGES.items():
    (HERE / f"{name}.svg").write_text(text)
