#!/usr/bin/env python3
"""Finds include circles between units (a unit is X.h with X.cpp, in one
folder) in the engine's and the front ends' folders; exits 1 naming each."""
import os, re, sys
root = sys.argv[1] if len(sys.argv) > 1 else '.'
folders = ['app', 'repair', 'web', 'checksum', 'platform', 'errinsert']
unit_of = {}   # header file name -> unit
files = []
for f in folders:
    d = os.path.join(root, f)
    for name in os.listdir(d):
        if name.endswith(('.h', '.cpp')):
            files.append((f, name))
            if name.endswith('.h'):
                unit_of[name] = f + '/' + name[:-2]
# The engine's door (include/) holds headers whose .cpp lives in the engine's
# folder that builds it: the header and that .cpp are one unit.
door = os.path.join(root, 'include')
cpp_folder = {n[:-4]: f for f, n in files if n.endswith('.cpp')}
for name in os.listdir(door):
    if name.endswith('.h'):
        base = name[:-2]
        files.append(('include', name))
        unit_of[name] = cpp_folder.get(base, 'include') + '/' + base
edges = {}
inc = re.compile(r'#include "([^"]+)"')
for f, name in files:
    base = name.rsplit('.', 1)[0]
    unit = f + '/' + base  # a .cpp without a header of its name is a unit of its own
    if f == 'include':
        unit = unit_of[name]
    for line in open(os.path.join(root, f, name), errors='replace'):
        m = inc.match(line.strip())
        if m and m.group(1) in unit_of:
            target = unit_of[m.group(1)]
            if target != unit:
                edges.setdefault(unit, set()).add(target)
# Tarjan's strongly connected components
index, low, stack, on, out, n = {}, {}, [], set(), [], [0]
sys.setrecursionlimit(10000)
def visit(v):
    index[v] = low[v] = n[0]; n[0] += 1; stack.append(v); on.add(v)
    for w in edges.get(v, ()):
        if w not in index:
            visit(w); low[v] = min(low[v], low[w])
        elif w in on:
            low[v] = min(low[v], index[w])
    if low[v] == index[v]:
        comp = []
        while True:
            w = stack.pop(); on.discard(w); comp.append(w)
            if w == v: break
        if len(comp) > 1: out.append(sorted(comp))
for v in list(edges):
    if v not in index: visit(v)
for comp in out:
    print('circle: ' + ' <-> '.join(comp))
sys.exit(1 if out else 0)
