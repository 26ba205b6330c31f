#!/usr/bin/env bash
# The whole-system mode for a source build: installs (or removes) its helper and polkit action where
# the client and pkexec look for them, the helper at the path the action's exec.path names, the
# action among polkit's. Run as root. DESTDIR puts both under another root instead (nothing of this
# machine is touched then).
#
#   install-helper.sh install <built helper>
#   install-helper.sh uninstall
set -euo pipefail

action=${1:-}
source_dir="$(cd "$(dirname "$0")/.." && pwd)"
policy="$source_dir/system_helper/com.korvelvpn.KorvelVPN.system-tunnel.policy"
actions=/usr/share/polkit-1/actions
dest=${DESTDIR:-}
helper_path=$(sed -n 's|.*key="org.freedesktop.policykit.exec.path">\([^<]*\)</annotate>.*|\1|p' "$policy")
[ -n "$helper_path" ] || { echo "install-helper: no exec.path in $policy" >&2; exit 1; }
policy_path="$actions/$(basename "$policy")"
# The system user the helper's children serve as; the package makes it in its postinst.
sysusers="$source_dir/system_helper/korvel-vpn.sysusers"
sysusers_path=/usr/lib/sysusers.d/korvel-vpn.conf

if [ "$(id -u)" -ne 0 ]; then
  echo "install-helper: run it as root: sudo make $action-helper" >&2
  exit 1
fi
# The package's own files are the package's to change.
if [ -z "$dest" ] && dpkg-query -S "$helper_path" >/dev/null 2>&1; then
  echo "install-helper: $helper_path belongs to an installed package; use the package instead" >&2
  exit 1
fi

case $action in
install)
  helper=${2:?the built helper}
  install -D -o root -g root -m 0755 "$helper" "$dest$helper_path"
  install -D -o root -g root -m 0644 "$policy" "$dest$policy_path"
  install -D -o root -g root -m 0644 "$sysusers" "$dest$sysusers_path"
  # Without the user the helper falls back to an unused user id; make it as the package does.
  if [ -z "$dest" ] && command -v systemd-sysusers >/dev/null 2>&1; then
    systemd-sysusers korvel-vpn.conf || echo "install-helper: systemd-sysusers failed; the helper will use a spare user id" >&2
  fi
  echo "installed $dest$helper_path, $dest$policy_path and $dest$sysusers_path"
  ;;
uninstall)
  # The system user stays, as a removed package leaves it: files it may own keep a known owner.
  rm -f "$dest$helper_path" "$dest$policy_path" "$dest$sysusers_path"
  rmdir "$dest$(dirname "$helper_path")" 2>/dev/null || true
  echo "removed $dest$helper_path, $dest$policy_path and $dest$sysusers_path"
  ;;
*)
  echo "usage: install-helper.sh install <built helper> | uninstall" >&2
  exit 2
  ;;
esac
