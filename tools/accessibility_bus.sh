#!/usr/bin/env bash
# Reads the window as a screen reader would, over the real accessibility bus:
# a display of its own (Xvfb and openbox), a session bus, the AT-SPI bus and
# registry, mendle on a file, then tools/accessibility_bus.py. Needs the
# Debian packages xvfb openbox xdotool at-spi2-core python3-pyatspi dbus.
#
# usage: tools/accessibility_bus.sh [MENDLE]   (default build/ci/app/mendle)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
mendle=$(realpath "${1:-$here/../build/ci/app/mendle}")
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  exec dbus-run-session -- "$0" "$mendle"
fi
work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
mkdir -m 700 "$work/runtime"
export XDG_RUNTIME_DIR=$work/runtime HOME=$work
# The first free display from :90.
display=90
while [ -e "/tmp/.X11-unix/X$display" ]; do display=$((display + 1)); done
export DISPLAY=:$display
Xvfb "$DISPLAY" -screen 0 1024x768x24 >/dev/null 2>&1 & pids+=($!)
for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$display" ] && break; sleep 0.1; done
openbox >/dev/null 2>&1 & pids+=($!)
/usr/libexec/at-spi-bus-launcher --launch-immediately >/dev/null 2>&1 & pids+=($!)
sleep 1
/usr/libexec/at-spi2-registryd >/dev/null 2>&1 & pids+=($!)
sleep 0.5
# A screen reader switches this on; Qt then joins the bus.
gdbus call --session --dest org.a11y.Bus --object-path /org/a11y/bus \
  --method org.freedesktop.DBus.Properties.Set org.a11y.Status IsEnabled '<true>' >/dev/null
echo data >"$work/file"
"$mendle" "$work/file" & pids+=($!)
/usr/bin/python3 "$here/accessibility_bus.py"
