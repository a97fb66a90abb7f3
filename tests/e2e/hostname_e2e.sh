#!/usr/bin/env bash
# The server starts and serves on a machine whose own host name resolves
# nowhere: mendle runs in a UTS namespace with a made-up name, and a client
# outside it repairs over loopback; for each program given (mendle, mendle-cli).
# Skips (status 77) where no such namespace can be made or the made-up name
# resolves after all.
set -u
# shellcheck source=reserve_port.sh
. "$(dirname "$0")/reserve_port.sh"
programs=()
for program in "$@"; do programs+=("$(realpath "$program")"); done
skip() { echo "skipped: $*"; exit 77; }
command -v unshare >/dev/null || skip "unshare (util-linux) is not installed"
name="mendle-nowhere.invalid"
unshare -u sh -c "hostname $name" 2>/dev/null || skip "cannot make a UTS namespace here (needs root)"
unshare -u sh -c "hostname $name && ! getent hosts $name >/dev/null" || skip "$name resolves here"

work="$(mktemp -d)"
serverPid=
cleanup() {
  [ -n "$serverPid" ] && kill "$serverPid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
head -c $((1024 * 1024 + 333)) /dev/urandom > good.bin
failures=0
for mendle in "${programs[@]}"; do
# Each row: the server's options beyond --server and --port, and its exit status once done.
while read -r expected options; do
  cp good.bin bad.bin
  printf 'XY' | dd of=bad.bin bs=1 seek=70000 conv=notrunc status=none
  reservePort || exit 1
  # shellcheck disable=SC2086 # the options are words
  env -u DISPLAY unshare -u sh -c "hostname $name && exec \"$mendle\" --server good.bin --port $port $options" \
    > server.out 2> server.err &
  serverPid=$!
  for _ in $(seq 300); do
    # "serving good.bin on every address, port N", or with --repeat "... listening on *:N".
    grep -qE "(, port |listening on .*:)$port\$" server.out && break
    kill -0 "$serverPid" 2>/dev/null || break
    sleep 0.1
  done
  if ! grep -qE "(, port |listening on .*:)$port\$" server.out; then
    echo "FAIL [$options]: the server did not start"; cat server.out server.err; failures=$((failures + 1))
    kill "$serverPid" 2>/dev/null; wait "$serverPid" 2>/dev/null; serverPid=; continue
  fi
  timeout 60 env -u DISPLAY "$mendle" --client bad.bin --address 127.0.0.1 --port "$port" > client.out 2>&1
  clientStatus=$?
  case "$options" in *--repeat*) kill -TERM "$serverPid" ;; esac
  wait "$serverPid"; serverStatus=$?; serverPid=
  if [ "$clientStatus" -ne 0 ] || [ "$serverStatus" -ne "$expected" ] || ! cmp -s good.bin bad.bin; then
    echo "FAIL [$options]: client $clientStatus, server $serverStatus (expected $expected)"
    cat client.out server.out server.err; failures=$((failures + 1))
  else
    echo "$(basename "$mendle") served [$options] under host name $name"
  fi
done <<'ROWS'
0
0 --bind 127.0.0.1
8 --repeat
ROWS
done
[ "$failures" -eq 0 ]
