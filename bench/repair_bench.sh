#!/usr/bin/env bash
# Whole repairs of a 256 MiB file at 16 KB blocks with 1, 100 and 10 000
# damaged bytes, on loopback and through bench/delay_forwarder at
# 2 ms and 20 ms round trips: mendle-cli and mendle's headless commands (each
# program on both sides) beside rsync (--inplace --no-whole-file, through an
# rsync daemon on 127.0.0.1 and the same forwarder) and beside the engine's
# own floor (bench/engine_floor: RunServer and RunRepair called directly).
# Then the client's cost per block (20 000 differing 1 KB blocks against none
# at loopback) and the peak memory of each side beside rsync's.
#
#   bash bench/repair_bench.sh [build-dir]     (needs rsync, python3, bc, time)
#
# Without a build folder it configures and builds the bench preset
# (build/bench) first. MENDLE_BENCH_MIB=16 makes a smaller file, to try the
# script out; MENDLE_BENCH_RUNS (5) the runs per figure, of which the best
# counts. MENDLE_BENCH_LOCKSTEP=1 adds the lock-step rows (about five minutes
# more, most of it a round trip per block at 20 ms). About five minutes
# without them. Benchmarks are never ctest tests.
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
for tool in app/mendle app/mendle-cli bench/engine_floor bench/delay_forwarder bench/ping_pong; do
  [ -x "$build/$tool" ] || { echo "$build/$tool is not built (cmake --preset bench && cmake --build --preset bench)"; exit 1; }
done
source "$(dirname "$0")/bench_common.sh"
cli="$build/app/mendle-cli"
gui="$build/app/mendle"
floor="$build/bench/engine_floor"
pingpong="$build/bench/ping_pong"
forwarder="$build/bench/delay_forwarder"
runs=${MENDLE_BENCH_RUNS:-5}
mib=${MENDLE_BENCH_MIB:-256}

cat > timed.py <<'PY'
# timed.py OUT CMD...: runs CMD and writes its output, then its start, end and
# peak memory (KiB, the largest of it and its children); exits with its status.
import os, subprocess, sys, time
t0 = time.time()
child = subprocess.Popen(sys.argv[2:], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
out = child.stdout.read()
_, status, usage = os.wait4(child.pid, 0)
t1 = time.time()
with open(sys.argv[1], "wb") as f:
    f.write(out)
    f.write(b"T0 %.6f\nT1 %.6f\nRSS %d\n" % (t0, t1, usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status))
PY
field() { awk -v k="$2" '$1 == k {print $2}' "$1"; }
secondsOf() { calc "$(field "$1" T1) - $(field "$1" T0)"; }

# flip(count): xors count bytes of bad.bin at places drawn uniformly (the same
# every time), so that 10 000 of them touch about 7 400 of 16 384 blocks.
# (errinsert's places are far from uniform: its 10 000 touch some 2 600.)
flip() {
  "$py" - "$1" <<'PY'
import os, random, sys
r = random.Random(7)
fd = os.open("bad.bin", os.O_RDWR)
size = os.fstat(fd).st_size
for _ in range(int(sys.argv[1])):
    p = r.randrange(size)
    os.pwrite(fd, bytes([os.pread(fd, 1, p)[0] ^ 0xFF]), p)
os.close(fd)
PY
}
# A fresh damaged copy, on the disk and in the page cache before the clock
# starts: mendle syncs the repaired file, and its sync must not write the
# copy's own pages.
damage() {
  cp "$1" bad.bin
  [ "$2" -gt 0 ] && flip "$2"
  sync bad.bin
  cat bad.bin "$1" > /dev/null
}
doneCount() { grep -c '^done' "$1" || true; }

head -c $((mib * 1024 * 1024)) /dev/urandom > good.bin
mkdir -p module && ln good.bin module/good.bin
read -r rsyncPort serverPort fwM2 fwM20 fwR2 fwR20 <<<"$(freePorts 6)"
[ -n "$fwR20" ] || { echo "no free ports"; exit 1; }
startRsyncDaemon "$rsyncPort"
# One forwarder per round trip and target; each prints "done UP DOWN" per connection.
declare -A fwPort=([m2]=$fwM2 [m20]=$fwM20 [r2]=$fwR2 [r20]=$fwR20)
for key in m2 m20 r2 r20; do
  target=$serverPort; [ "${key:0:1}" = r ] && target=$rsyncPort
  "$forwarder" "${fwPort[$key]}" "$target" "${key:1}" 3600 > "fw_$key.out" &
  pids+=($!)
  waitFor "fw_$key.out" '^port'
done
for _ in $(seq 100); do "$py" -c "import socket; socket.create_connection(('127.0.0.1', $rsyncPort)).close()" 2>/dev/null && break; sleep 0.05; done

# clientPort(rtt, target m|r): where a client connects for that round trip.
clientPort() {
  if [ "$1" = lo ]; then [ "$2" = m ] && echo "$serverPort" || echo "$rsyncPort"; else echo "${fwPort[$2$1]}"; fi
}

# repair(tool, good, errors, rtt, blockKB[, lock-step]): one repair by tool
# (cli, gui, floor or rsync) of a fresh damaged copy of good; sets SECS,
# BLOCKS, CLIENT_KIB, SERVER_KIB (- for rsync), UP and DOWN (the forwarder's
# payload bytes, - on loopback).
repair() {
  local tool=$1 good=$2 errors=$3 rtt=$4 kb=$5 lock=${6:-} port fw= n=0 serverPid
  damage "$good" "$errors"
  if [ "$tool" = rsync ]; then
    port=$(clientPort "$rtt" r); [ "$rtt" != lo ] && fw=fw_r$rtt.out
    [ -n "$fw" ] && n=$(doneCount "$fw")
    "$py" timed.py client.out rsync --inplace --no-whole-file --ignore-times --block-size=$((kb * 1024)) \
      "rsync://127.0.0.1:$port/m/$good" bad.bin || { cat client.out; echo "rsync failed"; exit 1; }
    SERVER_KIB=-
    BLOCKS=-
  else
    port=$(clientPort "$rtt" m); [ "$rtt" != lo ] && fw=fw_m$rtt.out
    [ -n "$fw" ] && n=$(doneCount "$fw")
    : > server.out
    case $tool in
      floor)
        /usr/bin/time -f %M -o server.mem "$floor" server "$good" "$serverPort" $lock > server.out 2>&1 &
        serverPid=$!
        waitFor server.out '^port'
        "$py" timed.py client.out "$floor" client bad.bin 127.0.0.1 "$port" "$kb" ;;
      *)
        local program=$cli; [ "$tool" = gui ] && program=$gui
        /usr/bin/time -f %M -o server.mem "$program" --server "$good" --port "$serverPort" $lock > server.out 2>&1 &
        serverPid=$!
        waitFor server.out "^serving "
        "$py" timed.py client.out "$program" --client bad.bin --address 127.0.0.1 --port "$port" --block-size "$kb" ;;
    esac || { cat client.out; echo "$tool client failed"; exit 1; }
    wait "$serverPid" || { cat server.out; echo "$tool server failed"; exit 1; }
    SERVER_KIB=$(tail -1 server.mem)
    if [ "$tool" = floor ]; then
      BLOCKS=$(sed -n 's/^seconds .* blocks \([0-9]*\)$/\1/p' client.out)
    else
      # "repaired bad.bin: 100 of 16,385 blocks (...)"
      BLOCKS=$(sed -n 's/^repaired [^:]*: \([0-9,]*\) of .*/\1/p' client.out | tr -d ,)
    fi
  fi
  cmp -s "$good" bad.bin || { echo "$tool did not repair the copy ($errors, $rtt)"; exit 1; }
  SECS=$(secondsOf client.out)
  CLIENT_KIB=$(field client.out RSS)
  UP=-; DOWN=-
  if [ -n "$fw" ]; then
    for _ in $(seq 200); do [ "$(doneCount "$fw")" -gt "$n" ] && break; sleep 0.05; done
    read -r _ UP DOWN <<<"$(grep '^done' "$fw" | tail -1)"
  fi
}

goal() { if [ "$(calc "$1 <= $2")" = 1 ]; then echo ok; else echo MISS; fi; }
misses=()
declare -A peakClient peakServer
for tool in cli gui floor rsync; do peakClient[$tool]=0; peakServer[$tool]=0; done
noteMemory() {  # noteMemory(tool): the largest over the repairs
  peakClient[$1]=$(max "${peakClient[$1]}" "$CLIENT_KIB")
  [ "$SERVER_KIB" != - ] && peakServer[$1]=$(max "${peakServer[$1]}" "$SERVER_KIB")
  return 0
}

# The machine is shared: its load says how far these figures can be trusted.
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
echo "$mib MiB file, 16 KB blocks; seconds are each client's start to its exit, best of $runs runs"
header='%-4s %6s %6s %8s %8s %8s %8s %6s %6s %-4s %6s %6s %6s %-4s %10s %10s %10s %10s\n'
row='%-4s %6s %6s %8.3f %8.3f %8.3f %8.3f %6.3f %6.3f %-4s %6.3f %6s %6s %-4s %10s %10s %10s %10s\n'
# shellcheck disable=SC2059
printf "$header" rtt errors blocks cli_s gui_s floor_s rsync_s cli/r gui/r goal fl/r cli/fl gui/fl goal \
  cli_up cli_down rsync_up rsync_down
for rtt in lo 2 20; do
  for errors in 1 100 10000; do
    declare -A best=([cli]=1000000 [gui]=1000000 [floor]=1000000 [rsync]=1000000)
    for _ in $(seq "$runs"); do
      for tool in cli gui floor rsync; do
        repair "$tool" good.bin "$errors" "$rtt" 16
        best[$tool]=$(min "${best[$tool]}" "$SECS")
        noteMemory "$tool"
        case $tool in
          cli) blocks=$BLOCKS; cliUp=$UP; cliDown=$DOWN ;;
          floor) [ "$BLOCKS" = "$blocks" ] || { echo "the floor moved $BLOCKS blocks, mendle-cli $blocks"; exit 1; } ;;
          rsync) rsyncUp=$UP; rsyncDown=$DOWN ;;
        esac
      done
    done
    cliR=$(calc "${best[cli]} / ${best[rsync]}"); guiR=$(calc "${best[gui]} / ${best[rsync]}")
    speed=ok
    [ "$(goal "$cliR" 0.2)" = ok ] || misses+=("mendle-cli at $rtt, $errors errors: ${cliR:0:5} of rsync's time")
    [ "$(goal "$guiR" 0.2)" = ok ] || misses+=("mendle at $rtt, $errors errors: ${guiR:0:5} of rsync's time")
    [ "$(goal "$cliR" 0.2)" = ok ] && [ "$(goal "$guiR" 0.2)" = ok ] || speed=MISS
    cliF=-; guiF=-; floorGoal=-
    if [ "$errors" = 10000 ]; then
      cliF=$(printf %.3f "$(calc "${best[cli]} / ${best[floor]}")"); guiF=$(printf %.3f "$(calc "${best[gui]} / ${best[floor]}")")
      floorGoal=ok
      [ "$(goal "$cliF" 1.5)" = ok ] || { floorGoal=MISS; misses+=("mendle-cli at $rtt, 10000 errors: ${cliF}x the floor"); }
      [ "$(goal "$guiF" 1.5)" = ok ] || { floorGoal=MISS; misses+=("mendle at $rtt, 10000 errors: ${guiF}x the floor"); }
    fi
    if [ "$rtt" != lo ] && { [ "$cliUp" -gt "$rsyncUp" ] || [ "$cliDown" -gt "$rsyncDown" ]; }; then
      misses+=("payload at $rtt, $errors errors: mendle-cli moved more than rsync")
    fi
    # shellcheck disable=SC2059
    printf "$row" "$rtt" "$errors" "$blocks" "${best[cli]}" "${best[gui]}" "${best[floor]}" "${best[rsync]}" \
      "$cliR" "$guiR" "$speed" "$(calc "${best[floor]} / ${best[rsync]}")" "$cliF" "$guiF" "$floorGoal" "$cliUp" "$cliDown" "$rsyncUp" "$rsyncDown"
  done
done
cat <<'NOTE'
rtt: lo = loopback, 2 and 20 = ms through bench/delay_forwarder (rsync through one of its own).
cli, gui: mendle-cli, and mendle's headless commands (no display), the same program on both sides;
 floor: bench/engine_floor, RunServer and RunRepair called directly on each side.
cli/r gui/r: the time / rsync's (goal <= 0.2); fl/r: the floor's / rsync's, the least a front end can make
 of it. cli/fl gui/fl: the time / the floor's, at 10000 (goal <= 1.5).
up, down: payload bytes from the client to the server and back, as the forwarder moved them.
NOTE

# What a process costs before it does anything: loading its libraries, Qt's start-up.
startup() {
  "$py" - "$@" <<'PY'
import subprocess, sys, time
best = 1e9
for _ in range(10):
    t0 = time.time()
    subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    best = min(best, time.time() - t0)
print("%.4f" % best)
PY
}
echo
echo "start-up, best of 10: mendle-cli --version $(startup "$cli" --version) s, mendle --version" \
  "$(startup "$gui" --version) s, engine_floor (its usage) $(startup "$floor") s"

# The client's cost per block: 20 000 KiB at 1 KB blocks, every block
# differing (one byte each) against none differing, on loopback.
blockCount=20000
head -c $((blockCount * 1024)) /dev/urandom > small.bin
ln small.bin module/small.bin
"$py" - "$blockCount" <<'PY'
import sys
n = int(sys.argv[1])
with open("small.bin", "rb") as f:
    data = bytearray(f.read())
for i in range(n):
    data[i * 1024 + (i * 37) % 1024] ^= 0xFF
with open("small_damaged.bin", "wb") as f:
    f.write(data)
PY
perBlock() {  # perBlock(tool): sets ALL and NONE, the best seconds with every block and with none differing
  ALL=1000000; NONE=1000000
  for _ in $(seq $((runs + 2))); do
    repairSmall "$1" small_damaged.bin; ALL=$(min "$ALL" "$SECS")
    repairSmall "$1" small.bin; NONE=$(min "$NONE" "$SECS")
  done
}
repairSmall() {  # repairSmall(tool, copy): a repair of a fresh copy of copy from small.bin at 1 KB blocks
  local tool=$1 serverPid
  cp "$2" bad.bin; sync bad.bin; cat bad.bin small.bin > /dev/null
  : > server.out
  case $tool in
    floor)
      "$floor" server small.bin "$serverPort" > server.out 2>&1 &
      serverPid=$!
      waitFor server.out '^port'
      "$py" timed.py client.out "$floor" client bad.bin 127.0.0.1 "$serverPort" 1 ;;
    *)
      local program=$cli; [ "$tool" = gui ] && program=$gui
      "$program" --server small.bin --port "$serverPort" > server.out 2>&1 &
      serverPid=$!
      waitFor server.out "^serving "
      "$py" timed.py client.out "$program" --client bad.bin --address 127.0.0.1 --port "$serverPort" --block-size 1 ;;
  esac || { cat client.out; echo "$tool client failed"; exit 1; }
  wait "$serverPid" || { cat server.out; echo "$tool server failed"; exit 1; }
  cmp -s small.bin bad.bin || { echo "$tool did not repair the 1 KB copy"; exit 1; }
  SECS=$(secondsOf client.out)
}
echo
echo "client's cost per block: $blockCount differing 1 KB blocks against none, loopback, best of $((runs + 2))"
printf '%-6s %9s %9s %9s %-4s %13s\n' tool all_s none_s us/blk goal "us/blk(floor0)"
perBlock floor
floorNone=$NONE
printf '%-6s %9.4f %9.4f %9.2f %-4s %13s\n' floor "$ALL" "$NONE" "$(calc "($ALL - $NONE) * 1000000 / $blockCount")" - -
for tool in cli gui; do
  perBlock "$tool"
  us=$(calc "($ALL - $NONE) * 1000000 / $blockCount")
  usFloor=$(calc "($ALL - $floorNone) * 1000000 / $blockCount")
  g=-
  if [ "$tool" = cli ]; then
    g=$(goal "$us" 15)
    [ "$g" = ok ] || misses+=("mendle-cli's cost per block: $(printf %.2f "$us") us")
  fi
  printf '%-6s %9.4f %9.4f %9.2f %-4s %13.2f\n' "$tool" "$ALL" "$NONE" "$us" "$g" "$usFloor"
done
cat <<'NOTE'
us/blk: (all_s - none_s) / 20000, each tool against its own run with no block differing (goal for
 mendle-cli <= 15); us/blk(floor0): against the floor's run with none differing instead.
NOTE

echo
echo "peak memory (max RSS, KiB) over the 256 MiB repairs above"
printf '%-6s %10s %10s\n' tool client server
for tool in cli gui floor; do printf '%-6s %10d %10d\n' "$tool" "${peakClient[$tool]%.*}" "${peakServer[$tool]%.*}"; done
# rsync's daemon side: a daemon of its own under time(1), one repair at
# loopback with 10 000 errors, its forked connection counted in its peak.
rsyncMemPort=$(freePorts 1)
sed "s|pid file = .*|pid file = $work/rsyncd_mem.pid|" rsyncd.conf > rsyncd_mem.conf
/usr/bin/time -f %M -o rsyncd.mem rsync --daemon --no-detach --config=rsyncd_mem.conf --address=127.0.0.1 --port="$rsyncMemPort" &
timePid=$!
pids+=("$timePid")
for _ in $(seq 100); do "$py" -c "import socket; socket.create_connection(('127.0.0.1', $rsyncMemPort)).close()" 2>/dev/null && break; sleep 0.05; done
damage good.bin 10000
"$py" timed.py client.out rsync --inplace --no-whole-file --ignore-times --block-size=16384 \
  "rsync://127.0.0.1:$rsyncMemPort/m/good.bin" bad.bin
cmp -s good.bin bad.bin || { echo "rsync did not repair the copy (memory)"; exit 1; }
peakClient[rsync]=$(max "${peakClient[rsync]}" "$(field client.out RSS)")
kill -TERM "$(cat rsyncd_mem.pid)"
wait "$timePid" 2>/dev/null || true
printf '%-6s %10d %10d   (server: its daemon under time(1), the 10000-error loopback repair)\n' rsync \
  "${peakClient[rsync]%.*}" "$(tail -1 rsyncd.mem)"

if [ "${MENDLE_BENCH_LOCKSTEP:-0}" = 1 ]; then
  echo
  echo "lock-step, the engine floor on both sides, 10000 errors (best of $runs; 1 at 2 and 20 ms for the client)"
  printf '%-4s %8s %8s %6s %-4s %8s %8s %-4s\n' rtt stream_s lsSrv_s ratio goal lsCli_s rt/blk goal
  for rtt in lo 2 20; do
    s=1000000; ls=1000000
    for _ in $(seq "$runs"); do
      repair floor good.bin 10000 "$rtt" 16; s=$(min "$s" "$SECS")
      repair floor good.bin 10000 "$rtt" 16 --lock-step; ls=$(min "$ls" "$SECS")
    done
    lc=1000000; clientRuns=$runs; [ "$rtt" != lo ] && clientRuns=1
    port=$(clientPort "$rtt" m)
    for _ in $(seq "$clientRuns"); do
      damage good.bin 10000
      "$floor" server good.bin "$serverPort" > server.out 2>&1 &
      serverPid=$!
      waitFor server.out '^port'
      "$floor" client bad.bin 127.0.0.1 "$port" 16 --lock-step > client.out 2>&1
      wait "$serverPid"
      cmp -s good.bin bad.bin || { echo "the lock-step client did not repair the copy"; exit 1; }
      blocks=$(sed -n 's/^seconds .* blocks \([0-9]*\)$/\1/p' client.out)
      t=$(sed -n 's/^seconds \([0-9.]*\) .*/\1/p' client.out)
      transfer=$(calc "$(awk '$2 == "closing" {print $4}' client.out) - $(awk '$2 == "transfer" {print $4}' client.out)")
      if [ "$(calc "$t < $lc")" = 1 ]; then lc=$t; lcTransfer=$transfer; fi
    done
    if [ "$rtt" = lo ]; then rttS=$(calc "$("$pingpong" 20000) / 1000000"); else rttS=$(calc "$rtt / 1000"); fi
    rtBlk=$(calc "$lcTransfer / ($blocks * $rttS)")
    ratio=$(calc "$ls / $s")
    g1=$(goal "$ratio" 1.2); [ "$g1" = ok ] || misses+=("lock-step server at $rtt: ${ratio:0:5}x streaming")
    g2=$(goal "$rtBlk" 1); [ "$g2" = ok ] || misses+=("lock-step client at $rtt: ${rtBlk:0:5} round trips a block")
    printf '%-4s %8.3f %8.3f %6.3f %-4s %8.3f %8.2f %-4s\n' "$rtt" "$s" "$ls" "$ratio" "$g1" "$lc" "$rtBlk" "$g2"
  done
  cat <<'NOTE'
lsSrv_s: a streaming client against a --lock-step server; ratio: that / stream_s (goal <= 1.2).
lsCli_s: a --lock-step client against a streaming server; rt/blk: its transfer phase / (blocks x round
 trip), the round trip on loopback one 1024/3-byte ping-pong (goal <= 1).
NOTE
fi

# Peak memory at the largest file, 1 KB blocks: identical sparse copies.
truncate -s 2147483647 big_good.bin big_bad.bin
: > tiny.bin
idle=$( { /usr/bin/time -f %M "$cli" --check-stats tiny.bin > /dev/null; } 2>&1 | tail -1)
/usr/bin/time -f %M -o server.mem "$cli" --server big_good.bin --port "$serverPort" > server.out 2>&1 &
serverPid=$!
waitFor server.out "^serving "
/usr/bin/time -f %M -o client.mem "$cli" --client big_bad.bin --address 127.0.0.1 --port "$serverPort" --block-size 1 > /dev/null
wait "$serverPid"
blocks=$((2147483647 / 1024 + 1))
listKiB=$((blocks * 4 / 1024))
# Each thread of a checksum pass holds one 1 MiB read buffer.
passKiB=$(( $(nproc) * 1024 ))
printf '\nmendle-cli, 2^31-1 bytes at 1 KB blocks (%d blocks, one list %d KiB): idle program %d KiB\n' "$blocks" "$listKiB" "$idle"
printf '  server %8d KiB  (+%d; budget +%d: one list, one block, 8 MiB, %d KiB of pass buffers)\n' "$(tail -1 server.mem)" $(( $(tail -1 server.mem) - idle )) $((listKiB + 1 + 8192 + passKiB)) "$passKiB"
printf '  client %8d KiB  (+%d; budget +%d: two lists, one block, 8 MiB, %d KiB of pass buffers)\n' "$(tail -1 client.mem)" $(( $(tail -1 client.mem) - idle )) $((2 * listKiB + 1 + 8192 + passKiB)) "$passKiB"

echo
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
if [ ${#misses[@]} -eq 0 ]; then echo "goals: all met"; else printf 'goal missed: %s\n' "${misses[@]}"; fi
