#!/usr/bin/env bash
# Runs libFuzzer targets built by `make fuzz`: run-fuzz.sh BUILD SECONDS [TARGET...] (default: all).
# Each target works on a copy of its committed corpus under BUILD/fuzz-corpus/; crashes land in
# BUILD/fuzz-crashes/<target>/ and make the script fail. Add them to fuzz/corpus/<target>/ once fixed.
set -euo pipefail

build=${1:?build folder}
seconds=${2:?seconds per target}
shift 2
targets=("$@")
[ ${#targets[@]} -eq 0 ] && targets=(share_link service_reply key_file qr_result helper_request dns_question)
root=$(cd "$(dirname "$0")/.." && pwd)

status=0
for t in "${targets[@]}"; do
  work="$build/fuzz-corpus/$t"
  crashes="$build/fuzz-crashes/$t"
  mkdir -p "$work" "$crashes"
  cp -n "$root/fuzz/corpus/$t/"* "$work/" 2>/dev/null || true
  echo "fuzz_$t: ${seconds}s"
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1 \
    "$build/fuzz-bin/fuzz_$t" -max_total_time="$seconds" -max_len=8192 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$crashes/" "$work" || status=1
done
exit $status
