#!/usr/bin/env bash
# `make run`: starts the local demo stack on 127.0.0.1 (the fake subscription service, a VLESS+TLS
# server and the core), prints a demo access key, runs the client and stops the stack when the client
# has closed. A build made for another API origin is no demo: the client just starts.
#
# The demo keeps to its own folder (<build>/demo): the client gets a home folder there, so its key
# files and the desktop proxy settings it changes (a GSettings key file store) never touch yours.
# KORVEL_DEMO_REAL_DESKTOP=1 runs the client in your own session instead (it then switches your
# desktop's proxy on while connected, and off again when it disconnects or quits).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-build}" && pwd)
conf="$build/korvel-demo.conf"
[ -f "$conf" ] || { echo "demo: $conf is missing; configure the build first" >&2; exit 2; }
# shellcheck disable=SC1090
. "$conf"
if [ "${KORVEL_DEMO:-OFF}" != ON ]; then
  exec "$here/run-client.sh" "$build"
fi

demo=$KORVEL_DEMO_DIR
fake_service="$build/bin/fake_service"
[ -x "$fake_service" ] || { echo "demo: $fake_service is missing; build the project first" >&2; exit 2; }
command -v v2ray >/dev/null || { echo "demo: v2ray is not installed (scripts/install-deps.sh)" >&2; exit 2; }

port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
for port in "$KORVEL_DEMO_API_PORT" "$KORVEL_DEMO_VLESS_PORT"; do
  if port_open "$port"; then
    echo "demo: port $port on 127.0.0.1 is taken; is another demo running?" >&2
    exit 2
  fi
done

mkdir -p "$demo/tls" "$demo/server" "$demo/home/Documents" "$demo/home/.config"
chmod 700 "$demo/home"

# One demo user per demo folder.
[ -s "$demo/user-id" ] || cat /proc/sys/kernel/random/uuid > "$demo/user-id"
user_id=$(cat "$demo/user-id")
demo_key="KORVEL-DEMO-$(printf '%s' "$user_id" | cut -c1-8 | tr 'a-f' 'A-F')"
link="vless://$user_id@ip_server:$KORVEL_DEMO_VLESS_PORT?type=tcp&security=tls&sni=127.0.0.1#demo@example.com"
cat > "$demo/servers.json" <<EOF
[{"url_address": "127.0.0.1", "location": "Локальный сервер"},
 {"url_address": "localhost", "location": "Локальный сервер (localhost)"}]
EOF

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

wait_for() { # seconds, then a command that must succeed
  local tries=$(( $1 * 10 )); shift
  while ! "$@"; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || return 1
    sleep 0.1
  done
}

# 1. The subscription service; it makes the demo CA and its certificate in tls/ on first use.
"$fake_service" --port "$KORVEL_DEMO_API_PORT" --tls-dir "$demo/tls" --demo-key "$demo_key" \
  --vless-link "$link" --servers "$demo/servers.json" --end-date "31.12.2030" \
  > "$demo/service.log" 2>&1 &
pids+=($!)
wait_for 30 port_open "$KORVEL_DEMO_API_PORT" || { echo "demo: the service did not start:" >&2; cat "$demo/service.log" >&2; exit 1; }

# 2. The VLESS server over TLS (Debian's v2ray), logging every connection it forwards.
cat > "$demo/server/server.json" <<EOF
{"log": {"loglevel": "warning", "access": "$demo/server/access.log"},
 "inbounds": [{"listen": "127.0.0.1", "port": $KORVEL_DEMO_VLESS_PORT, "protocol": "vless",
   "settings": {"clients": [{"id": "$user_id"}], "decryption": "none"},
   "streamSettings": {"network": "tcp", "security": "tls",
     "tlsSettings": {"certificates": [{"certificateFile": "$demo/tls/server.pem", "keyFile": "$demo/tls/server.key"}]}}}],
 "outbounds": [{"protocol": "freedom"}]}
EOF
v2ray -config "$demo/server/server.json" > "$demo/server/server.log" 2>&1 &
pids+=($!)
wait_for 20 port_open "$KORVEL_DEMO_VLESS_PORT" || { echo "demo: the VLESS server did not start:" >&2; cat "$demo/server/server.log" >&2; exit 1; }

# 3. The core: the build puts its launcher in <build>/core; without it, a plain adapter to v2ray.
if [ ! -x "$build/core/xray" ]; then
  mkdir -p "$build/core"
  cat > "$build/core/xray" <<'EOF'
#!/bin/sh
# Demo core: xray's command line ("run -c FILE -c FILE") in v2ray's words.
[ "$1" = run ] || { echo "unexpected arguments: $*" >&2; exit 64; }
shift
left=$#
while [ "$left" -gt 0 ]; do
  [ "$1" = -c ] && [ "$left" -ge 2 ] || { echo "unexpected arguments: $*" >&2; exit 64; }
  set -- "$@" -config "$2"; shift 2; left=$((left - 2))
done
exec v2ray "$@"
EOF
  chmod 755 "$build/core/xray"
fi

# The client's surroundings, also used by scripts/demo-fetch.sh.
if [ "${KORVEL_DEMO_REAL_DESKTOP:-0}" = 1 ]; then
  : > "$demo/env.sh"
else
  cat > "$demo/env.sh" <<EOF
export XAUTHORITY="${XAUTHORITY:-$HOME/.Xauthority}"
export HOME="$demo/home"
export XDG_CONFIG_HOME="$demo/home/.config"
export XDG_DATA_HOME="$demo/home/.local/share"
export XDG_CACHE_HOME="$demo/home/.cache"
export GSETTINGS_BACKEND=keyfile
unset XDG_CURRENT_DESKTOP
EOF
fi

cat <<EOF

  KORVEL VPN — local demo
  -----------------------
  Access key:   $demo_key
  Service:      https://127.0.0.1:$KORVEL_DEMO_API_PORT   (fake subscription service, demo CA)
  VLESS server: 127.0.0.1:$KORVEL_DEMO_VLESS_PORT (TLS)

  In the client: "У МЕНЯ ЕСТЬ КЛЮЧ", paste the key, "Продолжить", pick a server, press "Вкл".
  Then, in another terminal:   scripts/demo-fetch.sh [URL]
  (reads the proxy from the desktop settings, as a browser would, and loads the page through it).
  Close the client window to stop the demo.

EOF

status=0
(
  # shellcheck disable=SC1091
  . "$demo/env.sh"
  exec "$here/run-client.sh" "$build"
) || status=$?
exit "$status"
