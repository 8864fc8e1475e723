#!/usr/bin/env bash
# Runs the integration suite under valgrind memcheck: any invalid access,
# use of uninitialised memory, or definitely or indirectly lost block fails
# the run. Usage: scripts/valgrind.sh [build-dir]   (default build/release,
# a normal build without sanitizers; it is configured and built when absent)
#   VALGRIND_FILTER  gtest filter (default: the whole suite but the harness
#                    self-tests, which test the fixtures, and the million-entry
#                    stream and the allocation-failure sweeps, which repeat
#                    one session thousands of times and would take hours)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build/release}
if ! command -v valgrind >/dev/null; then
  echo "valgrind is not installed (apt-get install valgrind)" >&2
  exit 1
fi
if [ ! -f "$build/build.ninja" ] && [ ! -f "$build/Makefile" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DALMANAC_BUILD_BENCH=OFF
fi
cmake --build "$build" -j 2 --target integration
# The tool tests run the installed programs; build them when they exist.
cmake --build "$build" -j 2 --target almanac-search 2>/dev/null || true

filter=${VALGRIND_FILTER:--Harness*:HostileTest.AMillionTinyEntriesInBoundedMemory:ReliabilityTest.*:ReadBatching.EveryAllocationFailure*}
export ALMANAC_SOURCE_DIR="$root" ALMANAC_BINARY_DIR="$root/$build"
# Memcheck runs programs many times slower: give each test longer before
# the watchdog calls it a hang.
export ALMANAC_TEST_TIMEOUT=${ALMANAC_TEST_TIMEOUT:-3000}
exec valgrind --tool=memcheck --leak-check=full \
  --errors-for-leak-kinds=definite,indirect --show-leak-kinds=definite,indirect \
  --error-exitcode=1 --num-callers=30 \
  "$build/tests/integration" --gtest_filter="$filter"
