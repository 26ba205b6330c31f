#!/usr/bin/env bash
# Installs what `make fuzz` needs beyond install-deps.sh: clang and its libFuzzer/sanitizer runtimes.
# Idempotent and quick when everything is already there.
set -euo pipefail

packages=(clang libclang-rt-dev)

exec "$(dirname "$0")/apt-install-missing.sh" "${packages[@]}"
