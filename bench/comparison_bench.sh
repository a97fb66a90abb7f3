#!/usr/bin/env bash
# What finding the damage costs: one table of the bytes beside the blocks,
# the web requests, the round trips and the seconds of a repair, for a dense
# 1 GiB copy and a sparse 64 GiB one at 16 KB blocks, with 0, 1, 66 and 655
# scattered damaged blocks, one run of 64 and every block (one flipped byte
# in each), over TCP on loopback and through bench/delay_forwarder at 2, 20
# and 100 ms round trips, and from nginx on loopback and at 20 and 100 ms.
# Over TCP mendle-cli with each --protocol it offers (only today's exchange
# of lists where it has no --protocol) beside rsync (--inplace
# --no-whole-file through its daemon and the same forwarder); from nginx
# mendle-cli --from with the list file --publish wrote. Then what a --repeat
# server reads before its first identical client is done.
#
#   bash bench/comparison_bench.sh [build-dir]   (bash bench/setup.sh: nginx, rsync, python3, bc)
#
# Bytes: over TCP the forwarder's payload each way (a forwarder of no delay on
# loopback), less the damaged blocks' own bytes on the way down; from nginx
# its access log ($request_length up, $bytes_sent down), less the same. The
# good side runs as a user would run it: the mendle server keeps its list in
# its cache (a folder of the run's own; one identical repair fills it before
# the table), nginx serves the published list, rsync's daemon reads the file
# every time. Round trips (100 ms rows): the row's seconds less the same
# repair's on loopback, over the round trip. The forwarder delays what a
# connection carries, not its connect, which a real link adds to them.
#
# MENDLE_BENCH_MIB (1024) sizes the dense copy, MENDLE_CMP_SPARSE_GIB (64, 0
# for none) the sparse one; MENDLE_CMP_DAMAGE ("0 1 66 655 run64 all") and
# MENDLE_CMP_RTTS ("0 2 20 100") choose rows; MENDLE_CMP_SPARSE_RSYNC
# ("0 66") the damages rsync repairs at the sparse size (about a minute each,
# on loopback only); MENDLE_BENCH_BEFORE, an older mendle-cli, adds its rows
# from nginx (protocol "before", with the list it publishes); MENDLE_BENCH_RUNS (3) the runs of a row, of which the
# best counts (the bytes are the last run's; one run at the sparse size). Disk: twice the dense size and a few MiB. About 25
# minutes with every row. Never a ctest test.
set -euo pipefail
source "$(dirname "$0")/bench_build.sh"
for tool in app/mendle-cli bench/delay_forwarder; do
  [ -x "$build/$tool" ] || { echo "$build/$tool is not built (cmake --preset bench && cmake --build --preset bench)"; exit 1; }
done
forwarder="$(realpath "$build/bench/delay_forwarder")"
source "$(dirname "$0")/bench_common.sh"
# nginx lives in /usr/sbin, which a normal user's PATH lacks.
PATH="$PATH:/usr/local/sbin:/usr/sbin:/sbin"
command -v nginx >/dev/null || { echo "nginx is not installed (bash bench/setup.sh)"; exit 1; }

denseMib=${MENDLE_BENCH_MIB:-1024}
sparseGib=${MENDLE_CMP_SPARSE_GIB:-64}
read -r -a damages <<<"${MENDLE_CMP_DAMAGE:-0 1 66 655 run64 all}"
read -r -a rtts <<<"${MENDLE_CMP_RTTS:-0 2 20 100}"
read -r -a sparseRsync <<<"${MENDLE_CMP_SPARSE_RSYNC:-0 66}"
runs=${MENDLE_BENCH_RUNS:-3}
before="${MENDLE_BENCH_BEFORE:-}"
[ -z "$before" ] || before="$(realpath "$before")"
kb=16
blockBytes=$((kb * 1024))
# The server's lists stay in the run's folder, removed with it.
export XDG_CACHE_HOME="$work/cache"

# Every --protocol the client offers, else today's one exchange.
protocols=(flat)
protocolOption() { :; }
if "$mendle" --help 2>&1 | grep -q -- '--protocol'; then
  protocols=(flat summary)
  protocolOption() { echo "--protocol $1"; }
fi

mkdir -p www module tmp
head -c $((denseMib * 1024 * 1024)) /dev/urandom > www/dense.bin
sizes=(dense)
if [ "$sparseGib" -gt 0 ]; then
  truncate -s "${sparseGib}G" www/sparse.bin
  sizes+=(sparse)
fi
declare -A label=([dense]="${denseMib}M" [sparse]="${sparseGib}G")
[ "$denseMib" -eq 1024 ] && label[dense]=1G
for size in "${sizes[@]}"; do
  ln "www/$size.bin" "module/$size.bin"
  "$mendle" --publish "www/$size.bin" --block-size "$kb" > publish.out
  [ -z "$before" ] || "$before" --publish "www/$size.bin" --block-size "$kb" --output "www/$size.before.mendle" > publish.out
done
# listOption(protocol, port, size): the older client reads the list it wrote itself.
listOption() { [ "$1" != before ] || echo "--list http://127.0.0.1:$2/$3.before.mendle"; }

read -r rsyncPort serverPort nginxPort <<<"$(freePorts 3)"
[ -n "$nginxPort" ] || { echo "no free ports"; exit 1; }
startRsyncDaemon "$rsyncPort"
cat > nginx.conf <<CONF
daemon off;
$( [ "$(id -u)" -eq 0 ] && echo "user root root;" )
worker_processes 4;
pid $work/nginx.pid;
error_log $work/nginx.err;
events { worker_connections 1024; }
http {
  log_format counts '\$status \$bytes_sent \$request_length';
  access_log $work/access.log counts;
  sendfile on;
  client_body_temp_path $work/tmp; proxy_temp_path $work/tmp; fastcgi_temp_path $work/tmp;
  uwsgi_temp_path $work/tmp; scgi_temp_path $work/tmp;
  server { listen 127.0.0.1:$nginxPort; root $work/www; }
}
CONF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/nginx.err" &
pids+=($!)
for port in "$rsyncPort" "$nginxPort"; do
  for _ in $(seq 100); do "$py" -c "import socket; socket.create_connection(('127.0.0.1', $port)).close()" 2>/dev/null && break; sleep 0.05; done
done

# One forwarder per target and round trip (0: counting only), each on a port
# of its own: fwPort[m20] for the mendle server at 20 ms, r for rsync, w for nginx.
# mendle's ports stop at 10 000, so the forwarders' come from freePorts too.
declare -A fwPort
read -r -a listenPorts <<<"$(freePorts $((3 * ${#rtts[@]})))"
for rtt in "${rtts[@]}"; do
  for target in m r w; do
    case $target in m) port=$serverPort ;; r) port=$rsyncPort ;; w) port=$nginxPort ;; esac
    fwPort[$target$rtt]=${listenPorts[0]}
    listenPorts=("${listenPorts[@]:1}")
    "$forwarder" "${fwPort[$target$rtt]}" "$port" "$rtt" 7200 > "fw_$target$rtt.out" &
    pids+=($!)
    waitFor "fw_$target$rtt.out" '^port'
  done
done

# damage(size, kind): flips one byte in each damaged block of bad.bin, which
# holds the good copy, and syncs it (mendle syncs what it repairs, which must
# not write the damage's pages); the blocks are the same for every row of a
# kind. Writes their indices to damaged.txt and sets DAMAGED, their count.
damage() {
  DAMAGED=$("$py" - "$1" "$2" "$blockBytes" <<'PY'
import os, random, sys
size, kind, block = sys.argv[1], sys.argv[2], int(sys.argv[3])
fd = os.open("bad.bin", os.O_RDWR)
count = os.fstat(fd).st_size // block
r = random.Random(kind)
if kind == "all":
    blocks = range(count)
elif kind.startswith("run"):
    length = int(kind[3:])
    start = r.randrange(count - length)
    blocks = range(start, start + length)
else:
    blocks = sorted(r.sample(range(count), int(kind)))
with open("damaged.txt", "w") as out:
    for i in blocks:
        p = i * block + r.randrange(block)
        os.pwrite(fd, bytes([os.pread(fd, 1, p)[0] ^ 0xFF]), p)
        out.write("%d\n" % i)
os.fsync(fd)
os.close(fd)
print(len(blocks))
PY
)
}
# repaired(size): bad.bin is the good copy again. The sparse copy is too
# large to compare whole at every row: its damaged blocks are read back
# (what is not damaged was never written).
repaired() {
  if [ "$1" = dense ]; then cmp -s www/dense.bin bad.bin; return; fi
  "$py" - "$blockBytes" <<'PY'
import os, sys
block = int(sys.argv[1])
fd = os.open("bad.bin", os.O_RDONLY)
ok = all(os.pread(fd, block, int(i) * block).count(0) == block for i in open("damaged.txt"))
sys.exit(0 if ok and os.fstat(fd).st_size == os.stat("www/sparse.bin").st_size else 1)
PY
}
freshCopy() {  # freshCopy(size): bad.bin, a copy of the good one, cached
  rm -f bad.bin
  if [ "$1" = dense ]; then cp www/dense.bin bad.bin; sync bad.bin; cat bad.bin www/dense.bin > /dev/null
  else truncate -s "$(stat -c %s www/sparse.bin)" bad.bin; fi
}
# forwarded(fw, before): once every connection it accepted is done, UP and
# DOWN summed over the connections after the first before of them.
forwarded() {
  for _ in $(seq 200); do
    [ "$(grep -c '^open' "$1")" = "$(grep -c '^done' "$1")" ] && break
    sleep 0.05
  done
  read -r UP DOWN <<<"$(grep '^done' "$1" | tail -n +$(($2 + 1)) | awk '{u += $2; d += $3} END {print u + 0, d + 0}')"
}
doneCount() { grep -c '^done' "$1" || true; }

# repair(size, path, rtt, protocol): one repair of the damaged bad.bin; sets
# SECS, UP and DOWN (all bytes each way), REQUESTS (web) and FETCHED (the
# bytes of block data: blocks x their size, rsync's literal data).
repair() {
  local size=$1 path=$2 rtt=$3 proto=$4 fw n t0 t1 serverPid
  REQUESTS=-
  FETCHED=$((DAMAGED * blockBytes))
  case $path/$proto in
    tcp/rsync)
      fw=fw_r$rtt.out; n=$(doneCount "$fw")
      t0=$(now)
      rsync --inplace --no-whole-file --ignore-times --block-size="$blockBytes" --stats \
        "rsync://127.0.0.1:${fwPort[r$rtt]}/m/$size.bin" bad.bin > client.out 2>&1 || { cat client.out; echo "rsync failed"; exit 1; }
      t1=$(now)
      FETCHED=$(sed -n 's/^Literal data: \([0-9,]*\) bytes/\1/p' client.out | tr -d ,)
      forwarded "$fw" "$n" ;;
    tcp/*)
      fw=fw_m$rtt.out; n=$(doneCount "$fw")
      : > server.out
      "$mendle" --server "www/$size.bin" --port "$serverPort" > server.out 2>&1 &
      serverPid=$!
      for _ in $(seq 1200); do
        grep -q '^serving ' server.out && break
        kill -0 "$serverPid" 2>/dev/null || break
        sleep 0.05
      done
      grep -q '^serving ' server.out || { cat server.out; echo "mendle-cli --server did not start"; exit 1; }
      t0=$(now)
      # shellcheck disable=SC2046
      "$mendle" --client bad.bin --address 127.0.0.1 --port "${fwPort[m$rtt]}" --block-size "$kb" \
        $(protocolOption "$proto") > client.out 2>&1 || { cat client.out; echo "mendle-cli ($proto) failed"; exit 1; }
      t1=$(now)
      wait "$serverPid" || { cat server.out; echo "mendle-cli --server failed"; exit 1; }
      forwarded "$fw" "$n" ;;
    web/*)
      local port=$nginxPort lines=-1
      [ "$rtt" = 0 ] || port=${fwPort[w$rtt]}
      : > access.log
      t0=$(now)
      local program=$mendle
      [ "$proto" = before ] && program=$before
      # shellcheck disable=SC2046
      "$program" --client bad.bin --from "http://127.0.0.1:$port/$size.bin" $(listOption "$proto" "$port" "$size") > client.out 2>&1 || { cat client.out; echo "$program --from failed"; exit 1; }
      t1=$(now)
      # nginx logs a request once its response is sent, which the client may read first.
      for _ in $(seq 40); do [ "$(wc -l < access.log)" = "$lines" ] && break; lines=$(wc -l < access.log); sleep 0.05; done
      REQUESTS=$lines
      read -r UP DOWN <<<"$(awk '{u += $3; d += $2} END {print u + 0, d + 0}' access.log)" ;;
  esac
  repaired "$size" || { cat client.out; echo "$proto over $path at $rtt ms did not repair the $size copy ($DAMAGED blocks)"; exit 1; }
  SECS=$(calc "$t1 - $t0")
}

# The server's lists in its cache before the first row, as a second run finds
# them: one identical repair of each exchange.
for size in "${sizes[@]}"; do
  freshCopy "$size"
  DAMAGED=0; : > damaged.txt
  for proto in "${protocols[@]}"; do repair "$size" tcp "${rtts[0]}" "$proto"; done
done

declare -A secs up down requests
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) cores)"
fmt='%-5s %-6s %6s %-4s %4s %-8s %10s %12s %8s %7s %8s\n'
# shellcheck disable=SC2059
printf "$fmt" size damage blocks path rtt protocol up_B down_B requests rtrips seconds
for size in "${sizes[@]}"; do
  freshCopy "$size"
  for kind in "${damages[@]}"; do
    [ "$size" = sparse ] && [ "$kind" = all ] && continue  # every block written is no longer sparse
    for path in tcp web; do
      for rtt in "${rtts[@]}"; do
        # A run of 100 ms rows exists for its round trips: every block there is a window's bandwidth, not them.
        [ "$rtt" = 100 ] && [ "$kind" = all ] && continue
        [ "$path" = web ] && [ "$rtt" = 2 ] && continue
        [ "$size" = sparse ] && [ "$rtt" != 0 ] && [ "$rtt" != 20 ] && continue
        [ "$size" = sparse ] && [ "$path" = web ] && [ "$rtt" != 0 ] && continue
        protos=(list)
        [ -n "$before" ] && protos+=(before)
        if [ "$path" = tcp ]; then
          protos=("${protocols[@]}")
          if [ "$size" = dense ] || { [ "$rtt" = 0 ] && [[ " ${sparseRsync[*]} " == *" $kind "* ]]; }; then protos+=(rsync); fi
        fi
        for proto in "${protos[@]}"; do
          key="$size|$kind|$path|$rtt|$proto"
          secs[$key]=1000000
          # The sparse copy's rows are its passes' seconds more than their waits: one run each.
          tries=$runs; [ "$size" = sparse ] && tries=1
          for _ in $(seq "$tries"); do
            damage "$size" "$kind"
            repair "$size" "$path" "$rtt" "$proto"
            secs[$key]=$(min "${secs[$key]}" "$SECS")
          done
          SECS=${secs[$key]}
          up[$key]=$UP
          down[$key]=$((DOWN - FETCHED))
          requests[$key]=$REQUESTS
          trips=-
          if [ "$rtt" = 100 ] && [ -n "${secs[$size|$kind|$path|0|$proto]:-}" ]; then
            trips=$(printf %.1f "$(calc "($SECS - ${secs[$size|$kind|$path|0|$proto]}) * 1000 / $rtt")")
          fi
          rt=$rtt; [ "$rtt" = 0 ] && rt=lo
          # shellcheck disable=SC2059
          printf "$fmt" "${label[$size]}" "$kind" "$DAMAGED" "$path" "$rt" "$proto" "$UP" "${down[$key]}" \
            "$REQUESTS" "$trips" "$(printf %.3f "$SECS")"
        done
      done
    done
  done
done
cat <<'NOTE'
damage: scattered blocks (one flipped byte each), run64 one run of 64 blocks, all every block; the same
 blocks for every row of a kind. blocks: how many. rtt: lo = loopback, else ms through bench/delay_forwarder.
protocol: flat = today's exchange of lists (the CRC-32 list to the client), summary = the summary exchange,
 rsync = rsync through its daemon, list = mendle-cli --from with the published list file, before = the
 same with MENDLE_BENCH_BEFORE's mendle-cli and the list it published.
up_B, down_B: bytes client to server and back beside the blocks' own (rsync: beside its literal data).
requests: nginx's requests for the repair. rtrips (100 ms): (seconds - the loopback row's) / round trip,
 fewer than there were where the client's own work overlaps its waits; the connect not among them.
seconds: the client's start to its exit, the best of the runs (one run at the sparse size).
NOTE

# What a --repeat server of the unchanged, published dense copy reads (the
# bytes its reads returned, /proc's rchar) before its first identical client
# is done, with an empty cache of its own.
export XDG_CACHE_HOME="$work/cache_repeat"
freshCopy dense
: > repeat.out
"$mendle" --server www/dense.bin --port "$serverPort" --repeat > repeat.out 2>&1 &
repeatPid=$!
pids+=("$repeatPid")
waitFor repeat.out " - listening on " 60
"$mendle" --client bad.bin --address 127.0.0.1 --port "$serverPort" --block-size "$kb" > client.out 2>&1
read_bytes=$(awk '$1 == "rchar:" {print $2}' "/proc/$repeatPid/io")
kill -TERM "$repeatPid"; wait "$repeatPid" || true
echo
echo "--repeat server of the published ${label[dense]} copy, empty cache: $read_bytes bytes read before its first identical client was done"
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

# The goals, for the dense copy's rows that ran.
goals=()
check() {  # check(what, figure, bound)
  local verdict=ok
  [ "$(calc "$2 <= $3")" = 1 ] || verdict=MISS
  goals+=("$(printf '%-4s %s: %s (at most %s)' "$verdict" "$1" "$2" "$3")")
}
d="dense"
if [ -n "${up[$d|0|tcp|0|summary]:-}" ]; then
  check "identical copy, summary over TCP, bytes both ways" "$((up[$d|0|tcp|0|summary] + down[$d|0|tcp|0|summary]))" 4096
fi
if [ -n "${up[$d|0|web|0|list]:-}" ]; then
  check "identical copy, bytes from nginx" "${down[$d|0|web|0|list]}" 4096
  check "identical copy, requests to nginx" "${requests[$d|0|web|0|list]}" 3
fi
if [ -n "${up[$d|66|tcp|0|summary]:-}" ]; then
  check "66 blocks, summary over TCP, bytes both ways beside the blocks" "$((up[$d|66|tcp|0|summary] + down[$d|66|tcp|0|summary]))" 16384
fi
if [ -n "${up[$d|66|web|0|list]:-}" ]; then
  check "66 blocks, bytes from nginx beside the blocks" "${down[$d|66|web|0|list]}" 32768
fi
if [ -n "${up[$d|all|tcp|0|summary]:-}" ] && [ -n "${up[$d|all|tcp|0|flat]:-}" ]; then
  check "every block, summary's bytes beside the blocks over the flat exchange's" \
    "$(printf %.3f "$(calc "(${up[$d|all|tcp|0|summary]} + ${down[$d|all|tcp|0|summary]}) / (${up[$d|all|tcp|0|flat]} + ${down[$d|all|tcp|0|flat]})")")" 1.05
fi
if [ -n "${up[$d|all|web|0|before]:-}" ]; then
  check "every block, bytes from and to nginx beside the blocks over the older client's" \
    "$(printf %.3f "$(calc "(${up[$d|all|web|0|list]} + ${down[$d|all|web|0|list]}) / (${up[$d|all|web|0|before]} + ${down[$d|all|web|0|before]})")")" 1.05
fi
for kind in "${damages[@]}"; do
  [ -n "${secs[$d|$kind|tcp|100|summary]:-}" ] && [ -n "${secs[$d|$kind|tcp|0|summary]:-}" ] || continue
  check "$kind blocks, summary at 100 ms, round trips beyond the loopback repair and the connect" \
    "$(printf %.1f "$(calc "(${secs[$d|$kind|tcp|100|summary]} - ${secs[$d|$kind|tcp|0|summary]}) * 10 + 1")")" 3
done
check "--repeat server, bytes read before its first identical client was done" "$read_bytes" $((64 << 20))
[ -n "${up[$d|0|tcp|0|summary]:-}" ] || goals+=("(no summary rows: this mendle-cli offers no --protocol)")
printf '%s\n' "${goals[@]}"
