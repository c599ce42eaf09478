#!/usr/bin/env bash
# Builds the runtime twice and runs every test:
#   build/rel   RelWithDebInfo, warnings as errors: unit, process and Python tests
#   build/asan  clang, AddressSanitizer + UndefinedBehaviorSanitizer: unit tests
#               and a short run of every fuzz target
#   build/tsan  ThreadSanitizer: the shell's thread tests (VM cycle thread, cycle
#               mutex, clock snapshot, application control), the serial
#               ports' transmit threads, the redundancy's alive link, the
#               ping monitor's target threads and the COM blocks
set -euo pipefail
cd "$(dirname "$0")"
scripts/install-deps.sh
# The floors of the source tree: no file includes a floor above its own.
/usr/bin/python3 scripts/check-layers.py
jobs=$(nproc)

cmake -S . -B build/rel -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZ9_WERROR=ON >/dev/null
cmake --build build/rel -j"$jobs"
ctest --test-dir build/rel -j"$jobs" --output-on-failure -LE fuzz

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER=clang -DZ9_WERROR=ON -DZ9_SANITIZE=ON -DZ9_FUZZ=ON -DZ9_BENCH=OFF >/dev/null
cmake --build build/asan -j"$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan -j"$jobs" --output-on-failure -L 'unit|fuzz'

cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZ9_WERROR=ON -DZ9_TSAN=ON \
  -DZ9_BENCH=OFF >/dev/null
cmake --build build/tsan -j"$jobs" --target z9_shell_tests z9_platform_tests z9_addons_tests z9_redundancy_tests
TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/z9_shell_tests \
  --gtest_filter='VMTurn*:VMThread*:ClockSnapshot*:SystemTurn*:MainDispatch*:AppControl*:HmiLink*'
TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/z9_platform_tests --gtest_filter='ComPort*:WaitSet*'
TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/z9_addons_tests \
  --gtest_filter='TimeSchedule*:SendFileBlocks*:AddonThreads*:Ping*:ComBlock*'
TSAN_OPTIONS=halt_on_error=1 build/tsan/bin/z9_redundancy_tests --gtest_filter='AliveTest*'
