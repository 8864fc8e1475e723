#!/usr/bin/env bash
# Checks the source layers (scripts/check-layers.sh), builds Almanac twice
# (normal, and AddressSanitizer + UndefinedBehavior-Sanitizer with the fuzz
# targets) and runs every test in both, runs the
# thread tests under ThreadSanitizer, each fuzz target briefly, the
# compatibility stage (porting programs built against Almanac and against
# the system's libldap, compared side by side), and last the Windows cross
# build's tests under Wine (scripts/windows-test.sh).
# Usage: scripts/test.sh [--quick]
#   --quick  runs only the normal build's tests.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
quick=0
[ "${1:-}" = "--quick" ] && quick=1

echo "== layers (no include from a folder above)"
scripts/check-layers.sh

scripts/deps.sh
jobs=$(nproc)

echo "== normal build"
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build/release -j "$jobs"
# The compatibility stage (label compat) runs on its own below.
(cd build/release && ctest --output-on-failure -j "$jobs" -LE compat)

[ $quick -eq 1 ] && exit 0

echo "== sanitizer build (ASan + UBSan, clang, fuzz targets)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DALMANAC_SANITIZE=ON -DALMANAC_FUZZ=ON -DALMANAC_BUILD_BENCH=OFF
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export LSAN_OPTIONS=suppressions=$root/tests/lsan.supp:print_suppressions=0
(cd build/asan && ctest --output-on-failure -j "$jobs" -LE compat)

echo "== thread sanitizer build (clang, thread tests only)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DALMANAC_TSAN=ON -DALMANAC_BUILD_BENCH=OFF
cmake --build build/tsan -j "$jobs" --target integration
# The thread tests live in the integration suite, in suites whose names
# end in ThreadsTest (ThreadsTest, MemcacheThreadsTest, ...); the gtest
# filter keeps the run to them. Any race report fails the run.
(cd build/tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp \
  GTEST_FILTER='*ThreadsTest.*' ctest --output-on-failure -R '^integration$')

echo "== fuzz targets (brief, repeatable run each)"
FUZZ_RUNS=${FUZZ_RUNS:-20000} FUZZ_SECONDS=${FUZZ_SECONDS:-60} scripts/fuzz.sh build/asan

echo "== compat (porting programs against Almanac and the system's libldap, side by side)"
(cd build/release && ctest --output-on-failure -L compat)

echo "== Windows x64 (mingw-w64 cross build, tests under Wine)"
scripts/windows-test.sh build/release
echo "all tests passed"
