#!/usr/bin/env bash
# fuzz/run.sh SECONDS [JOBS] [TARGET...]: builds the fuzz targets optimised
# (clang, -O2, AddressSanitizer + UndefinedBehaviorSanitizer) in build/fuzz,
# runs every target (or the named ones, e.g. hmilink_fuzz) over its seed
# corpus for SECONDS, JOBS targets at a time (default 1, one core each), and
# prints a table: inputs run, inputs per second, coverage
# (edges, features) and findings (crash, leak, timeout and out-of-memory files,
# kept in build/fuzz/findings/<target>/). A file fuzz/<target>.options, if
# there is one, adds libFuzzer flags for that target: its lines that start
# with "-", one flag each (e.g. -max_len=1024); other lines are comments.
set -euo pipefail
cd "$(dirname "$0")/.."
secs=${1:?usage: fuzz/run.sh SECONDS [JOBS] [TARGET...]}
jobs=${2:-1}
shift $(($# < 2 ? $# : 2))
build=build/fuzz

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g" \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_C_COMPILER=clang -DZ9_WERROR=ON -DZ9_SANITIZE=ON \
  -DZ9_FUZZ=ON -DZ9_BENCH=OFF >/dev/null
if [ $# -gt 0 ]; then
  for t in "$@"; do
    [ -f "fuzz/$t.cpp" ] || { echo "fuzz/run.sh: no target $t" >&2; exit 2; }
  done
  targets="$*"
else
  targets=$(cd fuzz && ls *_fuzz.cpp | sed 's/\.cpp$//')
fi
# shellcheck disable=SC2086
cmake --build "$build" -j6 --target $targets

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
logs=$build/fuzzlogs
mkdir -p "$logs"

run_one() {
  local t=$1 work=$build/fuzz/work/$1 found=$build/findings/$1/ corpus=()
  mkdir -p "$work" "$found"
  [ -d "fuzz/corpus/$t" ] && corpus=("fuzz/corpus/$t")
  local opts=()
  [ -f "fuzz/$t.options" ] && mapfile -t opts < <(grep '^-' "fuzz/$t.options")
  # -reload=0: no other process writes the work folder, so the fuzzer need
  # not read it again every second (with a large corpus that costs a good
  # share of the run).
  "$build/bin/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -reload=0 -print_final_stats=1 \
    "${opts[@]}" -artifact_prefix="$found" "$work" "${corpus[@]}" >"$logs/$t.log" 2>&1 || true
}
export -f run_one
export build secs logs
# shellcheck disable=SC2086
printf '%s\n' $targets | xargs -P "$jobs" -I{} bash -c 'run_one {}'

printf '%-22s %12s %10s %8s %8s %s\n' target inputs inputs/s cov ft findings
for t in $targets; do
  log=$logs/$t.log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1 || true)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1 || true)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  ft=$(grep -o 'ft: [0-9]*' "$log" | tail -1 | cut -d' ' -f2 || true)
  found=$(find "$build/findings/$t" -type f | wc -l)
  printf '%-22s %12s %10s %8s %8s %s\n' "$t" "${runs:--}" "${rate:--}" "${cov:--}" "${ft:--}" "$found"
done
