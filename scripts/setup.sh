#!/usr/bin/env bash
# Installs what building and starting mendle needs on Debian 12, and only what
# is missing: `setup.sh` for scripts/run.sh, `setup.sh --test` for
# scripts/test.sh (the tests' tools as well). Further arguments name more
# packages. A daemon it installs is neither started nor left enabled: the
# tests start their own on loopback.
set -euo pipefail

# Building and starting the three programs: the tool chain, the libraries'
# -dev packages and the fonts the window is laid out for.
run_packages=(
  g++ cmake ninja-build pkg-config
  qt6-base-dev libgl-dev fonts-dejavu-core fonts-liberation2
  libisal-dev libssl-dev libcurl4-openssl-dev
)
# The tests beside them (the ci preset builds no benchmark).
test_packages=(
  libgtest-dev libgmock-dev zlib1g-dev
  nginx openssl python3
  clang-format
  # The clang build: clang 16 captures structured bindings in lambdas, which
  # the tests' tables do; its runtime brings libFuzzer and the sanitizers.
  clang-16 libclang-rt-16-dev
  iproute2
  desktop-file-utils
  dbus-daemon
  dpkg-dev lintian man-db file
)
# Packages whose install would start and enable a service of theirs.
daemons=(nginx rsync)

script="$(cd "$(dirname "$0")" && pwd)/$(basename "$0")"
packages=("${run_packages[@]}")
if [ "${1:-}" = --test ]; then
  packages+=("${test_packages[@]}")
fi
for p in "$@"; do
  [ "$p" = --test ] || packages+=("$p")
done

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    echo "setup: installing ${missing[*]} (with sudo)" >&2
    exec sudo -- bash "$script" "$@"
  fi
  echo "setup: these Debian packages are missing: ${missing[*]}" >&2
  echo "setup: install them as root: bash $script $*" >&2
  exit 1
fi

echo "setup: installing ${missing[*]}" >&2
new_daemons=()
for d in "${daemons[@]}"; do
  installed "$d" || new_daemons+=("$d")
done

# While apt installs them, the daemons are not started (their postinst asks
# the policy); anything else is decided as without a policy: it starts
# under a running systemd or an init, and in a chroot nothing starts. A
# policy already there is the machine's own and stays in charge.
policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  trap 'rm -f "$policy"' EXIT
  {
    echo '#!/bin/sh'
    echo '# Written by mendle'"'"'s scripts/setup.sh for one apt-get run, and removed after it.'
    echo 'for arg in "$@"; do'
    echo '  case "$arg" in'
    for d in "${daemons[@]}"; do
      echo "    $d | $d.service) exit 101 ;;"
    done
    echo '  esac'
    echo 'done'
    echo '[ -d /run/systemd/system ] || [ -e /sbin/init ] || exit 101'
    echo 'exit 0'
  } > "$policy"
  chmod 755 "$policy"
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"

# Their postinst enabled them for the next boot: disabled again, and stopped
# where a policy of the machine's let them start.
for d in "${new_daemons[@]}"; do
  installed "$d" || continue
  if [ -d /run/systemd/system ]; then
    systemctl disable --now "$d.service"
  else
    # As the package's own scripts call it, which it asks for by name.
    DPKG_MAINTSCRIPT_PACKAGE="$d" deb-systemd-helper disable "$d.service"
    if [ -e "/etc/init.d/$d" ]; then
      update-rc.d "$d" disable
    fi
  fi
  echo "setup: $d is installed for the tests, not started and not enabled" >&2
done
