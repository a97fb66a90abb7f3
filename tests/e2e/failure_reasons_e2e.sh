#!/usr/bin/env bash
# Each failure says why on standard error, and keeps the form's status text
# under -v (without it, standard output has none of the form's lines), for
# every program given (mendle's terminal mode, mendle-cli). As root the
# run gets a mount namespace of its own, where a read-only mount and a full
# file system are real; otherwise a read-only file mode and a file-size limit
# stand in for them.
# usage: failure_reasons_e2e.sh PROGRAM...
set -u
# shellcheck source=reserve_port.sh
. "$(dirname "$0")/reserve_port.sh"
if [ "$(id -u)" -eq 0 ] && [ -z "${MENDLE_REASONS_NS:-}" ] && unshare -m true 2>/dev/null; then
  MENDLE_REASONS_NS=1 exec unshare -m --propagation private bash "$0" "$@"
fi

work="$(mktemp -d)"
serverPid=
cleanup() {
  [ -n "$serverPid" ] && kill "$serverPid" 2>/dev/null && wait "$serverPid" 2>/dev/null
  [ -n "${MENDLE_REASONS_NS:-}" ] && { umount "$work/ro" "$work/full" 2>/dev/null; }
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
failures=0


# A server of client after client: each case runs twice, with -v and without.
startServer() {  # PROGRAM FILE PORT
  env -u DISPLAY "$1" --server "$2" --port "$3" --repeat > server.out 2>&1 &
  serverPid=$!
  for _ in $(seq 300); do grep -q " listening on \*:$3\$" server.out && return 0; sleep 0.1; done
  cat server.out; echo "the server did not start"; return 1
}

stopServer() {
  [ -n "$serverPid" ] && kill "$serverPid" 2>/dev/null && wait "$serverPid" 2>/dev/null
  serverPid=
}

# check NAME STATUS STATUS_LINE REASON_LINE -- COMMAND...: the command ends
# with STATUS and shows REASON_LINE on standard error; with -v it shows
# STATUS_LINE on standard output, without it no "Status:" line.
check() {
  local name="$1" status="$2" statusLine="$3" reason="$4" verbose got ok
  shift 5
  for verbose in -v ""; do
    timeout 60 env -u DISPLAY "$@" $verbose > case.out 2> case.err
    got=$?
    ok=1
    [ "$got" -eq "$status" ] && grep -qxF -- "$reason" case.err || ok=
    if [ -n "$verbose" ]; then
      grep -qxF -- "$statusLine" case.out || ok=
    else
      ! grep -q "Status:" case.out || ok=
    fi
    if [ -z "$ok" ]; then
      echo "FAIL $name $verbose: status $got (expected $status)"
      echo "--- stdout"; cat case.out; echo "--- stderr"; cat case.err
      echo "--- expected: $statusLine / $reason"
      failures=$((failures + 1))
    else
      echo "ok   $name $verbose"
    fi
  done
}

head -c 300000 /dev/urandom > good.bin
cp good.bin copy.bin
mkdir folder
mkfifo fifo
truncate -s 1G sparse1g.bin
if [ -n "${MENDLE_REASONS_NS:-}" ]; then
  mkdir ro full
  mount -t tmpfs -o size=1m tmpfs ro && cp good.bin ro/copy.bin && mount -o remount,ro ro || exit 1
  readOnly=ro/copy.bin; readOnlyReason="ro/copy.bin: Read-only file system"
  # A sparse copy on a file system with no room left: its first block write finds none.
  mount -t tmpfs -o size=256k tmpfs full || exit 1
  truncate -s 300000 full/copy.bin
  head -c 1m /dev/zero > full/filler 2>/dev/null
  fullCopy=full/copy.bin; fullReason="write full/copy.bin at 0: No space left on device"; limit=unlimited
elif [ "$(id -u)" -ne 0 ]; then
  cp good.bin readonly.bin && chmod 444 readonly.bin
  readOnly=readonly.bin; readOnlyReason="readonly.bin: Permission denied"
else
  # Root writes a file whatever its mode, and there is no namespace for a read-only mount.
  readOnly=
fi
if [ -z "${MENDLE_REASONS_NS:-}" ]; then
  # Past the limit every write fails: the first damaged block is at 16 KB.
  truncate -s 300000 sparse.bin
  fullCopy=sparse.bin; fullReason="write sparse.bin at 16384: File too large"; limit=16
fi

for program in "$@"; do
  name="$(basename "$program")"
  echo "== $name"
  reservePort || exit 1
  startServer "$program" good.bin "$port" || exit 1
  # Every address of both families, as one IPv6 socket (IPv4 alone where the machine has no IPv6).
  everywhere="[::]"; [ -e /proc/net/if_inet6 ] || everywhere="0.0.0.0"
  check "$name busy port" 4 "Connection Status: Cannot Start Server. Invalid Socket..." \
    "$name: bind $everywhere:$port: Address already in use" -- "$program" --server good.bin --port "$port"
  if [ "$limit" = unlimited ]; then
    check "$name full file system" 1 "Connection Status: Stopped. The repaired file could not be written" \
      "$name: $fullReason" -- "$program" --client "$fullCopy" --address 127.0.0.1 --port "$port"
  else
    check "$name file-size limit" 1 "Connection Status: Stopped. The repaired file could not be written" \
      "$name: $fullReason" -- bash -c 'ulimit -f "$1"; shift; exec "$@"' limit "$limit" \
      "$program" --client "$fullCopy" --address 127.0.0.1 --port "$port"
  fi
  stopServer
  reservePort || exit 1
  check "$name nobody listening" 4 "Connection Status: Cannot Connect. Invalid Socket..." \
    "$name: connect 127.0.0.1:$port: Connection refused" -- "$program" --client copy.bin --address 127.0.0.1 --port "$port"
  # The resolver's own words differ with its set-up; the name is what matters.
  timeout 60 env -u DISPLAY "$program" --client copy.bin --address nohost.invalid --port "$port" -v > case.out 2> case.err
  if [ $? -eq 4 ] && grep -qxF "Connection Status: Cannot Connect. Invalid Socket..." case.out &&
     grep -q "^$name: look up nohost.invalid: ." case.err; then
    echo "ok   $name unknown host"
  else
    echo "FAIL $name unknown host"; cat case.out case.err; failures=$((failures + 1))
  fi
  check "$name missing file" 3 "File Status: Cannot Open File" \
    "$name: missing.bin: No such file or directory" -- "$program" --server missing.bin --port "$port"
  check "$name a folder" 3 "File Status: Cannot Open File" "$name: folder: Is a directory" -- "$program" --crc folder
  # Refused at once, never waited on (check's time-out would end a wait).
  for command in "--check-stats fifo" "--crc fifo" "--server fifo --repeat --port $port" "--client fifo --port $port"; do
    # shellcheck disable=SC2086 # the command is words
    check "$name $command" 3 "File Status: Cannot Open File" "$name: fifo: not a regular file" -- "$program" $command
  done
  # 64 threads' stacks do not fit in 400 MB of address space: the pass fails with its reason, never aborts.
  # A sanitizer's runtime is linked in (clang) or beside (GCC): its entry is named either way.
  if grep -qa -e __asan_init -e __tsan_init "$program"; then
    echo "skip $name pass without threads: the sanitizers need more address space than the limit leaves"
  else
    check "$name pass without threads" 1 "CRC-32 Calc / Transfer Status: CRC-32 Failed" \
      "$name: start a checksum thread: Resource temporarily unavailable" -- \
      bash -c 'ulimit -v 400000; exec "$@"' limit "$program" --crc sparse1g.bin --threads 64
  fi
  if [ -n "$readOnly" ]; then
    check "$name read-only copy" 3 "File Status: Cannot Open File" "$name: $readOnlyReason" -- \
      "$program" --client "$readOnly" --address 127.0.0.1 --port "$port"
  else
    echo "skip $name read-only copy: root without a mount namespace of its own"
  fi
done
[ "$failures" -eq 0 ] || { echo "$failures case(s) failed"; exit 1; }
