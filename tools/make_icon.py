#!/usr/bin/env python3
"""Draws the program icon (a page of blocks, one of them mended) as XPM images
in 32x32 and 16x16 and writes them as C arrays to app/mendle_icon.h."""
import sys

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

    # The page with a folded corner.
    rect(5, 1, 27, 31, 'w')
    for y in range(int(1 * s), int(31 * s)):
        px[y][int(5 * s)] = '.'
        px[y][int(27 * s) - 1] = '.'
    for x in range(int(5 * s), int(27 * s)):
        px[int(1 * s)][x] = '.'
        px[int(31 * s) - 1][x] = '.'
    fold = int(7 * s)
    for i in range(fold):
        for j in range(fold - i):
            px[int(1 * s) + i][int(27 * s) - 1 - j] = ' '
        px[int(1 * s) + i][int(27 * s) - 1 - (fold - i)] = '.'
        px[int(1 * s) + fold][int(27 * s) - 1 - i] = '.'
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


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else 'app/mendle_icon.h'
    with open(out, 'w') as f:
        f.write('#pragma once\n// Program icon 128, drawn by tools/make_icon.py.\n\n')
        f.write(xpm('kMendleIcon32', draw(32)))
        f.write('\n')
        f.write(xpm('kMendleIcon16', draw(16)))


main()
