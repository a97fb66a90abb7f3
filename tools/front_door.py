#!/usr/bin/env python3
"""Checks that the front ends (app/, bench/) include of the engine only its
door: no header of repair/, web/ or checksum/, and at most three of
include/; and that the door's own headers include only each other and base/.
Exits 1 naming what breaks it."""
import os, re, sys
root = sys.argv[1] if len(sys.argv) > 1 else '.'
most = 3
door = {n for n in os.listdir(os.path.join(root, 'include')) if n.endswith('.h')}
insides = {}
for f in ['repair', 'web', 'checksum']:
    for n in os.listdir(os.path.join(root, f)):
        if n.endswith('.h'):
            insides[n] = f
inc = re.compile(r'#include "([^"]+)"')
used, bad = {}, []
for f in ['app', 'bench']:
    for n in sorted(os.listdir(os.path.join(root, f))):
        if not n.endswith(('.h', '.cpp')):
            continue
        path = f + '/' + n
        for line in open(os.path.join(root, path), errors='replace'):
            m = inc.match(line.strip())
            if not m:
                continue
            name = m.group(1)
            if name in insides:
                bad.append(f'{path}: includes {insides[name]}/{name}, which is not of the door')
            elif name in door:
                used.setdefault(name, []).append(path)
base = {n for n in os.listdir(os.path.join(root, 'base')) if n.endswith('.h')}
for n in sorted(door):
    for line in open(os.path.join(root, 'include', n), errors='replace'):
        m = inc.match(line.strip())
        if m and m.group(1) not in door and m.group(1) not in base:
            bad.append(f'include/{n}: includes {m.group(1)}, which is neither of the door nor of base/')
for b in bad:
    print(b)
if len(used) > most:
    print(f'the front ends include {len(used)} of the door\'s headers, more than {most}:')
    for name, paths in sorted(used.items()):
        print(f'  {name}: {" ".join(paths)}')
sys.exit(1 if bad or len(used) > most else 0)
