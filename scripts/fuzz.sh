#!/usr/bin/env bash
# Runs every libFuzzer target of a fuzz-enabled build for FUZZ_SECONDS each
# (default 600), starting from and adding to its committed corpus in a
# scratch copy. Usage: scripts/fuzz.sh [build-dir]
# FUZZ_RUNS=N (with FUZZ_SEED, default 1) makes each run a fixed number of
# inputs from a fixed seed instead, so that CI repeats the same inputs on
# every run; FUZZ_SECONDS then only caps the time.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/asan}
secs=${FUZZ_SECONDS:-600}
limit=()
if [ -n "${FUZZ_RUNS:-}" ]; then
  limit=(-runs="$FUZZ_RUNS" -seed="${FUZZ_SEED:-1}")
fi
shopt -s nullglob
status=0
for bin in "$build"/fuzz/fuzz_*; do
  name=$(basename "$bin"); name=${name#fuzz_}
  work=$(mktemp -d)
  [ -d "fuzz/corpus/$name" ] && cp -r "fuzz/corpus/$name/." "$work/" 2>/dev/null || true
  echo "-- fuzz $name for ${secs}s"
  if ! "$bin" "${limit[@]}" -max_total_time="$secs" -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 "$work" 2>"$work.log"; then
    tail -n 60 "$work.log"; status=1
  else
    grep -E 'stat::number_of_executed_units|cov:' "$work.log" | tail -n 2 || true
  fi
  rm -rf "$work" "$work.log"
done
exit $status
