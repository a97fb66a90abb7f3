#!/usr/bin/env bash
# Sets up and builds the three programs (mendle, mendle-cli, errinsert) with
# everything `cmake --install build/dev` installs, says where they are, and
# starts mendle with the arguments given (none: its window).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset dev
cmake --build --preset dev --target mendle_programs
cat <<TEXT
Built in build/dev:
  $PWD/build/dev/app/mendle
  $PWD/build/dev/app/mendle-cli
  $PWD/build/dev/errinsert/errinsert
On your PATH with: cmake --install build/dev --prefix ~/.local  (then ~/.local/bin)
TEXT
exec build/dev/app/mendle "$@"
