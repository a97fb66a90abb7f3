#!/usr/bin/env bash
# One good copy, many damaged machines: a single `mendle --server --repeat` on
# loopback and N = 1, 4, 16 and 64 clients started together, each with its
# own copy of a 256 MiB file damaged in 100 places, 16 KB blocks. Beside it an
# rsync daemon (max connections = N) repairs the same N copies at the same
# time (--inplace --no-whole-file). Prints the wall time until the last
# client ends, the server's idle and peak memory, and the goals:
#   16 clients within 2x the time of one, 64 within 5x;
#   mendle at least 3x faster than rsync at every N;
#   server peak at 64 within idle + one list + 64 x (block buffer + window),
#   beside the good copy's one checksum pass and its read buffers.
#
#   bash bench/fleet_bench.sh [build-dir]     (needs rsync, python3, bc)
#
# The copies take N x 256 MiB on disk (16 GiB at 64). MENDLE_BENCH_MIB=16 and
# MENDLE_FLEET_COUNTS="1 4" try the script out on less. Never a ctest test.
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
source "$(dirname "$0")/bench_common.sh"

mib=${MENDLE_BENCH_MIB:-256}
read -r -a counts <<<"${MENDLE_FLEET_COUNTS:-1 4 16 64}"
most=0
for n in "${counts[@]}"; do [ "$n" -gt "$most" ] && most=$n; done
blockKiB=16
# What an exchange holds besides the shared list: its block buffer and its
# channel's receive chunk (1 KiB, growing to 256 KiB while reads fill it), and
# its thread's stack as far as it is used.
windowKiB=256
stackKiB=64
# The one checksum pass of the good copy reads 1 MiB per thread, one thread
# per core and per 8 MiB of file; its buffers are gone after it, but count in the peak.
cores=$(nproc)
ranges=$(( (mib + 7) / 8 ))
passKiB=$(( (cores < ranges ? cores : ranges) * 1024 ))

head -c $((mib * 1024 * 1024)) /dev/urandom > good.bin
mkdir -p module && ln good.bin module/good.bin
for i in $(seq "$most"); do cp good.bin "bad$i.bin"; done

# damageAll(n): copies 1..n damaged in 100 places each (the same places every
# time for a copy), on the disk before the clock starts.
damageAll() {
  damageCopies 1 "$1" 100 1000
  sync
  # Every copy read once, so that both tools start from copies in the page
  # cache rather than from whatever the last row left there.
  for i in $(seq "$1"); do cat "bad$i.bin" > /dev/null; done
  cat good.bin > /dev/null
}
checkAll() {
  for i in $(seq "$1"); do cmp -s good.bin "bad$i.bin" || { echo "$2 did not repair bad$i.bin"; exit 1; }; done
}
kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }

# mendleRow(n): sets M_SECS, M_IDLE, M_PEAK (KiB), M_BLOCKS.
mendleRow() {
  local n=$1 port serverPid t0 t1 clients=()
  port=$(freePorts 1)
  damageAll "$n"
  # Every client comes from 127.0.0.1: the cap per address is lifted to N.
  # --no-cache: each run makes its list, as the first server of a copy does.
  "$mendle" --server good.bin --port "$port" --repeat --no-cache --max-clients "$n" --max-per-address "$n" \
    > server.out 2> server.err &
  serverPid=$!
  pids+=("$serverPid")
  waitFor server.out " - listening on "
  # Idle once the default block size's list, begun at the start, is made.
  waitFor server.out " checksums made block=${blockKiB}KB"
  M_IDLE=$(kib "$serverPid" VmRSS)
  t0=$(now)
  for i in $(seq "$n"); do
    "$mendle" --client "bad$i.bin" --address 127.0.0.1 --port "$port" --block-size "$blockKiB" > "client$i.out" 2>&1 &
    clients+=($!)
  done
  for pid in "${clients[@]}"; do wait "$pid" || { echo "a mendle client failed"; exit 1; }; done
  t1=$(now)
  M_PEAK=$(kib "$serverPid" VmHWM)
  kill -TERM "$serverPid"
  wait "$serverPid" || true
  checkAll "$n" mendle
  M_SECS=$(calc "$t1 - $t0")
  M_BLOCKS=$(grep -cE ' sent [0-9,]+ blocks? \(' server.out || true)
  [ "$M_BLOCKS" -eq "$n" ] || { echo "the server completed $M_BLOCKS of $n exchanges"; exit 1; }
}

# ownRow(n): the clients' own part alone, N at once: a whole-file pass over
# each copy (mendle --crc), the floor below which no server can bring a row
# whose clients all share this machine. Sets O_SECS.
ownRow() {
  local n=$1 t0 t1 clients=()
  t0=$(now)
  for i in $(seq "$n"); do
    "$mendle" --crc "bad$i.bin" > /dev/null 2>&1 &
    clients+=($!)
  done
  for pid in "${clients[@]}"; do wait "$pid" || { echo "a --crc pass failed"; exit 1; }; done
  t1=$(now)
  O_SECS=$(calc "$t1 - $t0")
}

# rsyncRow(n): sets R_SECS.
rsyncRow() {
  local n=$1 port t0 t1 daemon clients=()
  port=$(freePorts 1)
  damageAll "$n"
  cat > rsyncd.conf <<CONF
use chroot = no
max connections = $n
lock file = $work/rsyncd.lock
[m]
path = $work/module
read only = yes
CONF
  rsync --daemon --no-detach --config=rsyncd.conf --address=127.0.0.1 --port="$port" &
  daemon=$!
  pids+=("$daemon")
  for _ in $(seq 100); do "$py" -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && break; sleep 0.05; done
  t0=$(now)
  for i in $(seq "$n"); do
    rsync --inplace --no-whole-file --ignore-times "rsync://127.0.0.1:$port/m/good.bin" "bad$i.bin" &
    clients+=($!)
  done
  for pid in "${clients[@]}"; do wait "$pid" || { echo "an rsync client failed"; exit 1; }; done
  t1=$(now)
  kill "$daemon"; wait "$daemon" 2>/dev/null || true
  checkAll "$n" rsync
  R_SECS=$(calc "$t1 - $t0")
}

listKiB=$(( (mib * 1024 / blockKiB + 1) * 4 / 1024 ))
printf '%4s %9s %7s %-4s %7s %9s %6s %-4s %9s %9s %9s %-4s\n' \
  N mendle_s vs_1 goal own_s rsync_s m/r goal idle_KiB peak_KiB budget goal
misses=()
one=
for n in "${counts[@]}"; do
  # Best of two runs each: the machine is shared.
  mBest=1000000; oBest=1000000; rBest=1000000; peak=0; idle=1000000000
  for run in 1 2; do
    mendleRow "$n"
    mBest=$(min "$mBest" "$M_SECS"); peak=$(max "$peak" "$M_PEAK"); idle=$(min "$idle" "$M_IDLE")
    ownRow "$n"
    oBest=$(min "$oBest" "$O_SECS")
    rsyncRow "$n"
    rBest=$(min "$rBest" "$R_SECS")
  done
  M_SECS=$mBest; O_SECS=$oBest; R_SECS=$rBest; M_PEAK=$peak; M_IDLE=$idle
  [ -z "$one" ] && one=$M_SECS
  vsOne=$(calc "$M_SECS / $one")
  scaleGoal=-; limit=
  [ "$n" -eq 16 ] && limit=2
  [ "$n" -eq 64 ] && limit=5
  if [ -n "$limit" ]; then
    scaleGoal=ok; [ "$(calc "$vsOne <= $limit")" = 1 ] || { scaleGoal=MISS; misses+=("$n clients: ${vsOne}x one"); }
  fi
  ratio=$(calc "$M_SECS / $R_SECS")
  speedGoal=ok; [ "$(calc "$ratio <= 1 / 3")" = 1 ] || { speedGoal=MISS; misses+=("$n clients: m/r $ratio"); }
  budget=$((M_IDLE + listKiB + passKiB + n * (blockKiB + windowKiB + stackKiB)))
  memGoal=ok; [ "$M_PEAK" -le "$budget" ] || { memGoal=MISS; misses+=("$n clients: peak $M_PEAK KiB > $budget"); }
  printf '%4d %9.3f %7.2f %-4s %7.3f %9.3f %6.3f %-4s %9d %9d %9d %-4s\n' \
    "$n" "$M_SECS" "$vsOne" "$scaleGoal" "$O_SECS" "$R_SECS" "$ratio" "$speedGoal" "$M_IDLE" "$M_PEAK" "$budget" "$memGoal"
done
cat <<NOTE
$mib MiB good copy, 16 KB blocks, each client's copy damaged in 100 places, all clients started together.
mendle_s, rsync_s: from the start of the first client to the end of the last (best of two runs).
vs_1: mendle_s / mendle_s at N = 1 (goal at most 2 at 16, 5 at 64); m/r: mendle_s / rsync_s (goal <= 0.333).
own_s: the N clients' own passes alone, N x "mendle --crc" at once on the same copies: all clients share
 this machine's cores and page cache, so no server brings mendle_s below it.
idle_KiB: the server's resident memory once listening with its 16 KB list made; peak_KiB: its peak (VmHWM)
 when the last client ended, the larger of the two runs.
budget: idle + one list ($listKiB KiB) + the pass's read buffers ($passKiB KiB, once)
 + N x (block $blockKiB + receive chunk $windowKiB + stack $stackKiB KiB).
NOTE
if [ ${#misses[@]} -eq 0 ]; then echo "goals: all met"; else printf 'goal missed: %s\n' "${misses[@]}"; fi
