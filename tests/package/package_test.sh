# Builds the two Debian packages from this build tree (mendle-cli: the
# terminal program and errinsert; mendle: the window), installs both into a
# scratch root with dpkg --root, and checks that every file sits where the
# desktop and man look for it, that the installed programs run, that
# mendle-cli needs no Qt, and that lintian reports no errors. Skips (status
# 77) only when a tool it needs is not installed.
# Usage: package_test.sh CPACK BUILD_DIR VERSION
set -u
cpack="$1"
build="$2"
version="$3"

# dpkg runs ldconfig and start-stop-daemon from PATH, and Debian puts them in
# sbin folders that a normal user's PATH lacks.
export PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"

skip() { echo "skipped: $*"; exit 77; }
for tool in "$cpack" dpkg dpkg-deb dpkg-shlibdeps lintian man file gzip desktop-file-validate; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# The packages, made in a folder of their own so that a developer's cpack in
# the same build tree is not disturbed.
"$cpack" -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" > "$work/cpack.log" 2>&1 || {
  cat "$work/cpack.log"
  echo "FAIL: cpack could not make the packages"
  exit 1
}
arch="$(dpkg --print-architecture)"
cliDeb="$work/out/mendle-cli_${version}_${arch}.deb"
deskDeb="$work/out/mendle_${version}_${arch}.deb"
for deb in "$cliDeb" "$deskDeb"; do
  [ -f "$deb" ] || { ls "$work/out"; echo "FAIL: no $(basename "$deb")"; exit 1; }
done

# The control records: named, sectioned, described, and depending on the
# libraries the programs link, as dpkg-shlibdeps found them; the window on
# the terminal package of its own version, the terminal package on no Qt.
field() { dpkg-deb -f "$1" "$2"; }
for deb in "$cliDeb" "$deskDeb"; do
  name="$(basename "$deb" | cut -d_ -f1)"
  [ "$(field "$deb" Package)" = "$name" ] || fail "Package is '$(field "$deb" Package)', not $name"
  [ "$(field "$deb" Version)" = "$version" ] || fail "$name: Version is '$(field "$deb" Version)'"
  [ "$(field "$deb" Section)" = net ] || fail "$name: Section is '$(field "$deb" Section)'"
  description="$(field "$deb" Description)"
  [ "$(printf '%s\n' "$description" | wc -l)" -ge 3 ] || fail "$name: Description has no long text: $description"
done
[ "$(field "$cliDeb" Description | head -n1)" != "$(field "$deskDeb" Description | head -n1)" ] ||
  fail "both packages have the same summary"
cliDepends="$(field "$cliDeb" Depends)"
for library in libc6 libstdc++6 libisal2; do
  [[ ", $cliDepends," == *", $library ("* ]] || fail "mendle-cli Depends lacks $library: $cliDepends"
done
[[ "$cliDepends" == *qt* ]] && fail "mendle-cli depends on Qt: $cliDepends"
depends="$(field "$deskDeb" Depends)"
for library in libc6 libstdc++6 libqt6core6 libqt6widgets6 libisal2; do
  [[ ", $depends," == *", $library ("* ]] || fail "mendle Depends lacks $library: $depends"
done
[[ ", $depends," == *", mendle-cli (= $version),"* ]] || fail "mendle does not depend on mendle-cli $version: $depends"
[[ ", $depends," == *", fonts-liberation2,"* ]] || fail "mendle Depends lacks the dialogs' font: $depends"

# Exactly these files, so that nothing of the build (tests, static libraries)
# slips in and nothing is left out.
contents() { dpkg-deb --fsys-tarfile "$1" | tar -t | grep -v '/$' | sort; }
expected="./usr/bin/errinsert
./usr/bin/mendle-cli
./usr/share/doc/mendle-cli/README.md
./usr/share/doc/mendle-cli/changelog.gz
./usr/share/doc/mendle-cli/copyright
./usr/share/doc/mendle-cli/list-file.md
./usr/share/doc/mendle-cli/protocol.md
./usr/share/man/man1/errinsert.1.gz
./usr/share/man/man1/mendle-cli.1.gz"
actual="$(contents "$cliDeb")"
[ "$actual" = "$expected" ] || fail "mendle-cli contents differ:
$(diff <(echo "$expected") <(echo "$actual"))"
expected="./usr/bin/mendle
./usr/share/applications/mendle.desktop
./usr/share/doc/mendle/README.md
./usr/share/doc/mendle/changelog.gz
./usr/share/doc/mendle/copyright
./usr/share/icons/hicolor/128x128/apps/mendle.png
./usr/share/icons/hicolor/16x16/apps/mendle.png
./usr/share/icons/hicolor/256x256/apps/mendle.png
./usr/share/icons/hicolor/32x32/apps/mendle.png
./usr/share/icons/hicolor/48x48/apps/mendle.png
./usr/share/icons/hicolor/64x64/apps/mendle.png
./usr/share/icons/hicolor/scalable/apps/mendle.svg
./usr/share/man/man1/mendle.1.gz"
actual="$(contents "$deskDeb")"
[ "$actual" = "$expected" ] || fail "mendle contents differ:
$(diff <(echo "$expected") <(echo "$actual"))"

# Installed into a scratch root; its dependencies are the host's, not the root's.
root="$work/root"
mkdir -p "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/info"
touch "$root/var/lib/dpkg/status"
asUser=()
[ "$(id -u)" -eq 0 ] || asUser=(--force-not-root)
# The terminal package first: the window's depends on it.
for deb in "$cliDeb" "$deskDeb"; do
  dpkg "${asUser[@]}" --root="$root" --log=/dev/null --force-depends -i "$deb" > "$work/dpkg.log" 2>&1 || {
    cat "$work/dpkg.log"
    echo "FAIL: dpkg could not install $(basename "$deb")"
    exit 1
  }
done
dpkg "${asUser[@]}" --root="$root" -L mendle | grep -qx /usr/bin/mendle || fail "dpkg does not list /usr/bin/mendle"
dpkg "${asUser[@]}" --root="$root" -L mendle-cli | grep -qx /usr/bin/mendle-cli ||
  fail "dpkg does not list /usr/bin/mendle-cli"
ldd "$root/usr/bin/mendle-cli" | grep -i qt && fail "mendle-cli loads Qt"

# The programs: stripped executables that run.
for program in mendle mendle-cli errinsert; do
  [ -x "$root/usr/bin/$program" ] || fail "usr/bin/$program is not executable"
  file -b "$root/usr/bin/$program" | grep -q 'ELF.*stripped' || fail "usr/bin/$program: $(file -b "$root/usr/bin/$program")"
done
for program in mendle mendle-cli; do
  [ "$("$root/usr/bin/$program" --version)" = "mendle Application $version" ] ||
    fail "$program --version: $("$root/usr/bin/$program" --version)"
done
printf '123456789' > "$work/nine.bin"
[[ "$("$root/usr/bin/mendle-cli" --crc "$work/nine.bin")" == *"nine.bin: CRC-32 CBF43926 (9 bytes)"* ]] ||
  fail "mendle-cli --crc: $("$root/usr/bin/mendle-cli" --crc "$work/nine.bin" 2>&1)"
printf 'A' > "$work/one.bin"
out="$(cd "$work" && echo one.bin | "$root/usr/bin/errinsert" 1)"
status=$?
[ "$status" -eq 0 ] || fail "errinsert exited $status: $out"
[[ "$out" == *"Inserted 1 errors"* ]] || fail "errinsert said: $out"
[ "$(cat "$work/one.bin")" != A ] || fail "errinsert left the byte unchanged"
out="$("$root/usr/bin/errinsert" "$work/one.bin" 2 --seed 5 < /dev/null)"
[[ "$out" == *"Inserted 2 errors"* ]] || fail "errinsert FILE COUNT said: $out"

# The desktop entry: its program in usr/bin, its icon in the hicolor theme at
# the size each folder names.
desktop="$root/usr/share/applications/mendle.desktop"
grep -qx 'Type=Application' "$desktop" || fail "mendle.desktop is not an application entry"
hints="$(desktop-file-validate "$desktop" 2>&1)" || fail "desktop-file-validate: $hints"
[ -z "$hints" ] || fail "desktop-file-validate has something to say: $hints"
grep -qx 'MimeType=application/octet-stream;' "$desktop" || fail "mendle.desktop is not offered for any file"
exec="$(sed -n 's/^Exec=\([^ ]*\).*/\1/p' "$desktop")"
[ -x "$root/usr/bin/$exec" ] || fail "Exec=$exec is not in usr/bin"
icon="$(sed -n 's/^Icon=//p' "$desktop")"
for size in 16 32 48 64 128 256; do
  png="$root/usr/share/icons/hicolor/${size}x${size}/apps/$icon.png"
  file -b "$png" | grep -q "PNG image data, $size x $size," || fail "$png: $(file -b "$png" 2>&1)"
done
svg="$root/usr/share/icons/hicolor/scalable/apps/$icon.svg"
file -b "$svg" | grep -q "SVG" || fail "$svg: $(file -b "$svg" 2>&1)"

# The manual pages: compressed, found by man through MANPATH, rendered
# without warnings, naming every option and exit status of mendle --help.
export MANPATH="$root/usr/share/man" MANWIDTH=100 LC_ALL=C.UTF-8
for page in mendle mendle-cli errinsert; do
  gz="$root/usr/share/man/man1/$page.1.gz"
  gzip -t "$gz" || fail "$page.1.gz is not gzip"
  [ "$(man -w "$page")" = "$gz" ] || fail "man -w $page gives '$(man -w "$page")'"
  man --warnings -l "$gz" > "$work/$page.txt" 2> "$work/$page.err" || fail "man -l $page.1.gz failed"
  [ -s "$work/$page.err" ] && fail "man warns on $page.1.gz: $(cat "$work/$page.err")"
  grep -q "^ *$page - " "$work/$page.txt" || fail "$page(1) has no NAME line"
done
for program in mendle mendle-cli; do
  help="$("$root/usr/bin/$program" --help)"
  for option in $(grep -o -- '--[a-z][a-z0-9-]*' <<<"$help" | sort -u); do
    grep -q -- "^ *$option\b" "$work/$program.txt" || fail "$program(1) does not describe $option"
  done
  statuses="$(sed -n 's/^  \([0-9]\)  .*/\1/p' <<<"$help")"
  [ -n "$statuses" ] || fail "$program --help lists no exit status"
  for code in $statuses; do
    sed -n '/^EXIT STATUS/,/^[A-Z]/p' "$work/$program.txt" | grep -q "^ *$code  " ||
      fail "$program(1) lacks exit status $code"
  done
done
for text in "Enter file name:" "Cannot open file..Quitting!" "Inserted count errors"; do
  grep -qF "$text" "$work/errinsert.txt" || fail "errinsert(1) lacks \"$text\""
done

# What the pages send the reader to is installed with them: each page of ours
# and each documentation file a page names is in its package (the window's
# pages may name the terminal package's, which it depends on), and no page
# names a file of the source tree. Rendered without hyphenation, so that no
# path is split at a line's end.
cliFiles="$(contents "$cliDeb")"
ours="$cliFiles
$(contents "$deskDeb")"
for page in mendle-cli errinsert mendle; do
  shipped="$cliFiles"
  [ "$page" = mendle ] && shipped="$ours"
  text="$(MANROFFOPT=-rHY=0 man -l "$root/usr/share/man/man1/$page.1.gz" 2>/dev/null)"
  for ref in $(grep -oE '[a-z][a-z0-9-]*\([1-8]\)' <<<"$text" | sort -u); do
    name="${ref%(*}"
    section="${ref#*(}"
    file="./usr/share/man/man${section%)}/$name.${section%)}.gz"
    if grep -qxF "$file" <<<"$ours" && ! grep -qxF "$file" <<<"$shipped"; then
      fail "$page(1) refers to $ref, which its package does not hold"
    fi
  done
  for path in $(grep -oE '/usr/share/doc/[^ ),;]*[^ ),;.]' <<<"$text" | sort -u); do
    grep -qxF ".$path" <<<"$shipped" || fail "$page(1) names $path, which its package does not hold"
  done
  source="$(grep -oE '(^|[ (])docs/[^ ]*' <<<"$text" | head -n1)"
  [ -z "$source" ] || fail "$page(1) names a file of the source tree:$source"
done
sourceDir="$(cd "$(dirname "$0")/../.." && pwd)"
for doc in protocol.md list-file.md; do
  cmp -s "$sourceDir/docs/$doc" "$root/usr/share/doc/mendle-cli/$doc" || fail "usr/share/doc/mendle-cli/$doc is not docs/$doc"
done

# The copyright record in the machine-readable format, in each package.
for package in mendle-cli mendle; do
  copyright="$root/usr/share/doc/$package/copyright"
  head -n1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
    fail "$package: copyright is not in the machine-readable format"
  for key in Files Copyright License; do
    grep -q "^$key: " "$copyright" || fail "$package: copyright has no $key field"
  done
done

# lintian: no errors and no warnings (notes are shown, not failed on).
lintianRoot=()
[ "$(id -u)" -eq 0 ] && lintianRoot=(--allow-root)
lintian "${lintianRoot[@]}" --fail-on error,warning "$cliDeb" "$deskDeb" > "$work/lintian.log" 2>&1
status=$?
cat "$work/lintian.log"
[ "$status" -eq 0 ] || fail "lintian exited $status"
grep -q '^[EW]: ' "$work/lintian.log" && fail "lintian reports errors or warnings"

[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
echo "packages $(basename "$cliDeb") and $(basename "$deskDeb") checked"
