#!/usr/bin/env bash
# What the benchmarks need beyond building the programs: Google Benchmark and
# zlib for bench/, the peers they are measured against (rsync, rhash, nginx,
# curl) and the tools the scripts use to time them.
set -euo pipefail
exec bash "$(dirname "$0")/../scripts/setup.sh" libbenchmark-dev zlib1g-dev nginx curl rsync rhash bc time python3
