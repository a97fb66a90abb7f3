#!/usr/bin/env bash
# Sets up, builds and runs every test. An optional argument names the preset
# (ci by default; asan and tsan run the suite under the sanitizers, clang its
# unit tests built by clang with -Wthread-safety, under ASan and UBSan).
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${1:-ci}"
bash scripts/setup.sh --test
if [ "$preset" = ci ]; then
  bash scripts/check_format.sh
fi
cmake --preset "$preset"
cmake --build --preset "$preset"
ctest --preset "$preset" --output-on-failure
