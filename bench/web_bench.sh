#!/usr/bin/env bash
# Many clients repaired from one nginx: a 256 MiB good copy published at 16 KB
# blocks, N = 1, 16 and 64 clients at once, each copy damaged in 100 places
# (one flipped byte each), on loopback and through bench/delay_forwarder at a
# 20 ms round trip. Beside it the same N clients against one
# `mendle-cli --server --repeat`, against an rsync daemon (--inplace
# --no-whole-file), and N curl fetching the whole file from the same nginx,
# all through the same forwarder. Prints per row the seconds until the last
# client ended, the ratio to the --repeat server, the origin's bytes from
# nginx's access log against N x (list + 1.1 x the damaged blocks), and the
# requests each web client made for blocks (its longest chain of round trips
# beyond the list's fetch is at most that).
#
#   bash bench/web_bench.sh [build-dir]     (needs nginx, rsync, python3, bc)
#
# MENDLE_BENCH_MIB=16 and MENDLE_WEB_COUNTS="1 4" try it out on less; the
# copies take N x 256 MiB. Never a ctest test.
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
forwarder="$(realpath "$build/bench/delay_forwarder")"
source "$(dirname "$0")/bench_common.sh"
# nginx lives in /usr/sbin, which a normal user's PATH lacks.
PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"
command -v nginx >/dev/null || { echo "nginx is not installed (bash bench/setup.sh)"; exit 1; }

mib=${MENDLE_BENCH_MIB:-256}
read -r -a counts <<<"${MENDLE_WEB_COUNTS:-1 16 64}"
read -r -a rtts <<<"${MENDLE_WEB_RTTS:-0 20}"
most=0
for n in "${counts[@]}"; do [ "$n" -gt "$most" ] && most=$n; done

mkdir -p www module tmp
head -c $((mib * 1024 * 1024)) /dev/urandom > www/good.bin
ln www/good.bin module/good.bin
"$mendle" --publish www/good.bin --block-size 16 > publish.out
listBytes=$(stat -c %s www/good.bin.mendle)
for i in $(seq "$most"); do cp www/good.bin "bad$i.bin"; done

damageAll() {
  damageCopies 1 "$1" 100 1000
  sync
  for i in $(seq "$1"); do cat "bad$i.bin" > /dev/null; done
  cat www/good.bin > /dev/null
}
checkAll() {
  for i in $(seq "$1"); do cmp -s www/good.bin "bad$i.bin" || { echo "$2 did not repair bad$i.bin"; exit 1; }; done
}

read -r nginxPort tcpPort rsyncPort fwdPort <<<"$(freePorts 4)"
cat > nginx.conf <<CONF
daemon off;
$( [ "$(id -u)" -eq 0 ] && echo "user root root;" )
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 4096; }
http {
  log_format counts '\$status \$bytes_sent';
  access_log $work/access.log counts;
  sendfile on;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$nginxPort; root $work/www; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx.err" &
pids+=($!)
cat > rsyncd.conf <<CONF
use chroot = no
max connections = 1024
pid file = $work/rsyncd.pid
[m]
path = $work/module
read only = yes
CONF
rsync --daemon --no-detach --config=rsyncd.conf --address=127.0.0.1 --port="$rsyncPort" &
pids+=($!)
for port in "$nginxPort" "$rsyncPort"; do
  for _ in $(seq 100); do "$py" -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && break; sleep 0.05; done
done

# Through the forwarder, one per server, started for each round trip: the
# ports clients connect to are then webPort, tcpClientPort and rsyncClientPort.
read -r fwdWeb fwdTcp fwdRsync <<<"$(freePorts 3)"
fwdPids=()
startForwarders() {  # startForwarders(rtt)
  for pid in "${fwdPids[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done
  fwdPids=()
  webPort=$nginxPort; tcpClientPort=$tcpPort; rsyncClientPort=$rsyncPort
  [ "$1" -eq 0 ] && return
  local pair
  for pair in "$fwdWeb:$nginxPort" "$fwdTcp:$tcpPort" "$fwdRsync:$rsyncPort"; do
    "$forwarder" "${pair%%:*}" "${pair##*:}" "$1" 3600 > /dev/null 2>&1 &
    fwdPids+=($!)
    pids+=($!)
  done
  for port in "$fwdWeb" "$fwdRsync"; do
    for _ in $(seq 100); do "$py" -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && break; sleep 0.05; done
  done
  webPort=$fwdWeb; tcpClientPort=$fwdTcp; rsyncClientPort=$fwdRsync
}

runAll() {  # runAll(n, name, command with @i@ for the client's number): sets SECS
  local n=$1 name=$2 t0 t1 clients=()
  shift 2
  t0=$(now)
  for i in $(seq "$n"); do
    "${@//@i@/$i}" > "$name$i.out" 2>&1 &
    clients+=($!)
  done
  for i in $(seq "$n"); do
    wait "${clients[$((i - 1))]}" || { echo "$name client $i failed:"; tail -5 "$name$i.out"; exit 1; }
  done
  t1=$(now)
  SECS=$(calc "$t1 - $t0")
}

webRow() {  # webRow(n, rtt): W_SECS, W_ORIGIN (bytes), W_BUDGET, W_REQUESTS (most per client)
  local n=$1 port=$webPort
  damageAll "$n"
  : > access.log
  rm -f web*.out
  runAll "$n" web "$mendle" --client bad@i@.bin --from "http://127.0.0.1:$port/good.bin"
  checkAll "$n" "mendle --from"
  W_SECS=$SECS
  W_ORIGIN=$(awk '{s += $2} END {print s + 0}' access.log)
  local blocks
  blocks=$(cat web*.out | sed -n 's/.*blocks written (\([0-9]*\) bytes).*/\1/p' | awk '{s += $1} END {print s + 0}')
  W_BUDGET=$(calc "$n * $listBytes + 1.1 * $blocks")
  W_REQUESTS=$(cat web*.out | sed -n 's/.* in \([0-9]*\) requests.*/\1/p' | sort -n | tail -1)
  W_REQUESTS=$((W_REQUESTS - 1))
}
tcpRow() {
  local n=$1 port=$tcpClientPort serverPid
  # Every client comes from 127.0.0.1: each is let in at once, as each web client is by nginx.
  "$mendle" --server www/good.bin --port "$tcpPort" --repeat --max-clients "$n" --max-per-address "$n" > server.out 2> server.err &
  serverPid=$!
  pids+=("$serverPid")
  waitFor server.out " - checksums made block=16KB" 60
  damageAll "$n"
  runAll "$n" tcp "$mendle" --client bad@i@.bin --address 127.0.0.1 --port "$port" --block-size 16
  kill -TERM "$serverPid"; wait "$serverPid" || true
  checkAll "$n" "mendle --server --repeat"
  T_SECS=$SECS
}
curlRow() {  # the whole file from the same nginx, N at once: C_SECS
  local n=$1 port=$webPort
  runAll "$n" curl curl -s -o whole@i@.bin "http://127.0.0.1:$port/good.bin"
  for i in $(seq "$n"); do cmp -s www/good.bin "whole$i.bin" || { echo "curl did not fetch the whole file"; exit 1; }; done
  rm -f whole*.bin
  C_SECS=$SECS
}
rsyncRow() {
  local n=$1 port=$rsyncClientPort
  damageAll "$n"
  runAll "$n" rsync rsync --inplace --no-whole-file --ignore-times "rsync://127.0.0.1:$port/m/good.bin" bad@i@.bin
  checkAll "$n" rsync
  R_SECS=$SECS
}

printf '%4s %4s %8s %8s %8s %8s %6s %-4s %12s %12s %-4s %8s\n' \
  N rtt web_s repeat_s rsync_s curl_s w/r goal origin_B budget_B goal requests
misses=()
for rtt in "${rtts[@]}"; do
  startForwarders "$rtt"
  for n in "${counts[@]}"; do
    wBest=1000000; tBest=1000000; rBest=1000000; cBest=1000000
    for run in 1 2; do
      webRow "$n" "$rtt"; wBest=$(min "$wBest" "$W_SECS")
      tcpRow "$n" "$rtt"; tBest=$(min "$tBest" "$T_SECS")
      rsyncRow "$n" "$rtt"; rBest=$(min "$rBest" "$R_SECS")
      curlRow "$n"; cBest=$(min "$cBest" "$C_SECS")
    done
    ratio=$(calc "$wBest / $tBest")
    timeGoal=ok; [ "$(calc "$ratio <= 1.5")" = 1 ] || { timeGoal=MISS; misses+=("N=$n rtt=$rtt: ${ratio}x the --repeat server"); }
    bytesGoal=ok; [ "$(calc "$W_ORIGIN <= $W_BUDGET")" = 1 ] || { bytesGoal=MISS; misses+=("N=$n rtt=$rtt: origin $W_ORIGIN > $W_BUDGET"); }
    if [ "$rtt" -eq 20 ] && [ "$W_REQUESTS" -gt 4 ]; then misses+=("N=$n rtt=20: $W_REQUESTS block requests"); fi
    printf '%4d %4s %8.3f %8.3f %8.3f %8.3f %6.2f %-4s %12d %12.0f %-4s %8d\n' \
      "$n" "$rtt" "$wBest" "$tBest" "$rBest" "$cBest" "$ratio" "$timeGoal" "$W_ORIGIN" "$W_BUDGET" "$bytesGoal" "$W_REQUESTS"
  done
done
cat <<NOTE
$mib MiB good copy, list file $listBytes bytes, 16 KB blocks, each client's copy damaged in 100 places.
web_s, repeat_s, rsync_s, curl_s: first client's start to last client's end, best of two runs; mendle-cli
 --from against nginx, mendle-cli --client against one mendle-cli --server --repeat, rsync against its
 daemon, curl fetching the whole file from the same nginx.
rtt: 0 = loopback, 20 = ms through bench/delay_forwarder. w/r: web_s / repeat_s (goal <= 1.5).
origin_B: bytes nginx sent (its access log, the last run); budget_B: N x list + 1.1 x the blocks written.
requests: the most block requests a client made (the list's fetch not counted; goal at 20 ms: <= 4).
NOTE
if [ ${#misses[@]} -eq 0 ]; then echo "goals: all met"; else printf 'goal missed: %s\n' "${misses[@]}"; fi
