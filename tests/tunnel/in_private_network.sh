#!/bin/sh
# Runs a test in a network namespace of its own where it can have one (as root): only a loopback
# of its own, so nothing the test or a program it starts sends can reach any other network.
# Elsewhere the test runs as it is and leaves out what needs that.
set -eu
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1; then
  exec unshare --net sh -c 'ip link set lo up || exit 1; KORVEL_PRIVATE_NETWORK=1 exec "$@"' sh "$@"
fi
exec "$@"
