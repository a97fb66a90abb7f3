#!/usr/bin/env bash
# What the benchmarks need beyond building and testing: the peers they are
# measured against (rsync, rhash) and the tools the scripts use to time them.
set -euo pipefail
exec bash "$(dirname "$0")/../scripts/setup.sh" rsync rhash bc time python3
