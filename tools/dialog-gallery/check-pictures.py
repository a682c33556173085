#!/usr/bin/env python3
"""Reads back every picture a dialog-gallery run lists in DIR/index.json:
each is written, a whole 8-bit PNG whose size is the window's at the run's
scale, and not of one colour. Exits 1 naming the pictures that are not."""
import json
import struct
import sys
import zlib
from pathlib import Path


def decode(path):
    """Width, height, channels and the unfiltered rows (an iterator of bytes,
    each row made as it is asked for) of a non-interlaced 8-bit PNG; raises
    ValueError when it is not one. Every row's filter type and the length of
    the image data are checked before the first row is given."""
    data = path.read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("no PNG signature")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length or zlib.crc32(kind + body) != struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]:
            raise ValueError("a damaged chunk")
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    if header is None:
        raise ValueError("no header")
    width, height, depth, colour, _, _, interlace = header
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour)
    if depth != 8 or channels is None or interlace:
        raise ValueError(f"an unexpected kind (depth {depth}, colour {colour}, interlace {interlace})")
    raw = zlib.decompress(idat)
    stride = width * channels
    if len(raw) < height * (stride + 1):
        raise ValueError(f"{len(raw)} bytes of image data, not {height * (stride + 1)}")
    for y in range(height):
        if raw[y * (stride + 1)] > 4:
            raise ValueError(f"filter {raw[y * (stride + 1)]}")
    return width, height, channels, unfiltered_rows(raw, width, height, channels)


def unfiltered_rows(raw, width, height, channels):
    """The rows of decode(), unfiltered one by one. A row like the one above
    comes out of the Up filter as zeros, and a row of one colour out of the
    Sub filter, and of Paeth below such a row, as its first pixel and zeros:
    those are copied or repeated whole rather than unfiltered byte by byte."""
    stride = width * channels
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        rest_zero = kind in (1, 2, 4) and line.count(0, channels) == stride - channels
        if rest_zero and kind == 2 and line.count(0, 0, channels) == channels:
            line = bytearray(previous)
        elif rest_zero and kind == 1:
            line = line[:channels] * width
        elif rest_zero and kind == 4 and previous == previous[:channels] * width:
            line = bytearray((x + b) & 255 for x, b in zip(line[:channels], previous)) * width
        elif kind == 2:
            line = bytearray((x + b) & 255 for x, b in zip(line, previous))
        elif kind != 0:
            for i in range(stride):
                a = line[i - channels] if i >= channels else 0
                b = previous[i]
                c = previous[i - channels] if i >= channels else 0
                if kind == 1:
                    line[i] = (line[i] + a) & 255
                elif kind == 3:
                    line[i] = (line[i] + (a + b) // 2) & 255
                else:
                    p = a + b - c
                    pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                    line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        yield bytes(line)
        previous = line


def one_colour(rows, width, channels):
    """Whether every pixel equals the first; stops at the first row that
    differs, so a picture with content is not unfiltered whole."""
    first = None
    for row in rows:
        if first is None:
            first = row[:channels] * width
        if row != first:
            return False
    return True


def main():
    folder = Path(sys.argv[1])
    index = json.loads((folder / "index.json").read_text())
    scale = index["scale"]
    bad = []
    windows = index["windows"]
    if not windows:
        bad.append("index.json lists no window")
    for w in windows:
        if "file" not in w:
            bad.append(f"{w['name']}: no picture")
            continue
        try:
            width, height, channels, rows = decode(folder / w["file"])
        except (OSError, ValueError, zlib.error) as e:
            bad.append(f"{w['file']}: {e}")
            continue
        if abs(width - w["width"] * scale) > 1 or abs(height - w["height"] * scale) > 1:
            bad.append(f"{w['file']}: {width}x{height}, not the window's {w['width']}x{w['height']} at {scale}x")
        if one_colour(rows, width, channels):
            bad.append(f"{w['file']}: one colour")
    for b in bad:
        print(b)
    print(f"{len(windows)} pictures, {len(bad)} problems")
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
