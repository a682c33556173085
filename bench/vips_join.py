#!/usr/bin/python3
# The reference of stitch_join_bench: libvips joins pieces onto a white canvas
# in one pipeline (pieces read top to bottom as the output is written).
#
#   vips_join.py OUT WIDTH HEIGHT PIECE X Y [PIECE X Y ...]
#
# Each piece is an 8-bit RGB TIFF placed with its top-left corner at (X, Y),
# later pieces on top; OUT is an uncompressed TIFF. VIPS_CONCURRENCY sets the
# worker threads.
import sys

import gi

gi.require_version("Vips", "8.0")
from gi.repository import GObject, Vips  # noqa: E402


def run(name, **properties):
    operation = Vips.Operation.new(name)
    for key, value in properties.items():
        GObject.Object.set_property(operation, key.replace("_", "-"), value)
    built = Vips.cache_operation_build(operation)
    if built is None:
        sys.exit(f"vips {name}: {Vips.error_buffer()}")
    return built


def out_of(operation):
    return GObject.Object.get_property(operation, "out")


def main(argv):
    if len(argv) < 7 or (len(argv) - 4) % 3 != 0:
        sys.exit(__doc__)
    Vips.init(argv[0])
    output, width, height = argv[1], int(argv[2]), int(argv[3])
    black = out_of(run("black", width=width, height=height, bands=3))
    canvas = out_of(run("invert", **{"in": black}))  # 8-bit 0 inverted: white
    for i in range(4, len(argv), 3):
        piece = out_of(run("tiffload", filename=argv[i], access=Vips.Access.SEQUENTIAL))
        canvas = out_of(run("insert", main=canvas, sub=piece, x=int(argv[i + 1]), y=int(argv[i + 2])))
    run("tiffsave", **{"in": canvas, "filename": output})


if __name__ == "__main__":
    main(sys.argv)
