#!/usr/bin/env bash
# Loads a page the way an application that follows the desktop's proxy settings does: reads the
# proxy from GSettings (in the demo's own settings store unless the demo runs on the real desktop)
# and fetches the page through it. Without a URL it asks the demo service for its server list, and
# shows what the demo's VLESS server saw of the request.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${BUILD:-$here/../build}" && pwd)
# shellcheck disable=SC1090
. "$build/korvel-demo.conf"
demo=$KORVEL_DEMO_DIR
# shellcheck disable=SC1091
[ -f "$demo/env.sh" ] && . "$demo/env.sh"

url=${1:-https://127.0.0.1:$KORVEL_DEMO_API_PORT/api/v1/servers/list?email=demo@example.com}
unquote() { sed -e "s/^'//" -e "s/'$//"; }
mode=$(gsettings get org.gnome.system.proxy mode | unquote)
if [ "$mode" != manual ]; then
  echo "The desktop proxy is off (mode '$mode'): switch the tunnel on in the client first." >&2
  exit 1
fi
host=$(gsettings get org.gnome.system.proxy.socks host | unquote)
port=$(gsettings get org.gnome.system.proxy.socks port)
echo "Desktop proxy: SOCKS $host:$port"

lines_before=0
[ -f "$demo/server/access.log" ] && lines_before=$(wc -l < "$demo/server/access.log")
trust=()
case $url in https://127.0.0.1:"$KORVEL_DEMO_API_PORT"/*) trust=(--cacert "$demo/tls/ca.pem") ;; esac
curl --silent --show-error --fail --max-time 20 "${trust[@]}" --socks5-hostname "$host:$port" "$url"
echo
if [ -f "$demo/server/access.log" ]; then
  echo "The demo VLESS server forwarded:"
  tail -n +"$((lines_before + 1))" "$demo/server/access.log"
fi
