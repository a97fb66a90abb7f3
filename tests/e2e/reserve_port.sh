# Sourced by the e2e scripts. reservePort sets $port to a port in 2000..9999
# for a program under test to listen on. The programs take no port 0, so the
# script cannot own the listener; instead the port is reserved for the life
# of the script with the lock files the C++ tests take (FreePort in
# tests/support/test_files.h), so no two tests get the same port when ctest
# runs them side by side, and the probe leaves out a port something listens
# on. Ports below 10000 are never handed out for outgoing connections.
# A socket of either family with the port as its own, in any state (a
# listener on ::1 alone, or a connection that outlived the test that locked it).
portTaken() {
  local hex
  hex=$(printf ':%04X' "$1")
  awk -v port="$hex" 'FNR > 1 && substr($2, length($2) - 4) == port { taken = 1 } END { exit !taken }' \
    /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

reservePort() {
  local candidate fd
  for _ in $(seq 2000); do
    candidate=$((2000 + RANDOM % 8000))
    exec {fd}>>"${TMPDIR:-/tmp}/mendle_test_port_$candidate.lock" || continue
    if flock -n "$fd" && ! portTaken "$candidate" && ! (exec 3<>"/dev/tcp/127.0.0.1/$candidate") 2>/dev/null; then
      port=$candidate  # the lock stays held until the script ends
      return 0
    fi
    exec {fd}>&-
  done
  echo "no port could be reserved" >&2
  return 1
}
