# What the repair benchmarks share; sourced, not run. Expects $build (the
# build folder) and sets $mendle, a work folder to cd into (removed at exit,
# with every process whose pid is added to pids), $py, and the helpers below.
command -v rsync >/dev/null || { echo "rsync is not installed (bash bench/setup.sh)"; exit 1; }
# The terminal program where it was built (the same exchange without Qt's
# start-up or event loop), else the window program's headless commands;
# MENDLE_BENCH_PROGRAM=mendle picks the window program.
program="${MENDLE_BENCH_PROGRAM:-mendle-cli}"
[ -x "$build/app/$program" ] || program=mendle
mendle="$(realpath "$build/app/$program")"
work="$(mktemp -d "${MENDLE_BENCH_DIR:-/tmp}/mendle_bench.XXXXXX")"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work"
export XDG_RUNTIME_DIR="${XDG_RUNTIME_DIR:-$work}"
unset DISPLAY

# The interpreter itself: a version manager's shim would add its own start-up to every run.
py="$(python3 -c 'import sys; print(sys.executable)')"

now() { date +%s.%N; }
calc() { echo "$1" | bc -l; }
min() { calc "if ($1 < $2) $1 else $2"; }
max() { calc "if ($1 > $2) $1 else $2"; }
# Free loopback ports below 10 001 (mendle's range), distinct.
freePorts() {
  "$py" - "$1" <<'PY'
import random, socket, sys
want, got = int(sys.argv[1]), []
for _ in range(2000):
    if len(got) == want: break
    p = random.randrange(2000, 10001)
    if p in got: continue
    s = socket.socket()
    try: s.bind(("127.0.0.1", p)); got.append(p)
    except OSError: pass
    finally: s.close()
print(*got)
PY
}
# damageCopies(first, last, places, seed[, source]): flips places bytes of each
# of badFIRST.bin..badLAST.bin where Random(seed + I) says, the same places
# every time for a copy; with source, each is a fresh copy of it first.
damageCopies() {
  "$py" - "$@" <<'PY'
import random, shutil, sys
first, last, places, seed = (int(a) for a in sys.argv[1:5])
for i in range(first, last + 1):
    if len(sys.argv) > 5: shutil.copyfile(sys.argv[5], "bad%d.bin" % i)
    r = random.Random(seed + i)
    with open("bad%d.bin" % i, "r+b") as f:
        f.seek(0, 2); size = f.tell()
        for _ in range(places):
            p = r.randrange(size); f.seek(p); b = f.read(1)[0]; f.seek(p); f.write(bytes([b ^ 0xFF]))
PY
}
waitFor() {  # waitFor(file, text[, seconds]): up to 10 s unless told
  for _ in $(seq $(( ${3:-10} * 20 ))); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.05; done
  echo "timed out waiting for '$2' in $1"; exit 1
}
# startRsyncDaemon(port): serves module/ (read only) on 127.0.0.1 as rsync://127.0.0.1:port/m/.
startRsyncDaemon() {
  cat > rsyncd.conf <<CONF
use chroot = no
pid file = $work/rsyncd.pid
[m]
path = $work/module
read only = yes
CONF
  rsync --daemon --no-detach --config=rsyncd.conf --address=127.0.0.1 --port="$1" &
  pids+=($!)
}
