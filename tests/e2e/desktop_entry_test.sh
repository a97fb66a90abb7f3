#!/usr/bin/env bash
# The desktop entry as installed: valid for the desktop, and "Open With"
# hands the chosen file to mendle.
# usage: desktop_entry_test.sh CMAKE BUILD_DIR SCRATCH_DIR
set -euo pipefail
cmake=$1 build=$2 scratch=$3

if ! command -v desktop-file-validate >/dev/null 2>&1; then
  echo "desktop-file-validate is missing: run scripts/setup.sh --test (package desktop-file-utils)" >&2
  exit 1
fi
rm -rf "$scratch"
"$cmake" --install "$build" --prefix "$scratch" >/dev/null
entry=$scratch/share/applications/mendle.desktop
# Valid with nothing to say: no error, no warning and no hint.
said="$(desktop-file-validate "$entry" 2>&1)"
[ -z "$said" ] || { echo "desktop-file-validate: $said" >&2; exit 1; }
grep -qx 'MimeType=application/octet-stream;' "$entry" || { echo "$entry is not offered for any file" >&2; exit 1; }
categories="$(sed -n 's/^Categories=//p' "$entry")"
main=0
for category in ${categories//;/ }; do
  case "$category" in
    AudioVideo|Audio|Video|Development|Education|Game|Graphics|Network|Office|Science|Settings|System|Utility) main=$((main + 1)) ;;
  esac
done
[ "$main" -eq 1 ] || { echo "$entry names $main main categories: $categories" >&2; exit 1; }
grep -qx 'Exec=mendle %f' "$entry" || { echo "$entry does not pass the file on:" >&2; cat "$entry" >&2; exit 1; }
rm -rf "$scratch"
echo "installed entry valid"
