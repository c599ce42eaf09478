#!/usr/bin/env bash
# Modbus TCP slave benchmark: starts a runtime with bench/mbslave_bench.z9s
# on its own loopback address, runs bench/mbslave_bench.cpp's clients
# against it and against a minimal libmodbus server in one run, and prints
# requests per second, p50/p99 latency and the ratio. The runtime's main loop
# receives a Modbus TCP request over two turns and answers it in the third;
# between turns it waits on the connections, so the turns follow each other
# as soon as bytes can move.
# It also prints how the application's 10 ms cycle keeps its period while
# the clients run against the runtime, beside as long a time without them
# (the application measures its own periods; see mbslave_bench.z9s).
# Usage: bench/mbslave_bench.sh [BUILD_DIR]   (default build/rel)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/rel}
bin=$build/bin
for p in mbslave_bench z9runtime z9img; do
  [ -x "$bin/$p" ] || { echo "mbslave_bench: $bin/$p missing; build first" >&2; exit 1; }
done
root=$(mktemp -d)
json=$(mktemp)
refjson=$(mktemp)
host=127.0.77.2
port=15702
cleanup() {
  [ -n "${rt:-}" ] && kill "$rt" 2>/dev/null && wait "$rt" 2>/dev/null
  rm -rf "$root" "$json" "$refjson"
}
trap cleanup EXIT
mkdir -p "$root/System_Disk/Orvane"
"$bin/z9img" "$here/mbslave_bench.z9s" -o "$root/System_Disk/Orvane/z9.cod"
"$bin/z9runtime" --root "$root" --bind $host /port=$port >"$root/runtime.log" 2>&1 &
rt=$!
for _ in $(seq 100); do
  grep -q "Project: MBBENCH" "$root/host/status.txt" 2>/dev/null && break
  sleep 0.1
done
wb() { "$bin/z9wb" --host $host --port $port "$@"; }
# The application's period figures (variables of mbslave_bench.z9s): periods
# measured, sum of |period - 10 ms|, largest lateness, periods more than 1 ms off.
clear_cycle() { wb write bool 2 1 >/dev/null; sleep 0.1; }
read_cycle() { echo "$(wb read dint 11) $(wb read dint 12) $(wb read dint 13) $(wb read dint 14)"; }
clear_cycle
sleep 6  # as long as the clients run against the runtime (3 x 2 s)
quiet=$(read_cycle)
clear_cycle
Z9_MB_HOST=$host Z9_MB_PORT=$port "$bin/mbslave_bench" --benchmark_filter=BM_Z9Slave \
  --benchmark_format=json >"$json" 2>/dev/null
loaded=$(read_cycle)
"$bin/mbslave_bench" --benchmark_filter=BM_LibmodbusServer --benchmark_format=json \
  >"$refjson" 2>/dev/null
/usr/bin/python3 - "$json" "$refjson" "$quiet" "$loaded" <<'PY'
import json, sys
runs = {}
for path in sys.argv[1:3]:
    for b in json.load(open(path))["benchmarks"]:
        name, conns = b["name"].split("/")[:2]
        runs[(name, int(conns))] = b
print("%-6s %28s %28s %8s" % ("conns", "z9 slave rps  p50/p99 us", "libmodbus rps  p50/p99 us", "ratio"))
for n in (1, 8, 32):
    z, r = runs.get(("BM_Z9Slave", n), {}), runs.get(("BM_LibmodbusServer", n), {})
    if "rps" not in z or "rps" not in r:
        print("%-6d %s" % (n, z.get("error_message") or r.get("error_message") or "no result"))
        continue
    print("%-6d %10.0f %8.0f/%-8.0f %10.0f %8.0f/%-8.0f %8.3f" % (
        n, z["rps"], z["p50_us"], z["p99_us"], r["rps"], r["p50_us"], r["p99_us"], z["rps"] / r["rps"]))
print()
print("application's 10 ms cycle (period against 10 ms, us)")
print("%-22s %8s %12s %14s %10s" % ("", "periods", "mean |dev|", "largest late", ">1 ms off"))
for label, text in (("without the clients", sys.argv[3]), ("under the clients", sys.argv[4])):
    try:
        periods, total, worst, off = (int(v) for v in text.split())
    except ValueError:
        print("%-22s %s" % (label, "no figures: " + text))
        continue
    mean = total / periods if periods else 0
    print("%-22s %8d %12.1f %14d %10d" % (label, periods, mean, worst, off))
PY
