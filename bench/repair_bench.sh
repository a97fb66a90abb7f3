#!/usr/bin/env bash
# Whole repairs of a 256 MiB file over loopback with 1, 100 and 10 000 flipped
# bytes at 16 KiB blocks: mendle beside rsync (--inplace --no-whole-file,
# through an rsync daemon on 127.0.0.1), and the block transfer beside the
# 1024/3-byte ping-pong ceiling. Then the peak memory of each side on a
# 2^31-1 byte file at 1 KB blocks.
#
#   bash bench/repair_bench.sh [build-dir]     (needs rsync and python3)
#
# Bytes on the wire are loopback's transmitted bytes during the run, TCP/IP
# headers included, for both tools alike.
set -euo pipefail
build="${1:-build/dev}"
mendle="$(realpath "$build/app/mendle")"
pingpong="$(realpath "$build/bench/ping_pong")"
command -v rsync >/dev/null || { echo "rsync is not installed (apt-get install rsync)"; exit 1; }
work="$(mktemp -d "${MENDLE_BENCH_DIR:-/tmp}/mendle_repair_bench.XXXXXX")"
rsyncPid=
cleanup() { [ -n "$rsyncPid" ] && kill "$rsyncPid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
cd "$work"
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$work}"
unset DISPLAY

loBytes() { cat /sys/class/net/lo/statistics/tx_bytes; }
now() { date +%s.%N; }
flip() {  # flip(count, seed): flips count bytes of bad.bin at random places
  python3 - "$1" "$2" <<'PY'
import random, sys
n, seed = int(sys.argv[1]), int(sys.argv[2])
r = random.Random(seed)
with open("bad.bin", "r+b") as f:
    f.seek(0, 2); size = f.tell()
    for _ in range(n):
        p = r.randrange(size); f.seek(p); b = f.read(1)[0]; f.seek(p); f.write(bytes([b ^ 0xFF]))
PY
}

head -c $((256 * 1024 * 1024)) /dev/urandom > good.bin
mkdir -p module && ln good.bin module/good.bin
cat > rsyncd.conf <<CONF
use chroot = no
pid file = $work/rsyncd.pid
[m]
path = $work/module
read only = yes
CONF
rsyncPort=8873
rsync --daemon --no-detach --config=rsyncd.conf --address=127.0.0.1 --port=$rsyncPort &
rsyncPid=$!
sleep 0.5

printf '%-7s %-6s %9s %11s %11s %9s %11s %11s %8s %10s %10s %6s\n' errors blocks mendle_s mendle_wire mendle_data \
  rsync_s rsync_wire rsync_data speedup transfer_s ceiling_s ratio

port=5311
min() { echo "if ($1 < $2) $1 else $2" | bc -l; }
for errors in 1 100 10000; do
  mendleSeconds=1000000; rsyncSeconds=1000000; ratio=1000000; transfer=0; ceiling=0
  for run in 1 2 3; do
  # the ceiling measured beside each run: this machine's latency drifts
  usPerRound=$("$pingpong" 20000)
  # mendle
  cp good.bin bad.bin; flip "$errors" 7
  "$mendle" --server good.bin --port $port > server.out 2>&1 &
  serverPid=$!
  for _ in $(seq 200); do grep -q "Waiting for a connection" server.out && break; sleep 0.05; done
  before=$(loBytes); t0=$(now)
  "$mendle" --client bad.bin --address 127.0.0.1 --port $port --block-size 16 |
    python3 -u -c 'import sys, time
for line in sys.stdin: sys.stdout.write("%.6f %s" % (time.time(), line))' > client.out
  t1=$(now); after=$(loBytes)
  wait "$serverPid"
  cmp -s good.bin bad.bin || { echo "mendle did not repair the copy"; exit 1; }
  mendleSeconds=$(min "$mendleSeconds" "$(echo "$t1 - $t0" | bc -l)")
  mendleBytes=$((after - before))
  blocks=$(grep -o 'Transferred [0-9]* of [0-9]*' client.out | tail -1 | awk '{print $4}')
  startT=$(grep 'Transferred 0 of' client.out | awk '{print $1}')
  endT=$(grep 'Operation Completed' client.out | awk '{print $1}')
  runTransfer=$(echo "${endT:-0} - ${startT:-0}" | bc -l)
  # each block: its request and 16 acknowledged pieces of 1024 bytes
  runCeiling=$(echo "$blocks * 17 * $usPerRound / 1000000" | bc -l)
  runRatio=$(echo "$runTransfer / $runCeiling" | bc -l)
  if [ "$(echo "$runRatio < $ratio" | bc -l)" = 1 ]; then ratio=$runRatio; transfer=$runTransfer; ceiling=$runCeiling; fi

  # rsync, the same damage
  cp good.bin bad.bin; flip "$errors" 7
  before=$(loBytes); t0=$(now)
  rsync --inplace --no-whole-file --ignore-times --stats "rsync://127.0.0.1:$rsyncPort/m/good.bin" bad.bin > rsync.out
  t1=$(now); after=$(loBytes)
  cmp -s good.bin bad.bin || { echo "rsync did not repair the copy"; exit 1; }
  rsyncSeconds=$(min "$rsyncSeconds" "$(echo "$t1 - $t0" | bc -l)")
  rsyncBytes=$((after - before))
  rsyncData=$(( $(grep 'Total bytes sent' rsync.out | tr -dc 0-9) + $(grep 'Total bytes received' rsync.out | tr -dc 0-9) ))
  done
  # what mendle's messages hold: handshake, list with its acks, count and ack,
  # then per block its request, its bytes and its acks, and the end marker
  listBytes=$((4 * (256 * 1024 * 1024 / 16384 + 1)))
  mendleData=$((8 + 6 + 6 + 6 + 4 + listBytes + 3 * (listBytes / 1024) + 30 + 3))
  [ "$blocks" -gt 0 ] && mendleData=$((mendleData + blocks * (30 + 16384 + 3 * 16) + 3))
  printf '%-7s %-6s %9.3f %11d %11d %9.3f %11d %11d %7.1fx %10.3f %10.3f %6.2f\n' \
    "$errors" "$blocks" "$mendleSeconds" "$mendleBytes" "$mendleData" "$rsyncSeconds" "$rsyncBytes" "$rsyncData" \
    "$(echo "$rsyncSeconds / $mendleSeconds" | bc -l)" "$transfer" "$ceiling" "$ratio"
done
echo "(times: best of 3 runs; ratio: the best run's transfer against the ping-pong measured just before it;"
echo " wire: loopback bytes with TCP/IP headers, last run; data: the bytes the programs' messages hold)"
echo "goals: 1 and 100 errors at least 3x faster than rsync with no more bytes; 10000 errors transfer/ceiling <= 1.2"

# Peak memory at the largest file, 1 KB blocks: identical sparse copies.
truncate -s 2147483647 big_good.bin big_bad.bin
: > tiny.bin
idle=$( { /usr/bin/time -f %M "$mendle" --check-stats tiny.bin > /dev/null; } 2>&1 | tail -1)
/usr/bin/time -f %M -o server.mem "$mendle" --server big_good.bin --port $port > server.out 2>&1 &
serverPid=$!
for _ in $(seq 200); do grep -q "Waiting for a connection" server.out && break; sleep 0.05; done
/usr/bin/time -f %M -o client.mem "$mendle" --client big_bad.bin --address 127.0.0.1 --port $port --block-size 1 > /dev/null
wait "$serverPid"
blocks=$((2147483647 / 1024 + 1))
listKiB=$((blocks * 4 / 1024))
printf '\npeak memory, 2^31-1 bytes at 1 KB blocks (%d blocks, one list %d KiB)\n' "$blocks" "$listKiB"
printf '  idle program   %8d KiB\n' "$idle"
printf '  server         %8d KiB  (+%d; budget +%d: one list, one block, 8 MiB)\n' "$(cat server.mem)" $(( $(cat server.mem) - idle )) $((listKiB + 1 + 8192))
printf '  client         %8d KiB  (+%d; budget +%d: two lists, one block, 8 MiB)\n' "$(cat client.mem)" $(( $(cat client.mem) - idle )) $((2 * listKiB + 1 + 8192))
