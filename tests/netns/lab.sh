#!/bin/bash
# A test network of namespaces for the whole-system mode, documentation ranges only:
#
#   client (PREFIXc) 192.0.2.2, 2001:db8:c::2   resolver: the router's logging one
#      |
#   router (PREFIXr) 192.0.2.1 (and a second router address 192.0.2.254) / 198.51.100.1 /
#                    203.0.113.1; drops client -> site, counting
#                    new connections and datagrams (UDP also apart)
#      |                          |
#   vpn server (PREFIXv)          site (PREFIXs) 203.0.113.2, 2001:db8:5::2
#   198.51.100.2, 2001:db8:a::2   HTTP :80, bulk :8081, DNS for site.korvel.test
#   v2ray VLESS+TLS :443, access log  UDP and TCP echo :7000-7019 and :443
#                                 and a second site, a local one: 203.0.113.3, 2001:db8:5::3, HTTP
#                                 :80, named shop.korvel.ru by the network's resolver (the tunnel's
#                                 resolver names the first site's address, as a far CDN would); the
#                                 router lets the client reach it directly, counting
#
#   lab.sh up PREFIX FOLDER   builds it; FOLDER gets lab.env (addresses, the VLESS user id), logs
#   lab.sh down PREFIX        kills what runs in the namespaces and removes them
#   lab.sh sweep              removes the networks of runs whose process (the number in PREFIX) is gone
#
# PREFIX is "kvl" followed by the owning process id. Everything is bounded; a failed `up` tears
# down what it built.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
namespaces() { printf '%s\n' "$1c" "$1r" "$1v" "$1s"; }

down() {
  local prefix=$1 ns pid
  for ns in $(namespaces "$prefix"); do
    if ip netns list | grep -qx "$ns\( (id: [0-9]*)\)\?"; then
      for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -9 "$pid" 2>/dev/null || true; done
    fi
  done
  for ns in $(namespaces "$prefix"); do
    if ip netns list | grep -q "^$ns\b"; then
      for _ in 1 2 3 4 5 6 7 8 9 10; do
        [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
        sleep 0.1
      done
      ip netns delete "$ns" 2>/dev/null || true
    fi
    rm -rf "/etc/netns/$ns"
  done
}

sweep() {
  local ns prefix pid
  for ns in $(ip netns list | awk '{print $1}' | grep -E '^kvl[0-9]+[crvs]$' || true); do
    prefix=${ns%?}
    pid=${prefix#kvl}
    if ! kill -0 "$pid" 2>/dev/null; then down "$prefix"; fi
  done
  for dir in /etc/netns/kvl*; do
    [ -d "$dir" ] || continue
    ns=$(basename "$dir")
    ip netns list | grep -q "^$ns\b" || rm -rf "$dir"
  done
}

# Starts a server in a namespace and waits (bounded) for its "ready" line.
start_server() {
  local ns=$1 name=$2
  shift 2
  ip netns exec "$ns" setsid "$@" >"$folder/$name.out" 2>&1 </dev/null &
  for _ in $(seq 1 100); do
    grep -q ready "$folder/$name.out" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "lab: $name did not start: $(cat "$folder/$name.out")" >&2
  return 1
}

wait_port() {
  local ns=$1 host=$2 port=$3
  for _ in $(seq 1 200); do
    ip netns exec "$ns" bash -c "exec 3<>/dev/tcp/$host/$port" 2>/dev/null && return 0
    sleep 0.05
  done
  echo "lab: nothing listens on $host:$port in $ns" >&2
  return 1
}

up() {
  local prefix=$1
  folder=$2
  local c=${prefix}c r=${prefix}r v=${prefix}v s=${prefix}s
  mkdir -p "$folder"
  trap 'down "$prefix"' ERR
  for ns in $c $r $v $s; do
    ip netns add "$ns"
    ip -n "$ns" link set lo up
  done
  # The client's link-local address is valid at once (no duplicate detection), so its routes are
  # complete before a test first records them.
  ip netns exec "$c" sysctl -qw net.ipv6.conf.default.accept_dad=0
  ip link add eth0 netns "$c" type veth peer name toc netns "$r"
  ip link add eth0 netns "$v" type veth peer name tov netns "$r"
  ip link add eth0 netns "$s" type veth peer name tos netns "$r"
  ip netns exec "$r" sysctl -qw net.ipv4.ip_forward=1 net.ipv6.conf.all.forwarding=1
  address() { ip -n "$1" addr add "$3" dev "$2"; }
  address6() { ip -n "$1" -6 addr add "$3" dev "$2" nodad; }
  address "$c" eth0 192.0.2.2/24;     address6 "$c" eth0 2001:db8:c::2/64
  address "$r" toc 192.0.2.1/24;      address6 "$r" toc 2001:db8:c::1/64
  # A second router on the client's link (the same namespace answers there), for a test that
  # replaces the client's default route.
  address "$r" toc 192.0.2.254/24;    address6 "$r" toc 2001:db8:c::fe/64
  address "$r" tov 198.51.100.1/24;   address6 "$r" tov 2001:db8:a::1/64
  address "$v" eth0 198.51.100.2/24;  address6 "$v" eth0 2001:db8:a::2/64
  address "$r" tos 203.0.113.1/24;    address6 "$r" tos 2001:db8:5::1/64
  address "$s" eth0 203.0.113.2/24;   address6 "$s" eth0 2001:db8:5::2/64
  address "$s" eth0 203.0.113.3/24;   address6 "$s" eth0 2001:db8:5::3/64
  for link in "$c eth0" "$r toc" "$r tov" "$r tos" "$v eth0" "$s eth0"; do
    set -- $link
    ip -n "$1" link set "$2" up
  done
  ip -n "$c" route add default via 192.0.2.1;    ip -n "$c" -6 route add default via 2001:db8:c::1
  ip -n "$v" route add default via 198.51.100.1; ip -n "$v" -6 route add default via 2001:db8:a::1
  ip -n "$s" route add default via 203.0.113.1;  ip -n "$s" -6 route add default via 2001:db8:5::1

  # The only way from the client to the site is through the VPN server.
  ip netns exec "$r" nft -f - <<'NFT'
table inet lab {
  counter direct {}
  counter direct_udp {}
  counter listed_direct {}
  chain forward {
    type filter hook forward priority 0; policy accept;
    iifname "toc" ip daddr 203.0.113.3 jump from_client_to_listed_site
    iifname "toc" ip6 daddr 2001:db8:5::3 jump from_client_to_listed_site
    iifname "toc" ip daddr 203.0.113.0/24 jump from_client_to_site
    iifname "toc" ip6 daddr 2001:db8:5::/64 jump from_client_to_site
  }
  chain from_client_to_site {
    # Counted: new connections and anything not TCP. The last ACKs of a connection that went
    # through the tunnel, sent after the switch-off, are dropped without counting.
    meta l4proto tcp tcp flags & (syn | ack) != syn drop
    meta l4proto udp counter name "direct_udp"
    counter name "direct" drop
  }
  # The local site is reached directly: new connections and anything not TCP are counted.
  chain from_client_to_listed_site {
    meta l4proto tcp tcp flags & (syn | ack) != syn accept
    counter name "listed_direct" accept
  }
}
NFT

  mkdir -p "/etc/netns/$c" "/etc/netns/$v"
  echo "nameserver 192.0.2.1" > "/etc/netns/$c/resolv.conf"
  # The VPN server's name is known to the client's hosts file only, as a service's own name would be.
  printf '127.0.0.1 localhost\n::1 localhost\n198.51.100.2 vpn.korvel.test\n' > "/etc/netns/$c/hosts"
  echo "nameserver 203.0.113.2" > "/etc/netns/$v/resolv.conf"

  local servers=$here/lab_servers.py
  : > "$folder/resolver.log"
  start_server "$r" resolver /usr/bin/python3 "$servers" dns "$folder/resolver.log" 203.0.113.2 2001:db8:5::2 \
    site.korvel.test,korvel.ru=203.0.113.3=2001:db8:5::3 192.0.2.1 2001:db8:c::1
  start_server "$r" whoami /usr/bin/python3 "$servers" http 8080 router ::
  start_server "$s" site-dns /usr/bin/python3 "$servers" dns - 203.0.113.2 2001:db8:5::2 site.korvel.test,korvel.ru \
    203.0.113.2 2001:db8:5::2
  start_server "$s" site /usr/bin/python3 "$servers" http 80 korvel-site 203.0.113.2 2001:db8:5::2
  start_server "$s" listed-site /usr/bin/python3 "$servers" http 80 korvel-local-site 203.0.113.3 2001:db8:5::3
  start_server "$s" bulk /usr/bin/python3 "$servers" bulk 8081 32 203.0.113.2
  start_server "$s" mirror /usr/bin/python3 "$servers" mirror 7000-7019,443 203.0.113.2 2001:db8:5::2
  start_server "$c" sshd /usr/bin/python3 "$servers" echo 2222 192.0.2.2

  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=198.51.100.2 \
    -keyout "$folder/server.key" -out "$folder/server.crt" >/dev/null 2>&1
  local uuid
  uuid=$(cat /proc/sys/kernel/random/uuid)
  cat > "$folder/server.json" <<JSON
{"log":{"loglevel":"warning","access":"$folder/vpn-access.log"},
 "inbounds":[{"listen":"0.0.0.0","port":443,"protocol":"vless",
   "settings":{"clients":[{"id":"$uuid"}],"decryption":"none"},
   "streamSettings":{"network":"tcp","security":"tls",
     "tlsSettings":{"certificates":[{"certificateFile":"$folder/server.crt","keyFile":"$folder/server.key"}]}}}],
 "outbounds":[{"protocol":"freedom"}]}
JSON
  ip netns exec "$v" setsid v2ray -config "$folder/server.json" >"$folder/vpn.out" 2>&1 </dev/null &
  wait_port "$v" 198.51.100.2 443

  cat > "$folder/lab.env" <<ENV
CLIENT=$c
ROUTER=$r
VPN=$v
SITE=$s
VLESS_ID=$uuid
VPN_ADDRESS=198.51.100.2
VPN_NAME=vpn.korvel.test
SITE_NAME=site.korvel.test
SITE4=203.0.113.2
SITE6=2001:db8:5::2
ROUTER4=192.0.2.1
ROUTER4_OTHER=192.0.2.254
ROUTER6_OTHER=2001:db8:c::fe
CLIENT4=192.0.2.2
TUNNEL_DNS=203.0.113.2
MIRROR_PORT=7000
MIRROR_PORTS=20
LISTED_NAME=shop.korvel.ru
LISTED4=203.0.113.3
LISTED6=2001:db8:5::3
ENV
  trap - ERR
}

[ "$(id -u)" = 0 ] || { echo "lab: needs root" >&2; exit 2; }
case ${1:-} in
  up) up "$2" "$3" ;;
  down) down "$2" ;;
  sweep) sweep ;;
  *) echo "usage: lab.sh up PREFIX FOLDER | down PREFIX | sweep" >&2; exit 2 ;;
esac
