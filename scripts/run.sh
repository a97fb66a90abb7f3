#!/usr/bin/env bash
# Sets up, builds and starts mendle.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev
cmake --build --preset dev --target mendle
exec build/dev/app/mendle "$@"
