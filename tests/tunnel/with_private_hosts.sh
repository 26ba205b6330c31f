#!/bin/sh
# Runs a test with host names only it knows: as root, in a mount namespace of its own whose
# /etc/hosts and /etc/resolv.conf are the test's (no resolver beyond loopback is ever asked).
# Elsewhere the test runs as it is and leaves out the names it cannot have.
set -eu
if [ "$(id -u)" = 0 ] && command -v unshare >/dev/null 2>&1; then
  folder=$(mktemp -d)
  trap 'rm -rf "$folder"' EXIT
  cat > "$folder/hosts" <<HOSTS
127.0.0.1 localhost
::1 localhost
192.0.2.10 server.korvel.test
2001:db8::10 server.korvel.test
127.0.0.1 service.korvel.test
HOSTS
  echo "nameserver 127.0.0.1" > "$folder/resolv.conf"
  unshare --mount --propagation private sh -c '
    mount --bind "$1/hosts" /etc/hosts && mount --bind "$1/resolv.conf" /etc/resolv.conf || exit 1
    shift; KORVEL_PRIVATE_HOSTS=1 exec "$@"' sh "$folder" "$@"
else
  exec "$@"
fi
