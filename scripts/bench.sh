#!/usr/bin/env bash
# Runs every benchmark and prints one figure a line as `name: value` on stdout. The benchmarks that
# run the core share port 10807, so they run one after another; a failing one is reported on stderr
# and the others still run. Known noise on stderr (GStreamer's complaints about the missing camera
# when the add-key page opens headless, Qt's XDG_RUNTIME_DIR notice) is left out.
set -uo pipefail
build=${1:-build}
status=0
echo "# $(date -u '+%Y-%m-%d %H:%M UTC'); load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for b in "$build"/bench-bin/*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  rc=0
  { "$b" 2>&1 1>&3 3>&- | grep -v -e 'GStreamer-CRITICAL' -e 'XDG_RUNTIME_DIR' -e '^$' >&2; rc=${PIPESTATUS[0]}; } 3>&1
  if [ "$rc" -ne 0 ]; then
    echo "# $(basename "$b") failed" >&2
    status=1
  fi
done
exit "$status"
