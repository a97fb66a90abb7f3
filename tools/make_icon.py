#!/usr/bin/env python3
"""Draws the program icon (a page of blocks, one of them mended): as XPM images
in 32x32 and 16x16, written as C arrays to app/mendle_icon.h (the window's own
icon), and for the desktop as PNG images of 16 to 256 pixels and a scalable
SVG in app/share/icons/. Only the standard library is used.

usage: make_icon.py [HEADER [ICON_FOLDER]]"""
import os
import struct
import sys
import zlib

PALETTE = {  # 16-colour palette
    ' ': 'None', '.': '#000000', 'w': '#FFFFFF', 'g': '#808080', 'l': '#C0C0C0',
    'b': '#000080', 'B': '#0000FF', 'r': '#800000', 'R': '#FF0000',
    'n': '#008000', 'N': '#00FF00', 'y': '#808000', 'Y': '#FFFF00',
    'c': '#008080', 'C': '#00FFFF', 'm': '#800080',
}


def draw(size):
    px = [[' '] * size for _ in range(size)]
    s = size / 32.0

    def rect(x0, y0, x1, y1, ch):
        for y in range(int(y0 * s), max(int(y0 * s) + 1, int(y1 * s))):
            for x in range(int(x0 * s), max(int(x0 * s) + 1, int(x1 * s))):
                if 0 <= x < size and 0 <= y < size:
                    px[y][x] = ch

    # The page with a folded corner; its outline grows with the size.
    t = max(1, size // 32)
    rect(5, 1, 27, 31, 'w')
    for y in range(int(1 * s), int(31 * s)):
        for k in range(t):
            px[y][int(5 * s) + k] = '.'
            px[y][int(27 * s) - 1 - k] = '.'
    for x in range(int(5 * s), int(27 * s)):
        for k in range(t):
            px[int(1 * s) + k][x] = '.'
            px[int(31 * s) - 1 - k][x] = '.'
    fold = int(7 * s)
    for i in range(fold):
        for j in range(fold - i):
            px[int(1 * s) + i][int(27 * s) - 1 - j] = ' '
        for k in range(t):
            x = int(27 * s) - 1 - (fold - i) - k
            if x >= 0:
                px[int(1 * s) + i][x] = '.'
            px[int(1 * s) + fold - k][int(27 * s) - 1 - i] = '.'
    # Rows of blocks: all good but one, which is being mended.
    rows = [5, 10, 15, 20, 25] if size >= 32 else [5, 11, 17, 23]
    for k, y in enumerate(rows):
        for x0 in (8, 14, 20):
            if size < 32 and x0 == 20 and k == 0:
                continue
            colour = 'b'
            if k == 2 and x0 == 14:
                colour = 'N'
            rect(x0, y, x0 + 5, y + 3, colour)
    # A red mark of the damage beside the mended block.
    rect(14, rows[2] - 1 if size >= 32 else rows[2], 19, rows[2] if size >= 32 else rows[2] + 1, 'R')
    return px


def xpm(name, px):
    size = len(px)
    used = sorted({c for row in px for c in row})
    lines = [f'"{size} {size} {len(used)} 1"']
    lines += [f'"{c} c {PALETTE[c]}"' for c in used]
    lines += ['"' + ''.join(row) + '"' for row in px]
    body = ',\n    '.join(lines)
    return f'inline const char* const {name}[] = {{\n    {body}}};\n'


def rgba(colour):
    if colour == 'None':
        return (0, 0, 0, 0)
    return (int(colour[1:3], 16), int(colour[3:5], 16), int(colour[5:7], 16), 255)


def png(px):
    """The image as a PNG file: 8-bit RGBA, one filter byte per row."""
    size = len(px)
    raw = b''.join(b'\0' + b''.join(bytes(rgba(PALETTE[c])) for c in row) for row in px)

    def chunk(kind, data):
        body = kind + data
        return struct.pack('>I', len(data)) + body + struct.pack('>I', zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack('>IIBBBBB', size, size, 8, 6, 0, 0, 0)
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', header) + chunk(b'IDAT', zlib.compress(raw, 9)) +
            chunk(b'IEND', b''))


def svg():
    """The 32-pixel design as shapes, for any size."""
    parts = [
        '<?xml version="1.0" encoding="UTF-8"?>',
        '<svg xmlns="http://www.w3.org/2000/svg" width="32" height="32" viewBox="0 0 32 32">',
        '  <title>mendle</title>',
        # The page with its folded corner.
        '  <path d="M5.5 1.5 H19.5 L26.5 8.5 V30.5 H5.5 Z" fill="#FFFFFF" stroke="#000000"/>',
        '  <path d="M19.5 1.5 V8.5 H26.5" fill="none" stroke="#000000"/>',
    ]
    for k, y in enumerate([5, 10, 15, 20, 25]):
        for x in (8, 14, 20):
            colour = '#00FF00' if (k == 2 and x == 14) else '#000080'
            parts.append(f'  <rect x="{x}" y="{y}" width="5" height="3" fill="{colour}"/>')
    parts.append('  <rect x="14" y="14" width="5" height="1" fill="#FF0000"/>')
    parts.append('</svg>')
    return '\n'.join(parts) + '\n'


DESKTOP_SIZES = (16, 32, 48, 64, 128, 256)


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else 'app/mendle_icon.h'
    icons = sys.argv[2] if len(sys.argv) > 2 else 'app/share/icons'
    with open(out, 'w') as f:
        f.write('#pragma once\n// Program icon 128, drawn by tools/make_icon.py.\n\n')
        f.write(xpm('kMendleIcon32', draw(32)))
        f.write('\n')
        f.write(xpm('kMendleIcon16', draw(16)))
    os.makedirs(icons, exist_ok=True)
    for size in DESKTOP_SIZES:
        with open(os.path.join(icons, f'mendle-{size}.png'), 'wb') as f:
            f.write(png(draw(size)))
    with open(os.path.join(icons, 'mendle.svg'), 'w') as f:
        f.write(svg())


main()
