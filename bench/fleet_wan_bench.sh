#!/usr/bin/env bash
# A fleet across a WAN: 100 clients behind a 20 ms round trip
# (bench/delay_forwarder, this kernel has no netem), each with its own copy of
# a 64 MiB file damaged in 100 bytes, all started together against one
# `mendle-cli --server --repeat` with its defaults, beside an rsync daemon
# through a forwarder of its own with the same 100 clients
# (--inplace --no-whole-file). A row with --max-clients 16, the old default,
# shows what waiting in line costs. Goal: the defaults within 0.5 of rsync's time.
#
#   bash bench/fleet_wan_bench.sh [build-dir]     (needs rsync, python3, bc)
#
# Every client reaches the server through the one forwarder, each from a
# loopback address of its own as the machines of a fleet would be (250 of
# them, kept through the forwarder), so the server runs with every default.
# The clients run as threads of one fleet_clients process, each with a
# one-thread checksum pass (the copies are read from the page cache). MENDLE_BENCH_MIB (64), MENDLE_WAN_CLIENTS (100)
# and MENDLE_WAN_RTT_MS (20) change the row. Never a ctest test.
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
clientsBin="$build/bench/fleet_clients"
forwarder="$build/bench/delay_forwarder"
for tool in "$clientsBin" "$forwarder"; do
  [ -x "$tool" ] || { echo "$tool is not built (cmake --preset bench && cmake --build --preset bench)"; exit 1; }
done
source "$(dirname "$0")/bench_common.sh"

mib=${MENDLE_BENCH_MIB:-64}
n=${MENDLE_WAN_CLIENTS:-100}
rtt=${MENDLE_WAN_RTT_MS:-20}

head -c $((mib * 1024 * 1024)) /dev/urandom > good.bin
mkdir -p module && ln good.bin module/good.bin
files=(); for i in $(seq "$n"); do files+=("bad$i.bin"); done
damageAll() {
  damageCopies 1 "$n" 100 7000 good.bin
  cat "${files[@]}" good.bin > /dev/null
  # A damaged copy has long been on disk: what the bench just wrote goes out
  # now, so that a client's fsync writes its repaired blocks, not the copy.
  sync
}
checkAll() { for f in "${files[@]}"; do cmp -s good.bin "$f" || { echo "$1 did not repair $f"; exit 1; }; done; }
# forward(target): a forwarder at rtt in front of target; its port in FWD.
forward() {
  "$forwarder" 0 "$1" "$rtt" 3600 > "fw_$1.out" &
  pids+=($!)
  waitFor "fw_$1.out" '^port'
  FWD=$(awk '/^port/ {print $2; exit}' "fw_$1.out")
  FWD_PID=${pids[-1]}
}

# The ends of an exchange in the server's log.
ends=' [0-9.]+:[0-9]+ (sent |timed out|too slow|stopped after|version stop|size stop|connection lost|bad |read failed|list too long|no resources)'
# mendleRow(extra options...): sets M_SECS.
mendleRow() {
  local port server t0
  damageAll
  port=$(freePorts 1)
  # --no-cache: each run makes its list, as the first server of a copy does.
  "$mendle" --server good.bin --port "$port" --repeat --no-cache "$@" > server.out 2> server.err &
  server=$!
  pids+=("$server")
  waitFor server.out " - listening on "
  waitFor server.out " - checksums made block=16KB" 60
  forward "$port"
  t0=$(now)
  "$clientsBin" "$FWD" 16 "${files[@]}" > clients.out 2> clients.err || { cat clients.out clients.err; exit 1; }
  M_SECS=$(calc "$(now) - $t0")
  # A client ends once its end marker is sent; the forwarder goes only once the server has had them all.
  for _ in $(seq 600); do [ "$(grep -cE "$ends" server.out || true)" -ge "$n" ] && break; sleep 0.05; done
  kill -TERM "$server"; wait "$server" || true
  kill "$FWD_PID"; wait "$FWD_PID" 2>/dev/null || true
  checkAll mendle
}

rsyncRow() {
  local port t0 daemon clients=()
  damageAll
  port=$(freePorts 1)
  startRsyncDaemon "$port"
  daemon=${pids[-1]}
  for _ in $(seq 100); do "$py" -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && break; sleep 0.05; done
  forward "$port"
  t0=$(now)
  for f in "${files[@]}"; do
    rsync --inplace --no-whole-file --ignore-times "rsync://127.0.0.1:$FWD/m/good.bin" "$f" &
    clients+=($!)
  done
  for pid in "${clients[@]}"; do wait "$pid" || { echo "an rsync client failed"; exit 1; }; done
  R_SECS=$(calc "$(now) - $t0")
  kill "$daemon" "$FWD_PID"; wait "$daemon" "$FWD_PID" 2>/dev/null || true
  checkAll rsync
}

# Best of two runs each: the machine is shared.
best() { local b=1000000; for s in "$@"; do b=$(min "$b" "$s"); done; echo "$b"; }
runs=()
for _ in 1 2; do mendleRow; runs+=("$M_SECS"); done; defaults=$(best "${runs[@]}")
runs=()
for _ in 1 2; do mendleRow --max-clients 16; runs+=("$M_SECS"); done; sixteen=$(best "${runs[@]}")
runs=()
for _ in 1 2; do rsyncRow; runs+=("$R_SECS"); done; rsyncBest=$(best "${runs[@]}")
# The clients' own passes alone, the same 100 at once: the floor of a mendle row on this machine.
runs=()
for _ in 1 2; do
  t0=$(now); MENDLE_CLIENTS_PASS_ONLY=1 "$clientsBin" 0 16 "${files[@]}" > /dev/null; runs+=("$(calc "$(now) - $t0")")
done
passes=$(best "${runs[@]}")

ratio=$(calc "$defaults / $rsyncBest")
goal=ok; [ "$(calc "$ratio <= 0.5")" = 1 ] || goal=MISS
printf '%-28s %9s %8s\n' row seconds vs_rsync
printf '%-28s %9.3f %8.3f %s\n' "mendle, defaults" "$defaults" "$ratio" "(goal <= 0.5: $goal)"
printf '%-28s %9.3f %8.3f\n' "mendle, --max-clients 16" "$sixteen" "$(calc "$sixteen / $rsyncBest")"
printf '%-28s %9.3f %8.3f\n' "rsync daemon" "$rsyncBest" 1
printf '%-28s %9.3f %8.3f\n' "the clients' passes alone" "$passes" "$(calc "$passes / $rsyncBest")"
echo "$n clients at ${rtt} ms, $mib MiB each damaged in 100 bytes, 16 KB blocks; best of two runs,"
echo "from the start of the clients to the end of the last. The clients' passes alone: each client's"
echo "own one-thread checksum pass over its copy, all at once, with no server: no server brings a row below it."
