#!/usr/bin/env bash
# Whole repairs of a 256 MiB file at 16 KiB blocks with 1, 100 and 10 000
# flipped bytes, on loopback and through bench/delay_forwarder at 2 ms and
# 20 ms round trips: mendle (streaming both sides) beside rsync (--inplace
# --no-whole-file, through an rsync daemon on 127.0.0.1, through the same
# forwarder), a streaming client against a --lock-step server, a --lock-step
# client against a streaming server, and the peak memory of each mendle side.
# Then the peak memory of each side on a 2^31-1 byte file at 1 KB blocks.
#
#   bash bench/repair_bench.sh [build-dir]     (needs rsync, python3, bc)
#
# MENDLE_BENCH_MIB=16 makes a smaller file, to try the script out.
# Runs about ten minutes. Benchmarks are never ctest tests.
set -euo pipefail
build="${1:-build/dev}"
pingpong="$(realpath "$build/bench/ping_pong")"
forwarder="$(realpath "$build/bench/delay_forwarder")"
source "$(dirname "$0")/bench_common.sh"
echo "measured: $(basename "$mendle") (MENDLE_BENCH_PROGRAM=mendle for the window program's headless commands)"

cat > timed.py <<'PY'
# timed.py OUT CMD...: runs CMD, each line of its output stamped as it comes, then
# its start, end and peak memory; exits with its status.
import os, subprocess, sys, time
t0 = time.time()
child = subprocess.Popen(sys.argv[2:], stdout=subprocess.PIPE)
lines = ["%.6f %s" % (time.time(), line.decode(errors="replace")) for line in child.stdout]
_, status, usage = os.wait4(child.pid, 0)
t1 = time.time()
with open(sys.argv[1], "w") as out:
    out.writelines(lines)
    out.write("T0 %.6f\nT1 %.6f\nRSS %d\n" % (t0, t1, usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status))
PY

loBytes() { cat /sys/class/net/lo/statistics/tx_bytes; }
flip() {  # flip(count, seed): flips count bytes of bad.bin at random places
  "$py" - "$1" "$2" <<'PY'
import random, sys
n, seed = int(sys.argv[1]), int(sys.argv[2])
r = random.Random(seed)
with open("bad.bin", "r+b") as f:
    f.seek(0, 2); size = f.tell()
    for _ in range(n):
        p = r.randrange(size); f.seek(p); b = f.read(1)[0]; f.seek(p); f.write(bytes([b ^ 0xFF]))
PY
}
# A fresh damaged copy, on the disk before the clock starts: mendle syncs the
# repaired file, and its sync must not write the copy's own pages.
damage() { cp good.bin bad.bin; flip "$1" 7; sync bad.bin; }
doneCount() { grep -c '^done' "$1" || true; }

head -c $((${MENDLE_BENCH_MIB:-256} * 1024 * 1024)) /dev/urandom > good.bin
mkdir -p module && ln good.bin module/good.bin
read -r rsyncPort mendlePort fwM2 fwM20 fwR2 fwR20 <<<"$(freePorts 6)"
[ -n "$fwR20" ] || { echo "no free ports"; exit 1; }
startRsyncDaemon "$rsyncPort"
# One forwarder per round trip and target; each prints "done UP DOWN" per connection.
declare -A fwPort=([m2]=$fwM2 [m20]=$fwM20 [r2]=$fwR2 [r20]=$fwR20)
for key in m2 m20 r2 r20; do
  target=$mendlePort; [ "${key:0:1}" = r ] && target=$rsyncPort
  "$forwarder" "${fwPort[$key]}" "$target" "${key:1}" 3600 > "fw_$key.out" &
  pids+=($!)
  waitFor "fw_$key.out" '^port'
done
sleep 0.5

# mendleRun(errors, rtt, server flags, client flags): one repair; sets the R* figures.
mendleRun() {
  local errors=$1 rtt=$2 serverFlags=$3 clientFlags=$4 port=$mendlePort fw= before after serverPid n
  damage "$errors"
  [ "$rtt" != lo ] && { fw="fw_m$rtt.out"; port=${fwPort[m$rtt]}; }
  /usr/bin/time -f %M -o server.mem "$mendle" --server good.bin --port $mendlePort $serverFlags > server.out 2>&1 &
  serverPid=$!
  waitFor server.out "Waiting for a connection"
  [ -n "$fw" ] && n=$(doneCount "$fw")
  before=$(loBytes)
  "$py" timed.py client.out "$mendle" --client bad.bin --address 127.0.0.1 --port $port --block-size 16 $clientFlags
  after=$(loBytes)
  wait "$serverPid"
  cmp -s good.bin bad.bin || { echo "mendle did not repair the copy ($errors, $rtt, $serverFlags $clientFlags)"; exit 1; }
  local t0 t1 startT endT
  t0=$(awk '$1 == "T0" {print $2}' client.out); t1=$(awk '$1 == "T1" {print $2}' client.out)
  R_SECS=$(calc "$t1 - $t0")
  R_SRSS=$(tail -1 server.mem); R_CRSS=$(awk '$1 == "RSS" {print $2}' client.out)
  R_BLOCKS=$(grep -o 'Transferred [0-9]* of [0-9]*' client.out | tail -1 | awk '{print $4}')
  # the blocks: from the first "Transferred" line to the last, before the final sync
  startT=$(grep 'Transferred 0 of' client.out | awk '{print $1}')
  endT=$(grep 'Transferred' client.out | tail -1 | awk '{print $1}')
  R_START=$(calc "$startT - $t0")
  R_TRANSFER=$(calc "$endT - $startT")
  if [ -n "$fw" ]; then
    for _ in $(seq 200); do [ "$(doneCount "$fw")" -gt "$n" ] && break; sleep 0.05; done
    read -r _ R_UP R_DOWN <<<"$(grep '^done' "$fw" | tail -1)"
  else
    R_UP=w$((after - before)); R_DOWN=-
  fi
}

# rsyncRun(errors, rtt): the same repair by rsync; sets R_SECS, R_UP, R_DOWN.
rsyncRun() {
  local errors=$1 rtt=$2 port=$rsyncPort fw= before after t0 t1 n
  damage "$errors"
  [ "$rtt" != lo ] && { fw="fw_r$rtt.out"; port=${fwPort[r$rtt]}; n=$(doneCount "$fw"); }
  before=$(loBytes); t0=$(now)
  rsync --inplace --no-whole-file --ignore-times "rsync://127.0.0.1:$port/m/good.bin" bad.bin
  t1=$(now); after=$(loBytes)
  cmp -s good.bin bad.bin || { echo "rsync did not repair the copy ($errors, $rtt)"; exit 1; }
  R_SECS=$(calc "$t1 - $t0")
  if [ -n "$fw" ]; then
    for _ in $(seq 200); do [ "$(doneCount "$fw")" -gt "$n" ] && break; sleep 0.05; done
    read -r _ R_UP R_DOWN <<<"$(grep '^done' "$fw" | tail -1)"
  else
    R_UP=w$((after - before)); R_DOWN=-
  fi
}

header='%-4s %-6s %-6s %8s %8s %6s %-4s %9s %10s %9s %10s %8s %6s %8s %7s %7s %-4s %8s %8s\n'
row='%-4s %-6s %-6s %8.3f %8.3f %6.3f %-4s %9s %10s %9s %10s %8.3f %6.3f %8.3f %7.3f %7.2f %-4s %8d %8d\n'
# shellcheck disable=SC2059
printf "$header" rtt errors blocks mendle_s rsync_s m/r goal m_up m_down r_up r_down \
  lsSrv_s ratio lsCli_s start_s rt/blk goal srv_KiB cli_KiB
misses=()
for rtt in lo 2 20; do
  for errors in 1 100 10000; do
    runs=3; [ "$rtt" = 20 ] && [ "$errors" = 10000 ] && runs=1
    # at 2 and 20 ms the lock-step client waits out a round trip per block: 20 s and 200 s at 10 000
    lsRuns=$runs; [ "$errors" = 10000 ] && [ "$rtt" != lo ] && lsRuns=1
    mSecs=1000000; rSecs=1000000; sSecs=1000000; cSecs=1000000; srvKiB=0; cliKiB=0
    for run in $(seq $runs); do
      mendleRun "$errors" "$rtt" "" ""
      mSecs=$(min "$mSecs" "$R_SECS"); mUp=$R_UP; mDown=$R_DOWN; blocks=$R_BLOCKS
      srvKiB=$(max "$srvKiB" "$R_SRSS"); cliKiB=$(max "$cliKiB" "$R_CRSS")
      rsyncRun "$errors" "$rtt"
      rSecs=$(min "$rSecs" "$R_SECS"); rUp=$R_UP; rDown=$R_DOWN
      mendleRun "$errors" "$rtt" --lock-step ""
      sSecs=$(min "$sSecs" "$R_SECS")
    done
    for run in $(seq $lsRuns); do
      mendleRun "$errors" "$rtt" "" --lock-step
      if [ "$(calc "$R_SECS < $cSecs")" = 1 ]; then cSecs=$R_SECS; cStart=$R_START; cTransfer=$R_TRANSFER; fi
    done
    # a round trip: the forwarder's, or on loopback one 1024/3-byte ping-pong
    if [ "$rtt" = lo ]; then rttS=$(calc "$("$pingpong" 20000) / 1000000"); else rttS=$(calc "$rtt / 1000"); fi
    perBlock=$(calc "$cTransfer / ($blocks * $rttS)")
    ratio=$(calc "$mSecs / $rSecs")
    speedGoal=0.2; [ "$errors" = 10000 ] && speedGoal=0.25
    speed=ok; [ "$(calc "$ratio <= $speedGoal")" = 1 ] || { speed=MISS; misses+=("speed rtt=$rtt errors=$errors"); }
    lsRatio=$(calc "$sSecs / $mSecs")
    [ "$(calc "$lsRatio <= 1.2")" = 1 ] || misses+=("lock-step server rtt=$rtt errors=$errors")
    ls=ok; [ "$(calc "$perBlock <= 1")" = 1 ] || { ls=MISS; misses+=("lock-step client rtt=$rtt errors=$errors"); }
    if [ "$rtt" != lo ] && { [ "$mUp" -gt "$rUp" ] || [ "$mDown" -gt "$rDown" ]; }; then
      misses+=("payload rtt=$rtt errors=$errors")
    fi
    # shellcheck disable=SC2059
    printf "$row" "$rtt" "$errors" "$blocks" "$mSecs" "$rSecs" "$ratio" "$speed" "$mUp" "$mDown" "$rUp" "$rDown" \
      "$sSecs" "$lsRatio" "$cSecs" "$cStart" "$perBlock" "$ls" "${srvKiB%.*}" "${cliKiB%.*}"
  done
done
cat <<'NOTE'
rtt: lo = loopback, 2 and 20 = ms through bench/delay_forwarder. Times: best of 3 runs, 1 run for the
 20 ms x 10000 row and for the lock-step client at 2 and 20 ms x 10000; each from the client's start
 to its exit (rsync's likewise), the damaged copy fresh and synced before each.
m/r: mendle_s / rsync_s; goal at most 0.2 (1, 100 errors) or 0.25 (10000).
m_up m_down r_up r_down: payload bytes from the client to the server and back, as the forwarder moved
 them; on loopback w = loopback's transmitted bytes, both ways and TCP/IP headers included.
lsSrv_s, ratio: a streaming client against a --lock-step server, and that time / mendle_s (goal <= 1.2).
lsCli_s: a --lock-step client against a streaming server; start_s its time until "Transferred 0 of";
 rt/blk = its time from "Transferred 0 of" to the last "Transferred" line / (blocks x round trip),
 the round trip being the nominal one, on loopback one 1024/3-byte ping-pong (goal <= 1).
srv_KiB cli_KiB: peak resident memory (max RSS) of the streaming server and client over the row's runs.
NOTE
if [ ${#misses[@]} -eq 0 ]; then echo "goals: all met"; else printf 'goal missed: %s\n' "${misses[@]}"; fi

# Peak memory at the largest file, 1 KB blocks: identical sparse copies.
truncate -s 2147483647 big_good.bin big_bad.bin
: > tiny.bin
idle=$( { /usr/bin/time -f %M "$mendle" --check-stats tiny.bin > /dev/null; } 2>&1 | tail -1)
/usr/bin/time -f %M -o server.mem "$mendle" --server big_good.bin --port $mendlePort > server.out 2>&1 &
serverPid=$!
waitFor server.out "Waiting for a connection"
/usr/bin/time -f %M -o client.mem "$mendle" --client big_bad.bin --address 127.0.0.1 --port $mendlePort --block-size 1 > /dev/null
wait "$serverPid"
blocks=$((2147483647 / 1024 + 1))
listKiB=$((blocks * 4 / 1024))
printf '\npeak memory, 2^31-1 bytes at 1 KB blocks (%d blocks, one list %d KiB)\n' "$blocks" "$listKiB"
printf '  idle program   %8d KiB\n' "$idle"
# Each thread of a checksum pass holds one 1 MiB read buffer.
passKiB=$(( $(nproc) * 1024 ))
printf '  server         %8d KiB  (+%d; budget +%d: one list, one block, 8 MiB, %d KiB of pass buffers)\n' "$(tail -1 server.mem)" $(( $(tail -1 server.mem) - idle )) $((listKiB + 1 + 8192 + passKiB)) "$passKiB"
printf '  client         %8d KiB  (+%d; budget +%d: two lists, one block, 8 MiB, %d KiB of pass buffers)\n' "$(tail -1 client.mem)" $(( $(tail -1 client.mem) - idle )) $((2 * listKiB + 1 + 8192 + passKiB)) "$passKiB"
