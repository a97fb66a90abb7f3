#!/usr/bin/env bash
# The desktop entry as installed: valid for the desktop, and "Open With"
# hands the chosen file to mendle.
# usage: desktop_entry_test.sh CMAKE BUILD_DIR SCRATCH_DIR
set -euo pipefail
cmake=$1 build=$2 scratch=$3

if ! command -v desktop-file-validate >/dev/null 2>&1; then
  echo "desktop-file-validate is missing: run scripts/setup.sh (package desktop-file-utils)" >&2
  exit 1
fi
rm -rf "$scratch"
"$cmake" --install "$build" --prefix "$scratch" >/dev/null
entry=$scratch/share/applications/mendle.desktop
desktop-file-validate "$entry"
grep -qx 'Exec=mendle %f' "$entry" || { echo "$entry does not pass the file on:" >&2; cat "$entry" >&2; exit 1; }
rm -rf "$scratch"
echo "installed entry valid"
