#!/usr/bin/env bash
# Files of 2 GB and more: a repair of a 4 GiB file in the page cache with 100
# flipped bytes at 16 KB and at 1024 KB blocks on loopback, mendle beside rsync
# (--inplace --no-whole-file through an rsync daemon on 127.0.0.1); then the
# peak memory of each mendle side at the longest list (2^24 entries: identical
# sparse copies of 16 GiB - 1 byte at 1 KB blocks) against the program idle.
#
#   bash bench/large_repair_bench.sh [build-dir]     (needs rsync, python3, bc;
#                                                      about 9 GiB of disk and of memory)
#
# MENDLE_BENCH_GIB=1 makes a smaller file, to try the script out. Benchmarks
# are never ctest tests.
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
source "$(dirname "$0")/bench_common.sh"

# flip(): xors the same 100 places of bad.bin with 0xFF, so a repaired copy
# becomes the damaged one again without copying 4 GiB; then syncs the change.
flip() {
  "$py" - <<'PY'
import os, random
r = random.Random(7)
fd = os.open("bad.bin", os.O_RDWR)
size = os.fstat(fd).st_size
for p in sorted(r.randrange(size) for _ in range(100)):
    b = os.pread(fd, 1, p)[0]
    os.pwrite(fd, bytes([b ^ 0xFF]), p)
os.fsync(fd)
os.close(fd)
PY
}
same() { cmp -s good.bin bad.bin || { echo "$1 did not repair the copy"; exit 1; }; }

size=$(( ${MENDLE_BENCH_GIB:-4} * 1024 * 1024 * 1024 ))
head -c "$size" /dev/urandom > good.bin
cp good.bin bad.bin
sync
cat good.bin bad.bin > /dev/null  # both in the page cache
mkdir -p module && ln good.bin module/good.bin
read -r rsyncPort mendlePort <<<"$(freePorts 2)"
[ -n "$mendlePort" ] || { echo "no free ports"; exit 1; }
startRsyncDaemon "$rsyncPort"
sleep 0.5

# mendleRun(kb): one repair; sets R_SECS, R_SRSS and R_CRSS (KiB).
mendleRun() {
  flip
  /usr/bin/time -f %M -o server.mem "$mendle" --server good.bin --port "$mendlePort" > server.out 2>&1 &
  local serverPid=$! t0 t1
  waitFor server.out "^serving " 60
  t0=$(now)
  /usr/bin/time -f %M -o client.mem "$mendle" --client bad.bin --address 127.0.0.1 --port "$mendlePort" \
    --block-size "$1" > client.out
  t1=$(now)
  wait "$serverPid"
  same mendle
  R_SECS=$(calc "$t1 - $t0"); R_SRSS=$(tail -1 server.mem); R_CRSS=$(tail -1 client.mem)
}
# rsyncRun(kb): the same repair by rsync with the same block size, or its
# largest (128 KB) beyond that; sets R_SECS.
rsyncRun() {
  flip
  local t0 t1 kb=$(( $1 < 128 ? $1 : 128 ))
  t0=$(now)
  rsync --inplace --no-whole-file --ignore-times --block-size=$((kb * 1024)) \
    "rsync://127.0.0.1:$rsyncPort/m/good.bin" bad.bin
  t1=$(now)
  same rsync
  R_SECS=$(calc "$t1 - $t0")
}

printf '%d GiB in the page cache, 100 flipped bytes, loopback; best of 3\n' $(( size >> 30 ))
printf '%-9s %9s %9s %7s %-5s %9s %9s\n' block mendle_s rsync_s m/r goal srv_KiB cli_KiB
for kb in 16 1024; do
  mSecs=1000000; rSecs=1000000; srv=0; cli=0
  for run in 1 2 3; do
    mendleRun "$kb"
    mSecs=$(min "$mSecs" "$R_SECS"); srv=$R_SRSS; cli=$R_CRSS
    rsyncRun "$kb"
    rSecs=$(min "$rSecs" "$R_SECS")
  done
  ratio=$(calc "$mSecs / $rSecs")
  goal=ok; [ "$(calc "$ratio <= 0.333334")" = 1 ] || goal=MISS
  printf '%-9s %9.3f %9.3f %7.3f %-5s %9d %9d\n' "${kb} KB" "$mSecs" "$rSecs" "$ratio" "$goal" "$srv" "$cli"
done
echo "m/r: mendle_s / rsync_s, goal at most 0.333 (3x faster); times from the client's start to its exit;"
echo " rsync at the same block size, at 128 KB (its largest) for the 1024 KB row"
echo "srv_KiB cli_KiB: peak resident memory of the last mendle run"

# Peak memory at the longest list: 2^24 blocks of 1 KB, identical sparse copies.
rm -f good.bin bad.bin module/good.bin
longest=$(( (1 << 34) - 1 ))
truncate -s "$longest" big_good.bin
truncate -s "$longest" big_bad.bin
: > tiny.bin
idle=$( { /usr/bin/time -f %M "$mendle" --check-stats tiny.bin > /dev/null; } 2>&1 | tail -1)
/usr/bin/time -f %M -o server.mem "$mendle" --server big_good.bin --port "$mendlePort" > server.out 2>&1 &
serverPid=$!
waitFor server.out "^serving " 60
/usr/bin/time -f %M -o client.mem "$mendle" --client big_bad.bin --address 127.0.0.1 --port "$mendlePort" \
  --block-size 1 > client.out
wait "$serverPid"
grep -q "^repaired " client.out || { echo "the longest list did not go through"; exit 1; }
blocks=$(( longest / 1024 + 1 ))
listKiB=$(( blocks * 4 / 1024 ))
windowsKiB=$(( 8 * 1024 ))  # what may wait unread in the channel; the send windows stay in the kernel
printf '\npeak memory, %d bytes at 1 KB blocks (%d blocks, one list %d KiB)\n' "$longest" "$blocks" "$listKiB"
printf '  idle program   %8d KiB\n' "$idle"
printf '  server         %8d KiB  (+%d; budget +%d: one list, the channel, 8 MiB)\n' \
  "$(tail -1 server.mem)" $(( $(tail -1 server.mem) - idle )) $(( listKiB + windowsKiB + 8192 ))
printf '  client         %8d KiB  (+%d; budget +%d: two lists, the channel, 8 MiB)\n' \
  "$(tail -1 client.mem)" $(( $(tail -1 client.mem) - idle )) $(( 2 * listKiB + windowsKiB + 8192 ))
