#!/usr/bin/env bash
# Modbus master benchmark: bench/mbmaster_bench.cpp's configured master
# (1 and 50 TCP connections, cycle times of 1 and 10 ms) against a libmodbus
# server, side by side with the bound the master's design sets: one step
# per cycle, so at most one transaction per two cycles per connection; and
# the cycle time with 0 and 1,000 variable mappings.
# Usage: bench/mbmaster_bench.sh [BUILD_DIR]   (default build/rel)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/rel}
bin=$build/bin
[ -x "$bin/mbmaster_bench" ] || { echo "mbmaster_bench: $bin/mbmaster_bench missing; build first" >&2; exit 1; }
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin/mbmaster_bench" --benchmark_format=json >"$json" 2>/dev/null
/usr/bin/python3 - "$json" <<'PY'
import json, sys
runs = {b["name"].split("/iterations")[0]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
print("%-6s %-9s %14s %14s %8s" % ("conns", "cycle ms", "tps per conn", "bound", "ratio"))
for conns in (1, 50):
    for cycle in (1, 10):
        b = runs.get("BM_MasterTcp/%d/%d" % (conns, cycle), {})
        if "tps" not in b:
            print("%-6d %-9d %s" % (conns, cycle, b.get("error_message", "no result")))
            continue
        print("%-6d %-9d %14.1f %14.1f %8.3f" % (conns, cycle, b["tps"], b["bound"], b["tps"] / b["bound"]))
none, full = runs.get("BM_Cycle/0", {}), runs.get("BM_Cycle/1000", {})
if "real_time" in none and "real_time" in full:
    print("cycle with no mappings %.1f us, with 1000 mappings %.1f us: the exchange adds %.1f us per 1000"
          % (none["real_time"], full["real_time"], full["real_time"] - none["real_time"]))
PY
