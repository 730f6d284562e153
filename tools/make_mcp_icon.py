#!/usr/bin/env python3
"""Draws the application's 512x512 RGBA icon and writes it as a C++ byte table.

A rounded blue square with a white ring and tail (a "Q"), edges smoothed by
4x4 supersampling. Run: python3 tools/make_mcp_icon.py > app/mcp_icon.cpp
"""
import math
import struct
import sys
import zlib

SIZE = 512
SUB = 4
TOP = (0x3B, 0x63, 0xD6)
BOTTOM = (0x1E, 0x3A, 0x8A)


def in_rounded_square(x, y):
    margin, radius = 32, 96
    lo, hi = margin + radius, SIZE - margin - radius
    if x < margin or x > SIZE - margin or y < margin or y > SIZE - margin:
        return False
    cx = min(max(x, lo), hi)
    cy = min(max(y, lo), hi)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def in_glyph(x, y):
    cx, cy = 248, 240
    d = math.hypot(x - cx, y - cy)
    if 104 <= d <= 152:
        return True
    # The tail: a thick segment with round ends.
    ax, ay, bx, by, half = 300, 300, 372, 372, 26
    t = ((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / ((bx - ax) ** 2 + (by - ay) ** 2)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(x - (ax + t * (bx - ax)), y - (ay + t * (by - ay))) <= half


def pixel(x, y):
    shape = glyph = 0
    for i in range(SUB):
        for j in range(SUB):
            sx, sy = x + (i + 0.5) / SUB, y + (j + 0.5) / SUB
            if in_rounded_square(sx, sy):
                shape += 1
                glyph += in_glyph(sx, sy)
    n = SUB * SUB
    if shape == 0:
        return (0, 0, 0, 0)
    f = y / (SIZE - 1)
    base = [round(TOP[k] + (BOTTOM[k] - TOP[k]) * f) for k in range(3)]
    g = glyph / shape
    rgb = [round(base[k] + (255 - base[k]) * g) for k in range(3)]
    return (*rgb, round(255 * shape / n))


def png():
    rows = bytearray()
    for y in range(SIZE):
        rows.append(0)
        for x in range(SIZE):
            rows.extend(pixel(x, y))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))


def main():
    data = png()
    out = sys.stdout
    out.write("// The application's icon as PNG bytes, drawn by tools/make_mcp_icon.py.\n")
    out.write("// Regenerate with: python3 tools/make_mcp_icon.py > app/mcp_icon.cpp\n")
    out.write('#include "app/mcp_connector.hpp"\n\nnamespace app {\n\n')
    out.write("namespace {\n\nconstexpr unsigned char icon_bytes[] = {\n")
    for i in range(0, len(data), 16):
        out.write("    " + ", ".join(f"0x{b:02x}" for b in data[i:i + 16]) + ",\n")
    out.write("};\n\n}  // namespace\n\n")
    out.write("std::string_view mcp_icon_png() {\n")
    out.write("  return {reinterpret_cast<const char*>(icon_bytes), sizeof icon_bytes};\n}\n\n")
    out.write("}  // namespace app\n")


if __name__ == "__main__":
    main()
