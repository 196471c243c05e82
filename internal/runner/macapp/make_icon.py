#!/usr/bin/env python3
"""Draws vorn's app icon and packs it into vorn.icns (run by hand; the .icns
is checked in and the build turns it into bytes).

The icon is a rounded square in a vertical teal gradient with a white "V"
stroke, drawn at every size the Finder asks for (16 to 1024 pixels) and
stored as PNG entries, which every supported macOS reads.
"""
import struct
import sys
import zlib

# ICNS entry types holding PNG data, by pixel size.
ENTRIES = [("icp4", 16), ("icp5", 32), ("icp6", 64), ("ic07", 128), ("ic08", 256), ("ic09", 512), ("ic10", 1024)]


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + row for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def inside_rounded(x, y, size):
    r = size * 0.22
    lo, hi = r, size - r
    cx = min(max(x, lo), hi)
    cy = min(max(y, lo), hi)
    return (x - cx) ** 2 + (y - cy) ** 2 <= r * r


def near_segment(x, y, ax, ay, bx, by, width):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= width * width


def draw(size):
    s = float(size)
    width = s * 0.07
    left, right, bottom, top = (0.28 * s, 0.28 * s), (0.72 * s, 0.28 * s), (0.5 * s, 0.74 * s), None
    rows = []
    for j in range(size):
        y = j + 0.5
        shade = j / max(size - 1, 1)
        bg = bytes((int(20 + 10 * shade), int(150 - 60 * shade), int(160 - 50 * shade), 255))
        row = bytearray()
        for i in range(size):
            x = i + 0.5
            if not inside_rounded(x, y, s):
                row += b"\x00\x00\x00\x00"
            elif near_segment(x, y, *left, *bottom, width) or near_segment(x, y, *right, *bottom, width):
                row += b"\xff\xff\xff\xff"
            else:
                row += bg
        rows.append(bytes(row))
    return png(size, rows)


def main(out):
    body = b""
    for kind, size in ENTRIES:
        data = draw(size)
        body += kind.encode() + struct.pack(">I", len(data) + 8) + data
    with open(out, "wb") as f:
        f.write(b"icns" + struct.pack(">I", len(body) + 8) + body)


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "vorn.icns")
