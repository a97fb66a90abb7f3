#!/usr/bin/env bash
# Passes over a cached 1 GiB file: `mendle --crc` (the whole process, start-up
# included) beside `rhash --crc32` and beside a bare parallel read pass of the
# same file (bench/pass_bench bare: positioned 1 MiB reads on one thread per
# core, nothing else); the engine's own figures for the whole-file checksum and
# for the server's list at 16 KB; and, for the read and thread choices, the
# list with a read-only mapping and with 1, 2, 4, 8 and every thread.
#
#   bash bench/crc_pass_bench.sh [build-dir]     (bash bench/setup.sh installs rhash)
#
# MENDLE_BENCH_MIB=256 makes a smaller file. Best of MENDLE_BENCH_RUNS (5) runs,
# interleaved. Benchmarks are never ctest tests.
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
command -v rhash >/dev/null || { echo "rhash is not installed (bash bench/setup.sh)"; exit 1; }
mendle="$(realpath "$build/app/mendle")"
cli="$build/app/mendle-cli"  # the terminal program, where it was built
[ -x "$cli" ] && cli="$(realpath "$cli")" || cli=
pass="$(realpath "$build/bench/pass_bench")"
work="$(mktemp -d "${MENDLE_BENCH_DIR:-/tmp}/mendle_bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
export XDG_RUNTIME_DIR="$work"
unset DISPLAY
runs=${MENDLE_BENCH_RUNS:-5}
mib=${MENDLE_BENCH_MIB:-1024}

calc() { echo "$1" | bc -l; }
min() { calc "if ($1 < $2) $1 else $2"; }
# seconds of one run of a command, its output dropped
timed() {
  local t0 t1
  t0=$(date +%s.%N)
  "$@" > /dev/null 2>&1
  t1=$(date +%s.%N)
  calc "$t1 - $t0"
}

head -c $((mib * 1024 * 1024)) /dev/urandom > file.bin
cat file.bin > /dev/null
cores=$(nproc)
crc=1000000; rh=1000000; bare=1000000; whole=1000000; list=1000000; crcCli=1000000
for _ in $(seq "$runs"); do
  crc=$(min "$crc" "$(timed "$mendle" --crc file.bin)")
  [ -n "$cli" ] && crcCli=$(min "$crcCli" "$(timed "$cli" --crc file.bin)")
  rh=$(min "$rh" "$(timed rhash --crc32 file.bin)")
  bare=$(min "$bare" "$("$pass" bare file.bin 0 1024 1)")
  whole=$(min "$whole" "$("$pass" whole file.bin 0 1024 1)")
  list=$(min "$list" "$("$pass" list file.bin 0 1024 1)")
done
[ "$("$mendle" --crc file.bin | grep -o '[0-9A-F]\{8\}' | tail -1)" = \
  "$(rhash --crc32 --simple file.bin | awk '{print toupper($1)}')" ] || { echo "mendle and rhash disagree"; exit 1; }
idle=1000000
: > empty.bin
for _ in $(seq "$runs"); do idle=$(min "$idle" "$(timed "$mendle" --crc empty.bin)"); done
crcKiB=$( { /usr/bin/time -f %M "$mendle" --crc file.bin > /dev/null; } 2>&1 | tail -1)
idleKiB=$( { /usr/bin/time -f %M "$mendle" --crc empty.bin > /dev/null; } 2>&1 | tail -1)

goal() { if [ "$(calc "$1 <= $2")" = 1 ]; then echo ok; else echo MISS; fi; }
printf '%s MiB, cached, %s cores, best of %s runs\n' "$mib" "$cores" "$runs"
printf '%-34s %9s %9s %6s %-4s\n' what seconds versus ratio goal
printf '%-34s %9.4f %9s\n' "bare parallel read pass" "$bare" -
printf '%-34s %9.4f %9s\n' "rhash --crc32" "$rh" -
printf '%-34s %9.4f %9s %6.3f %-4s (<= 0.2)\n' "mendle --crc (process)" "$crc" rhash "$(calc "$crc / $rh")" "$(goal "$crc / $rh" 0.2)"
printf '%-34s %9.4f %9s %6.3f %-4s (<= 1.5)\n' "mendle --crc (process)" "$crc" bare "$(calc "$crc / $bare")" "$(goal "$crc / $bare" 1.5)"
if [ -n "$cli" ]; then
  printf '%-34s %9.4f %9s %6.3f %-4s (<= 0.2)\n' "mendle-cli --crc (process)" "$crcCli" rhash "$(calc "$crcCli / $rh")" "$(goal "$crcCli / $rh" 0.2)"
  printf '%-34s %9.4f %9s %6.3f %-4s (<= 1.5)\n' "mendle-cli --crc (process)" "$crcCli" bare "$(calc "$crcCli / $bare")" "$(goal "$crcCli / $bare" 1.5)"
fi
printf '%-34s %9.4f %9s\n' "mendle --crc of an empty file" "$idle" -
printf '%-34s %9.4f %9s %6.3f %-4s (<= 1.5)\n' "engine: whole-file CRC" "$whole" bare "$(calc "$whole / $bare")" "$(goal "$whole / $bare" 1.5)"
printf '%-34s %9.4f %9s %6.3f %-4s (<= 1.5)\n' "engine: server's list at 16 KB" "$list" bare "$(calc "$list / $bare")" "$(goal "$list / $bare" 1.5)"
printf 'peak memory: mendle --crc %s KiB, of an empty file %s KiB\n' "$crcKiB" "$idleKiB"

echo
echo "read and thread choices (list at 16 KB; best of $runs):"
printf '%-8s %9s %9s %9s\n' threads pread_1M mmap bare_1M
for t in 1 2 4 8 "$cores"; do
  p=1000000; m=1000000; b=1000000
  for _ in $(seq "$runs"); do
    p=$(min "$p" "$("$pass" pread file.bin "$t" 1024 1)")
    m=$(min "$m" "$("$pass" mmap file.bin "$t" 1024 1)")
    b=$(min "$b" "$("$pass" bare file.bin "$t" 1024 1)")
  done
  printf '%-8s %9.4f %9.4f %9.4f\n' "$t" "$p" "$m" "$b"
done
printf '%-8s' "read KiB"
for k in 256 1024 2048 4096; do printf ' %9s' "$k"; done; echo
printf '%-8s' "pread"
for k in 256 1024 2048 4096; do
  p=1000000
  for _ in $(seq "$runs"); do p=$(min "$p" "$("$pass" pread file.bin 0 "$k" 1)"); done
  printf ' %9.4f' "$p"
done
echo
