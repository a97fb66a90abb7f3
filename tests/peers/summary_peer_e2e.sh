#!/usr/bin/env bash
# Repairs over the summary exchange with the Python peer written from
# docs/protocol.md alone: against itself and against the mendle-cli given.
# Each row checks both exit statuses, the client's account of how it learnt
# the damage, and that the damaged copy is then the good one byte for byte.
set -u
# shellcheck source=../e2e/reserve_port.sh
. "$(dirname "$0")/../e2e/reserve_port.sh"
peer="$(realpath "$(dirname "$0")/summary_peer.py")"
cli="$(realpath "$1")"
work="$(mktemp -d)"
serverPid=
cleanup() {
  [ -n "$serverPid" ] && kill "$serverPid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
# 193 blocks of 16 KiB, the last one short.
head -c $((3 * 1024 * 1024 + 777)) /dev/urandom > original.bin

# Makes good.bin and bad.bin: the original, or with "last" 10 whole blocks
# (no short block at the end) of which the last differs.
damage() {
  rm -f good.bin
  if [ "$1" = last ]; then head -c $((10 * 16384)) original.bin > good.bin; else cp original.bin good.bin; fi
  cp good.bin bad.bin
  case "$1" in
    last) printf 'Q' | dd of=bad.bin bs=1 seek=$((10 * 16384 - 1)) conv=notrunc status=none ;;
    scattered) for offset in 5000 70000 1000000 2000000 3145800; do
        printf 'XYZ' | dd of=bad.bin bs=1 seek="$offset" conv=notrunc status=none
      done ;;
    run) dd if=/dev/urandom of=bad.bin bs=16384 seek=10 count=120 conv=notrunc status=none ;;
  esac
}

startServer() {
  case "$1" in
    py) python3 "$peer" server --port "$port" good.bin > server.out 2> server.err &
      ready="listening on 127.0.0.1:$port" ;;
    cli) env -u DISPLAY "$cli" --server good.bin --port "$port" --bind 127.0.0.1 > server.out 2> server.err &
      ready=", port $port" ;;
  esac
  serverPid=$!
  for _ in $(seq 300); do
    grep -qF "$ready" server.out && return 0
    kill -0 "$serverPid" 2>/dev/null || break
    sleep 0.1
  done
  grep -qF "$ready" server.out
}

runClient() {
  case "$1" in
    py) # shellcheck disable=SC2086 # the options are words
      timeout 60 python3 "$peer" client --port "$port" --block-kb 16 $2 bad.bin ;;
    cli) timeout 60 env -u DISPLAY "$cli" --client bad.bin --address 127.0.0.1 --port "$port" \
      --block-size 16 --protocol summary ;;
  esac
}

failures=0
# Each row: client, server, damage, the Python client's options (- for none),
# and what the client's output must match. mendle-cli's client is held to the
# summary exchange, so that a fall-back cannot pass for it. Its byte counts
# show that it decoded the Python server's first symbols: 3,912 is the offer,
# the verdicts, the root, 240 symbols and the end; one request of 5 blocks
# adds 28 and their hashes 160; a run takes the hash list (4 + 8 × 193) first.
while read -r client server kind options expected; do
  [ "$options" = - ] && options=
  row="$client client, $server server, $kind damage, options [$options]"
  damage "$kind"
  reservePort || exit 1
  if ! startServer "$server"; then
    echo "FAIL [$row]: the server did not start"; cat server.out server.err; failures=$((failures + 1))
    kill "$serverPid" 2>/dev/null; wait "$serverPid" 2>/dev/null; serverPid=; continue
  fi
  runClient "$client" "$options" > client.out 2>&1
  clientStatus=$?
  # The client has ended, so the server ends too; the timeout bounds a server that does not.
  for _ in $(seq 100); do kill -0 "$serverPid" 2>/dev/null || break; sleep 0.1; done
  kill "$serverPid" 2>/dev/null
  wait "$serverPid"; serverStatus=$?; serverPid=
  if [ "$clientStatus" -ne 0 ] || [ "$serverStatus" -ne 0 ] || ! cmp -s good.bin bad.bin \
    || ! grep -qE "$expected" client.out; then
    echo "FAIL [$row]: client $clientStatus, server $serverStatus, expected /$expected/"
    cat client.out server.out server.err; failures=$((failures + 1))
  else
    echo "repaired [$row]: $(tail -n 1 client.out)"
  fi
done <<'ROWS'
py py none - ^repaired 0 blocks of 193, learnt from 240 symbols$
py py scattered - ^repaired 5 blocks of 193, learnt from 240 symbols$
py py scattered --symbols=1 ^repaired 5 blocks of 193, learnt from ([2-9]|[1-9][0-9]+) symbols$
py py run --symbols=4 ^repaired 120 blocks of 193, learnt from [0-9]+ symbols and the hash list$
py cli none - ^repaired 0 blocks of 193, learnt from 240 symbols$
py cli scattered - ^repaired 5 blocks of 193, learnt from 240 symbols$
py cli scattered --symbols=1 ^repaired 5 blocks of 193, learnt from ([2-9]|[1-9][0-9]+) symbols$
py cli run --symbols=4 ^repaired 120 blocks of 193, learnt from [0-9]+ symbols and the hash list$
cli py none - is identical: 193 blocks .* checked with 3,912 bytes of summary; verified against the good copy's root$
cli py scattered - repaired bad.bin: 5 of 193 blocks .* checked with 4,100 bytes of summary; verified against the good copy's root$
cli py run - repaired bad.bin: 120 of 193 blocks .* checked with 9,788 bytes of summary; verified against the good copy's root$
py cli last - ^repaired 1 blocks of 10, learnt from 240 symbols$
cli py last - repaired bad.bin: 1 of [0-9]+ blocks .* checked with 3,956 bytes of summary; verified against the good copy's root$
ROWS
[ "$failures" -eq 0 ]
