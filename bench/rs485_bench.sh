#!/usr/bin/env bash
# Runs the RS-485 benchmark and prints the VM cycle time with 16 lines of 50
# modules beside the cycle without them, and what the poller and the module
# blocks add per cycle and per module. Usage: bench/rs485_bench.sh [BUILD_DIR]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/rel}
bin=$build/bin/rs485_bench
if [ ! -x "$bin" ]; then
  echo "rs485_bench: $bin missing; build first (cmake --build $build --target rs485_bench)" >&2
  exit 1
fi
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin" --benchmark_format=json --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  >"$json" 2>/dev/null
/usr/bin/python3 - "$json" <<'PY'
import json, sys

runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
    if b.get("aggregate_name", "median") == "median":
        runs[b["run_name"]] = b
base = runs["BM_CycleWithoutLines"]["real_time"]
full = runs["BM_CycleWith16x50Modules"]
online = int(full["modules_online"])
print("%-28s %12s" % ("cycle", "us/cycle"))
print("%-28s %12.2f" % ("without lines", base))
print("%-28s %12.2f   (%d of 800 modules online)" % ("16 lines x 50 modules", full["real_time"], online))
added = full["real_time"] - base
print("%-28s %12.2f   (%.0f ns a module)" % ("added", added, added * 1000.0 / 800))
sys.exit(0 if online == 800 else 1)
PY
