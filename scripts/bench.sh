#!/usr/bin/env bash
# Runs every benchmark and prints one figure a line as `name: value`.
set -euo pipefail
build=${1:-build}
for b in "$build"/bench-bin/*; do
  [ -x "$b" ] && "$b"
done
