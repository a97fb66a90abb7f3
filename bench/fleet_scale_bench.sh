#!/usr/bin/env bash
# The --repeat server under many clients and under strangers, on loopback:
#  1. its memory per idle connection: 200 sockets that connect and send
#     nothing, each held by the server until its handshake deadline, and 200
#     that take their verdicts and then say nothing, each an exchange with its
#     thread (goal: at most 16 KB each);
#  2. an honest client behind 16 silent sockets (--max-clients 16): its delay
#     against the same client alone (goal: no more than the handshake
#     deadline, 10 s, and a second);
#  3. N = 1, 16, 64, 256 and 1000 clients at once, each with its own copy of a
#     small file damaged in 10 places, run as threads of one process
#     (fleet_clients) so that a thousand of them fit this machine: wall time,
#     the most exchanges running at one time, every copy identical, the
#     server's peak memory (goal at 1000: at most 100 MB beyond its lists).
# The clients come from 250 loopback addresses (127.0.0.1 to 127.0.0.250), as
# the machines of a fleet have their own, so the server runs with its default
# cap per address (4); only --max-clients is set, to N (at most 1024).
#
#   bash bench/fleet_scale_bench.sh [build-dir]     (needs python3, bc)
#
# Without a build folder it configures and builds the bench preset (build/bench) first.
# MENDLE_BENCH_MIB (default 4) sets the copies' size; MENDLE_FLEET_COUNTS
# ("1 16 64 256 1000") the rows; MENDLE_SCALE_RTT_MS puts the clients of the
# rows behind bench/delay_forwarder at that round trip (each client keeping its
# own address), so that each exchange lasts longer and more of them run at
# once; MENDLE_IDLE_SOCKETS (200) the silent sockets of part 1. Never a ctest test.
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
clientsBin="$build/bench/fleet_clients"
forwarder="$build/bench/delay_forwarder"
rtt=${MENDLE_SCALE_RTT_MS:-0}
idleSockets=${MENDLE_IDLE_SOCKETS:-200}
[ -x "$clientsBin" ] || { echo "$clientsBin is not built (cmake --preset bench && cmake --build --preset bench)"; exit 1; }
source "$(dirname "$0")/bench_common.sh"

mib=${MENDLE_BENCH_MIB:-4}
read -r -a counts <<<"${MENDLE_FLEET_COUNTS:-1 16 64 256 1000}"
most=0
for n in "${counts[@]}"; do [ "$n" -gt "$most" ] && most=$n; done
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true

kib() { awk -v k="$2" '$1 == k":" {print $2}' "/proc/$1/status"; }
# Exchanges begun (each takes its slot with this line).
connected() { grep -cE ' [0-9.]+:[0-9]+ connected$' "$1" 2>/dev/null || true; }
# The server's open connections on port (held or running), from the kernel's tables.
held() {
  "$py" - "$1" <<'PY'
import sys
port = int(sys.argv[1])
n = 0
for table in ("/proc/net/tcp", "/proc/net/tcp6"):
    for line in open(table).readlines()[1:]:
        f = line.split()
        if int(f[1].split(":")[1], 16) == port and f[3] == "01":
            n += 1
print(n)
PY
}
# startServer(port, extra...): the server's pid in SERVER, once its 16 KB list is made.
startServer() {
  local port=$1; shift
  : > server.out; : > server.err
  # --no-cache: each run makes its list, as the first server of a copy does.
  "$mendle" --server good.bin --port "$port" --repeat --no-cache "$@" > server.out 2> server.err &
  SERVER=$!
  pids+=("$SERVER")
  waitFor server.out " - listening on "
  waitFor server.out " - checksums made block=16KB" 60
}
stopServer() { kill -TERM "$SERVER"; wait "$SERVER" || true; }
# silent(port, n, seconds[, size]): n sockets that connect and send nothing, held open;
# with size, each first takes its verdicts for a copy of that size, so that it is an exchange waiting
# for the ready signal.
silent() {
  "$py" - "$1" "$2" "$3" "${4:-0}" <<'PY' &
import socket, struct, sys, time
port, n, hold, size = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
held = []
for _ in range(n):
    s = socket.create_connection(("127.0.0.1", port))
    if size:
        s.sendall(b"1.0006 \0" + struct.pack(">IH", size, 16))
        got = b""
        while len(got) < 12:
            got += s.recv(12 - len(got))
    held.append(s)
time.sleep(hold)
PY
  SILENT=$!
  pids+=("$SILENT")
}
damage() { damageCopies "$1" "$2" 10 5000 good.bin; }  # copies first..last of good.bin, each damaged in 10 places

head -c $((mib * 1024 * 1024)) /dev/urandom > good.bin

# 1. Memory per idle connection.
port=$(freePorts 1)
startServer "$port" --max-clients 1024 --max-per-address 1024 --handshake-timeout 120
idle=$(kib "$SERVER" VmRSS)
silent "$port" "$idleSockets" 60
for _ in $(seq 600); do [ "$(held "$port")" -ge "$idleSockets" ] && break; sleep 0.05; done
[ "$(held "$port")" -ge "$idleSockets" ] || { echo "the server took $(held "$port") of $idleSockets silent sockets"; exit 1; }
sleep 0.5
held=$(kib "$SERVER" VmRSS)
threads=$(awk '$1 == "Threads:" {print $2}' "/proc/$SERVER/status")
kill "$SILENT" 2>/dev/null || true
stopServer
perIdle=$(calc "($held - $idle) / $idleSockets")
idleGoal=ok; [ "$(calc "$perIdle <= 16")" = 1 ] || idleGoal=MISS
# The same number answered: each an exchange with its thread, waiting for the ready signal.
port=$(freePorts 1)
startServer "$port" --max-clients 1024 --max-per-address 1024
idleX=$(kib "$SERVER" VmRSS)
silent "$port" "$idleSockets" 60 $((mib * 1024 * 1024))
for _ in $(seq 600); do [ "$(connected server.out)" -ge "$idleSockets" ] && break; sleep 0.05; done
[ "$(connected server.out)" -ge "$idleSockets" ] || { echo "the server began $(connected server.out) of $idleSockets exchanges"; exit 1; }
sleep 0.5
heldX=$(kib "$SERVER" VmRSS)
threadsX=$(awk '$1 == "Threads:" {print $2}' "/proc/$SERVER/status")
kill "$SILENT" 2>/dev/null || true
stopServer
perExchange=$(calc "($heldX - $idleX) / $idleSockets")
exchangeGoal=ok; [ "$(calc "$perExchange <= 16")" = 1 ] || exchangeGoal=MISS

# 2. An honest client beside 16 silent sockets that hold every slot.
damage 1 1
port=$(freePorts 1)
startServer "$port"
t0=$(now); "$clientsBin" "$port" 16 bad1.bin > /dev/null; alone=$(calc "$(now) - $t0")
stopServer
damage 1 1
port=$(freePorts 1)
startServer "$port" --max-clients 16 --max-per-address 16
silent "$port" 16 60
for _ in $(seq 200); do [ "$(held "$port")" -ge 16 ] && break; sleep 0.05; done
t0=$(now); "$clientsBin" "$port" 16 bad1.bin > /dev/null; beside=$(calc "$(now) - $t0")
kill "$SILENT" 2>/dev/null || true
stopServer
cmp -s good.bin bad1.bin || { echo "the honest client's copy was not repaired"; exit 1; }
delay=$(calc "$beside - $alone")
delayGoal=ok; [ "$(calc "$delay <= 11")" = 1 ] || delayGoal=MISS

printf 'idle: %d KiB listening, %d KiB with %d silent sockets held (%d threads): %.1f KiB each (goal <= 16: %s)\n' \
  "$idle" "$held" "$idleSockets" "$threads" "$perIdle" "$idleGoal"
printf 'idle exchanges: %d KiB listening, %d KiB with %d answered and silent (%d threads): %.1f KiB each (goal <= 16: %s)\n' \
  "$idleX" "$heldX" "$idleSockets" "$threadsX" "$perExchange" "$exchangeGoal"
printf 'strangers: an honest client alone %.3f s, behind 16 silent sockets %.3f s: %.3f s later (goal <= 10 + 1: %s)\n' \
  "$alone" "$beside" "$delay" "$delayGoal"

# 3. N clients at once.
listKiB=$(( (mib * 1024 / 16 + 1) * 4 / 1024 ))
# The ends of an exchange in the server's log.
ends=' [0-9.]+:[0-9]+ (sent |timed out|too slow|stopped after|version stop|size stop|connection lost|bad |read failed|list too long|no resources)'
ended() { grep -cE "$ends" "$1" || true; }
# The most exchanges the server's log shows running at one time (each is logged connected once it has a slot).
atOnce() {
  awk -v ends="$ends" '/ [0-9.]+:[0-9]+ connected$/ {n++; if (n > most) most = n}
       $0 ~ ends {n--}
       END {print most + 0}' "$1"
}
printf '%5s %9s %8s %10s %10s %12s %-4s\n' N wall_s at_once idle_KiB peak_KiB beyond_MiB goal
for n in "${counts[@]}"; do
  damage 1 "$n"
  files=(); for i in $(seq "$n"); do files+=("bad$i.bin"); done
  cat "${files[@]}" > /dev/null
  port=$(freePorts 1)
  startServer "$port" --max-clients "$(( n < 1024 ? n : 1024 ))"
  rowIdle=$(kib "$SERVER" VmRSS)
  target=$port
  if [ "$rtt" -gt 0 ]; then
    "$forwarder" 0 "$port" "$rtt" 3600 > fw.out &
    fwd=$!
    pids+=("$fwd")
    waitFor fw.out '^port'
    target=$(awk '/^port/ {print $2; exit}' fw.out)
  fi
  t0=$(now)
  "$clientsBin" "$target" 16 "${files[@]}" > clients.out 2> clients.err || { cat clients.out clients.err; exit 1; }
  wall=$(calc "$(now) - $t0")
  # A client ends once its end marker is sent; the forwarder goes only once the server has had them all.
  for _ in $(seq 600); do [ "$(ended server.out)" -ge "$n" ] && break; sleep 0.05; done
  [ "$rtt" -gt 0 ] && { kill "$fwd"; wait "$fwd" 2>/dev/null || true; }
  peak=$(kib "$SERVER" VmHWM)
  stopServer
  for f in "${files[@]}"; do cmp -s good.bin "$f" || { echo "$f was not repaired"; exit 1; }; done
  done=$(grep -cE ' sent [0-9,]+ blocks? \(' server.out || true)
  [ "$done" -eq "$n" ] || { echo "the server completed $done of $n exchanges"; exit 1; }
  beyond=$(calc "($peak - $listKiB) / 1024")
  goal=-
  [ "$n" -ge 1000 ] && { goal=ok; [ "$(calc "$beyond <= 100")" = 1 ] || goal=MISS; }
  printf '%5d %9.3f %8d %10d %10d %12.1f %-4s\n' "$n" "$wall" "$(atOnce server.out)" "$rowIdle" "$peak" "$beyond" "$goal"
done
where="on loopback"; [ "$rtt" -gt 0 ] && where="behind a ${rtt} ms round trip"
cat <<NOTE
$mib MiB good copy, 16 KB blocks, each client's copy damaged in 10 places, all clients started together
as threads of one fleet_clients process from 250 loopback addresses, each with a one-thread checksum
pass, $where.
wall_s: from the start of the clients to the end of the last; at_once: the most exchanges running at one
time in the server's log; idle_KiB: the server's resident memory once
listening with its 16 KB list made; peak_KiB: its peak (VmHWM); beyond_MiB: the peak less one list ($listKiB KiB).
NOTE
