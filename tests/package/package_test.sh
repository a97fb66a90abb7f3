#!/usr/bin/env bash
# Builds the Debian package from this build tree, installs it into a scratch
# root with dpkg --root, and checks that every file sits where the desktop and
# man look for it, that the installed programs run, and that lintian reports
# no errors. Skips (status 77) only when a tool it needs is not installed.
# Usage: package_test.sh CPACK BUILD_DIR VERSION
set -u
cpack="$1"
build="$2"
version="$3"

skip() { echo "skipped: $*"; exit 77; }
for tool in "$cpack" dpkg dpkg-deb dpkg-shlibdeps lintian man file gzip; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The package, made in a folder of its own so that a developer's cpack in the
# same build tree is not disturbed.
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" > "$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  echo "FAIL: cpack could not make the package"
  exit 1
}
arch="$(dpkg --print-architecture)"
deb="$work/out/mendle_${version}_${arch}.deb"
[ -f "$deb" ] || { ls "$work/out"; echo "FAIL: no $(basename "$deb")"; exit 1; }

# The control record: named, sectioned, described, and depending on the
# libraries the programs link, as dpkg-shlibdeps found them.
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = mendle ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)'"
[ "$(field Section)" = net ] || fail "Section is '$(field Section)'"
description="$(field Description)"
[ "$(printf '%s\n' "$description" | wc -l)" -ge 3 ] || fail "Description has no long text: $description"
depends="$(field Depends)"
for library in libc6 libstdc++6 libqt6core6 libqt6widgets6 libisal2; do
  [[ ", $depends," == *", $library ("* ]] || fail "Depends lacks $library: $depends"
done
[[ ", $depends," == *", fonts-liberation2,"* ]] || fail "Depends lacks the dialogs' font: $depends"

# Exactly these files, so that nothing of the build (tests, static libraries)
# slips in and nothing is left out.
expected="./usr/bin/errinsert
./usr/bin/mendle
./usr/share/applications/mendle.desktop
./usr/share/doc/mendle/README.md
./usr/share/doc/mendle/changelog.gz
./usr/share/doc/mendle/copyright
./usr/share/icons/hicolor/16x16/apps/mendle.png
./usr/share/icons/hicolor/32x32/apps/mendle.png
./usr/share/man/man1/errinsert.1.gz
./usr/share/man/man1/mendle.1.gz"
actual="$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sort)"
[ "$actual" = "$expected" ] || fail "package contents differ:
$(diff <(echo "$expected") <(echo "$actual"))"

# Installed into a scratch root; its dependencies are the host's, not the root's.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
asUser=()
[ "$(id -u)" -eq 0 ] || asUser=(--force-not-root)
dpkg "${asUser[@]}" --root="$root" --log=/dev/null --force-depends -i "$deb" > "$work/dpkg.log" 2>&1 || {
  cat "$work/dpkg.log"
  echo "FAIL: dpkg could not install the package"
  exit 1
}
dpkg "${asUser[@]}" --root="$root" -L mendle | grep -qx /usr/bin/mendle || fail "dpkg does not list /usr/bin/mendle"

# The programs: stripped executables that run.
for program in mendle errinsert; do
  [ -x "$root/usr/bin/$program" ] || fail "usr/bin/$program is not executable"
  file -b "$root/usr/bin/$program" | grep -q 'ELF.*stripped' || fail "usr/bin/$program: $(file -b "$root/usr/bin/$program")"
done
[ "$("$root/usr/bin/mendle" --version)" = "mendle Application $version" ] || fail "mendle --version: $("$root/usr/bin/mendle" --version)"
printf 'A' > "$work/one.bin"
out="$(cd "$work" && echo one.bin | "$root/usr/bin/errinsert" 1)"
status=$?
[ "$status" -eq 0 ] || fail "errinsert exited $status: $out"
[[ "$out" == *"Inserted 1 errors"* ]] || fail "errinsert said: $out"
[ "$(cat "$work/one.bin")" != A ] || fail "errinsert left the byte unchanged"

# The desktop entry: its program in usr/bin, its icon in the hicolor theme at
# the size each folder names.
desktop="$root/usr/share/applications/mendle.desktop"
grep -qx 'Type=Application' "$desktop" || fail "mendle.desktop is not an application entry"
exec="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")"
[ -x "$root/usr/bin/$exec" ] || fail "Exec=$exec is not in usr/bin"
icon="$(sed -n 's/^Icon=//p' "$desktop")"
for size in 16 32; do
  png="$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png"
  file -b "$png" | grep -q "PNG image data, $size x $size," || fail "$png: $(file -b "$png" 2>&1)"
done

# The manual pages: compressed, found by man through MANPATH, rendered
# without warnings, naming every option and exit status of mendle --help.
export MANPATH="$root/usr/share/man" MANWIDTH=100 LC_ALL=C.UTF-8
for page in mendle errinsert; do
  gz="$root/usr/share/man/man1/$page.1.gz"
  gzip -t "$gz" || fail "$page.1.gz is not gzip"
  [ "$(man -w "$page")" = "$gz" ] || fail "man -w $page gives '$(man -w "$page")'"
  man --warnings -l "$gz" > "$work/$page.txt" 2> "$work/$page.err" || fail "man -l $page.1.gz failed"
  [ -s "$work/$page.err" ] && fail "man warns on $page.1.gz: $(cat "$work/$page.err")"
  grep -q "^ *$page - " "$work/$page.txt" || fail "$page(1) has no NAME line"
done
help="$("$root/usr/bin/mendle" --help)"
for option in $(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
  grep -q -- "^ *$option\b" "$work/mendle.txt" || fail "mendle(1) does not describe $option"
done
statuses="$(sed -n 's/^  \([0-9]\)  .*/\1/p' <<<"$help")"
[ -n "$statuses" ] || fail "mendle --help lists no exit status"
for code in $statuses; do
  sed -n '/^EXIT STATUS/,/^[A-Z]/p' "$work/mendle.txt" | grep -q "^ *$code  " || fail "mendle(1) lacks exit status $code"
done
for text in "Enter file name:" "Cannot open file..Quitting!" "Inserted count errors"; do
  grep -qF "$text" "$work/errinsert.txt" || fail "errinsert(1) lacks \"$text\""
done

# The copyright record in the machine-readable format.
copyright="$root/usr/share/doc/mendle/copyright"
head -n1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "copyright is not in the machine-readable format"
for key in Files Copyright License; do
  grep -q "^$key: " "$copyright" || fail "copyright has no $key field"
done

# lintian: no errors (warnings and notes are shown, not failed on).
lintianRoot=()
[ "$(id -u)" -eq 0 ] && lintianRoot=(--allow-root)
lintian "${lintianRoot[@]}" --fail-on error "$deb" > "$work/lintian.log" 2>&1
status=$?
cat "$work/lintian.log"
[ "$status" -eq 0 ] || fail "lintian exited $status"
grep -q '^E: ' "$work/lintian.log" && fail "lintian reports errors"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "package $(basename "$deb") checked"
