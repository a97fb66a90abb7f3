#!/usr/bin/env bash
# A repair between two network namespaces joined by a veth pair: two hosts'
# worth of mendle on one machine. Skips (status 77) where namespaces cannot be made.
set -u
mendle="$1"
skip() { echo "skipped: $*"; exit 77; }
[ "$(id -u)" -eq 0 ] || skip "network namespaces need root"
command -v ip >/dev/null || skip "ip (iproute2) is not installed"

tag="m$$"
nsA="${tag}a"; nsB="${tag}b"
work="$(mktemp -d)"
cleanup() {
  [ -n "${serverPid:-}" ] && kill "$serverPid" 2>/dev/null
  ip netns del "$nsA" 2>/dev/null
  ip netns del "$nsB" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

ip netns add "$nsA" 2>/dev/null || skip "cannot create a network namespace here"
ip netns add "$nsB" || skip "cannot create a second network namespace"
ip netns exec "$nsA" true 2>/dev/null || skip "cannot run a program inside a network namespace here"
ip link add "${tag}va" type veth peer name "${tag}vb" || skip "cannot create a veth pair"
ip link set "${tag}va" netns "$nsA" && ip link set "${tag}vb" netns "$nsB" || exit 1
ip -n "$nsA" addr add 10.231.0.1/24 dev "${tag}va" && ip -n "$nsA" link set "${tag}va" up && ip -n "$nsA" link set lo up
ip -n "$nsB" addr add 10.231.0.2/24 dev "${tag}vb" && ip -n "$nsB" link set "${tag}vb" up && ip -n "$nsB" link set lo up

head -c $((3 * 1024 * 1024 + 777)) /dev/urandom > "$work/good.bin"
cp "$work/good.bin" "$work/bad.bin"
for offset in 0 100000 2000000 $((3 * 1024 * 1024 + 776)); do
  old=$(od -An -tu1 -j "$offset" -N1 "$work/good.bin" | tr -d ' ')
  printf "\\x$(printf %02x $(( (old + 1) % 256 )))" | dd of="$work/bad.bin" bs=1 seek="$offset" conv=notrunc status=none
done
cmp -s "$work/good.bin" "$work/bad.bin" && { echo "damage did not take"; exit 1; }

cd "$work"
env -u DISPLAY ip netns exec "$nsA" "$mendle" --server good.bin --port 5198 > server.out 2>&1 &
serverPid=$!
for _ in $(seq 100); do grep -q ", port 5198$" server.out && break; sleep 0.1; done
grep -q ", port 5198$" server.out || { cat server.out; echo "server did not start"; exit 1; }
timeout 60 env -u DISPLAY ip netns exec "$nsB" "$mendle" --client bad.bin --address 10.231.0.1 --port 5198 > client.out 2>&1
clientStatus=$?
wait "$serverPid"; serverStatus=$?; serverPid=
cat client.out
[ "$clientStatus" -eq 0 ] && [ "$serverStatus" -eq 0 ] || { cat server.out; echo "statuses $clientStatus $serverStatus"; exit 1; }
cmp "$work/good.bin" "$work/bad.bin" || { echo "copy not repaired"; exit 1; }
grep -q "^repaired bad.bin: 4 of " client.out || { echo "expected exactly four blocks fetched"; exit 1; }
echo "repaired across namespaces"
