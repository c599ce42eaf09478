#!/usr/bin/env bash
# Speed of the runtime where a user feels it, each beside its reference in
# one run:
#   Modbus TCP slave      bench/mbslave_bench.sh (beside a minimal libmodbus server)
#   1 MB download         z9wb download in 1017-byte pieces, beside the same
#                         client against a server that answers every piece at once
#   idle                  CPU share and wake-ups per second of an idle runtime
#                         (no application, and with one at a 10 ms cycle), from
#                         /proc/PID/stat and /proc/PID/task/*/schedstat, beside
#                         a minimal libmodbus server waiting for a connection
#                         and a bare loop that only waits 7 ms at a time on
#                         poll() (bench/idle_floor.cpp: what one idle main-loop
#                         turn costs this machine at the least)
#   cycle period          bench/cycle_period_bench at 1, 2, 5 and 10 ms beside
#                         the machine's floor
# Usage: bench/speed_bench.sh [BUILD_DIR]   (default build/rel)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/rel}
bin=$build/bin
for p in z9runtime z9img z9wb z9_mbserver idle_floor cycle_period_bench mbslave_bench; do
  [ -x "$bin/$p" ] || { echo "speed_bench: $bin/$p missing; build first" >&2; exit 1; }
done
echo "== Modbus TCP slave"
"$here/mbslave_bench.sh" "$build"
echo
/usr/bin/python3 "$here/speed_bench.py" "$bin" "$here"
echo
echo "== cycle period (error against the cycle time, us)"
Z9_BENCH_CYCLES=${Z9_BENCH_CYCLES:-2000} "$bin/cycle_period_bench" --benchmark_counters_tabular=true 2>/dev/null
