# Where the benchmarks find the programs; sourced first, not run. With a
# build folder as the script's first argument, that one; without, the bench
# preset is configured and built (build/bench: the programs and bench/, not
# the tests, which CI builds without bench/). Sets $build.
benchRoot="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if [ -n "${1:-}" ]; then
  build="$(realpath "$1")"
else
  if ! benchOut=$(cd "$benchRoot" && cmake --preset bench 2>&1 && cmake --build --preset bench 2>&1); then
    echo "$benchOut"
    exit 1
  fi
  build="$benchRoot/build/bench"
fi
