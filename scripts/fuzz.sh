#!/usr/bin/env bash
# Builds the clang preset (the programs and the tests with -Wthread-safety as
# errors, and the fuzz targets) and runs every fuzz target at once, each for
# a bounded time on its corpus in tests/fuzz/corpus/<target>/. Fails on a
# crash, a leak, a sanitizer's report, a slow input or a build error.
# usage: scripts/fuzz.sh [seconds per target, 30 by default] [target ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"
shift || true
bash scripts/setup.sh --test
cmake --preset clang
cmake --build --preset clang
bin=build/clang/tests/fuzz
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for folder in tests/fuzz/corpus/*/; do targets+=("$(basename "$folder")"); done
fi
out=build/clang/fuzz
rm -rf "$out"
export LSAN_OPTIONS="suppressions=$PWD/tests/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
declare -A pids
for t in "${targets[@]}"; do
  # New inputs go to a folder of the run's own; the committed corpus is only read.
  mkdir -p "$out/$t/new"
  timeout --kill-after=10 $((seconds + 120)) "$bin/$t" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$out/$t/" "$out/$t/new" "tests/fuzz/corpus/$t" >"$out/$t/log" 2>&1 &
  pids[$t]=$!
done
failed=0
for t in "${targets[@]}"; do
  if wait "${pids[$t]}"; then
    echo "fuzz: $t: $(grep -m1 -o 'Done [0-9]* runs in [0-9]* second(s)' "$out/$t/log")"
  else
    echo "fuzz: $t failed; the end of its log ($out/$t/log), the input in $out/$t/:" >&2
    tail -n 40 "$out/$t/log" >&2
    failed=1
  fi
done
exit "$failed"
