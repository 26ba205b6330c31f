#!/usr/bin/env bash
# Runs every benchmark and prints one figure a line as `name: value`. The benchmarks that run the
# core share port 10807, so they run one after another; a failing one is reported and the rest run.
set -uo pipefail
build=${1:-build}
status=0
echo "# $(date -u '+%Y-%m-%d %H:%M UTC'); load average: $(cut -d' ' -f1-3 /proc/loadavg)" >&2
for b in "$build"/bench-bin/*; do
  [ -f "$b" ] && [ -x "$b" ] || continue
  if ! "$b"; then
    echo "# $(basename "$b") failed" >&2
    status=1
  fi
done
exit "$status"
