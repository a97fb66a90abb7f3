#!/usr/bin/env bash
# The strong-hash pass over a cached 1 GiB file at 16 KB blocks: the pass's
# GB/s with and without SHA-256 beside a bare read, zlib's crc32 and SHA-256
# alone (bench/strong_pass_bench), on every core and on one; then
# `mendle-cli --publish` of the same file (elapsed seconds by /usr/bin/time,
# best of the runs) beside `rhash --crc32`, and beside an older mendle-cli when
# MENDLE_BENCH_BEFORE names one.
#
#   bash bench/strong_pass_bench.sh [build-dir]     (bash bench/setup.sh installs rhash)
#
# MENDLE_BENCH_MIB=256 makes a smaller file; MENDLE_BENCH_RUNS (5) runs each.
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
command -v rhash >/dev/null || { echo "rhash is not installed (bash bench/setup.sh)"; exit 1; }
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (bash bench/setup.sh)"; exit 1; }
cli="$(realpath "$build/app/mendle-cli")"
before="${MENDLE_BENCH_BEFORE:-}"
[ -z "$before" ] || before="$(realpath "$before")"
strong="$(realpath "$build/bench/strong_pass_bench")"
work="$(mktemp -d "${MENDLE_BENCH_DIR:-/tmp}/mendle_bench.XXXXXX")"
trap 'rm -rf "$work"' EXIT
cd "$work"
runs=${MENDLE_BENCH_RUNS:-5}
mib=${MENDLE_BENCH_MIB:-1024}

calc() { echo "$1" | bc -l; }
min() { calc "if ($1 < $2) $1 else $2"; }
# elapsed seconds of one run, as /usr/bin/time gives them
elapsed() { /usr/bin/time -f %e -o time.txt "$@" > /dev/null 2>&1; tail -1 time.txt; }

head -c $((mib * 1024 * 1024)) /dev/urandom > file.bin
cat file.bin > /dev/null
"$strong" file.bin 0 "$runs"
"$strong" file.bin 1 "$runs"

pub=1000000; old=1000000; rh=1000000
for _ in $(seq "$runs"); do
  pub=$(min "$pub" "$(elapsed "$cli" --publish file.bin --output new.mendle)")
  [ -z "$before" ] || old=$(min "$old" "$(elapsed "$before" --publish file.bin --output old.mendle)")
  rh=$(min "$rh" "$(elapsed rhash --crc32 file.bin)")
done
if [ -n "$before" ]; then
  # Both end with the block entries (36 bytes a block); what comes before them may differ.
  entries=$((mib * 64 * 36))
  cmp -s <(tail -c "$entries" new.mendle) <(tail -c "$entries" old.mendle) || { echo "the block entries differ"; exit 1; }
fi
echo
printf '%s MiB, cached, best of %s runs (/usr/bin/time)\n' "$mib" "$runs"
printf '%-28s %8s %8s\n' what seconds "of rhash"
printf '%-28s %8.2f %8s\n' "rhash --crc32" "$rh" -
printf '%-28s %8.2f %8.2f\n' "mendle-cli --publish" "$pub" "$(calc "$pub / $rh")"
[ -z "$before" ] || printf '%-28s %8.2f %8.2f\n' "mendle-cli --publish before" "$old" "$(calc "$old / $rh")"
