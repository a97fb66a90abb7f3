#!/usr/bin/env python3
"""What a screen reader finds of a running mendle window on the AT-SPI bus:
the window's role, each label's relations, and the events a refused Connect
sends (the connection line's changes and the window's notification). Run it
through accessibility_bus.sh, which starts the display, the buses and mendle.

usage: accessibility_bus.py"""
import subprocess
import sys
import threading
import time

import pyatspi
from gi.repository import GLib


def find_window():
    desktop = pyatspi.Registry.getDesktop(0)
    for _ in range(100):
        for i in range(desktop.childCount):
            app = desktop.getChildAtIndex(i)
            if app is not None and app.name == 'mendle' and app.childCount > 0:
                return app.getChildAtIndex(0)
        time.sleep(0.1)
    sys.exit('accessibility_bus: no mendle window on the bus')


def relations(obj):
    found = []
    for relation in obj.getRelationSet():
        kind = relation.getRelationType()
        if kind not in (pyatspi.RELATION_LABELLED_BY, pyatspi.RELATION_LABEL_FOR):
            continue
        targets = [relation.getTarget(i).name for i in range(relation.getNTargets())]
        found.append(('labelled by' if kind == pyatspi.RELATION_LABELLED_BY else 'label for', targets))
    return found


def walk(obj, depth=0):
    if obj.getRoleName() == 'label':
        print('  ' * depth + 'label %r %s' % (obj.name, relations(obj)))
    for i in range(obj.childCount):
        walk(obj.getChildAtIndex(i), depth + 1)


def main():
    window = find_window()
    print('window: role %s, name %r' % (window.getRoleName(), window.name))
    walk(window)

    seen = []

    def on_event(event):
        try:
            role = event.source.getRoleName()
            if role in ('label', 'notification'):
                seen.append((event.type, role, event.source.name))
        except Exception as error:  # the object may be gone
            seen.append((event.type, 'gone', str(error)))

    pyatspi.Registry.registerEventListener(on_event, 'object:property-change:accessible-name',
                                           'object:state-changed:showing')

    def drive():
        # Client mode and Connect (Alt+C, Alt+N) to the default port, where nothing should listen.
        wid = subprocess.run(['xdotool', 'search', '--onlyvisible', '--name', 'Mendle'],
                             capture_output=True, text=True).stdout.split()[0]
        subprocess.run(['xdotool', 'windowactivate', '--sync', wid])
        for keys in ('alt+c', 'alt+n'):
            subprocess.run(['xdotool', 'key', '--clearmodifiers', keys])
            time.sleep(0.7)
        time.sleep(2)
        GLib.idle_add(pyatspi.Registry.stop)

    threading.Thread(target=drive, daemon=True).start()
    pyatspi.Registry.start()
    print('events after Connect:')
    for event in seen:
        print('  %s on %s %r' % event)
    if not any(kind == 'object:state-changed:showing' and role == 'notification' for kind, role, _ in seen):
        sys.exit('accessibility_bus: no notification was shown at the end')


main()
