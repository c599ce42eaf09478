#!/usr/bin/env bash
# Modbus TCP slave benchmark: starts a runtime with bench/mbslave_bench.z9s
# on its own loopback address, runs bench/mbslave_bench.cpp's clients
# against it and against a minimal libmodbus server in one run, and prints
# requests per second, p50/p99 latency and the ratio. The runtime's main loop
# receives a Modbus TCP request over two turns and answers it in the third;
# between turns it waits on the connections, so the turns follow each other
# as soon as bytes can move.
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
host=127.0.77.2
port=15702
cleanup() {
  [ -n "${rt:-}" ] && kill "$rt" 2>/dev/null && wait "$rt" 2>/dev/null
  rm -rf "$root" "$json"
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
Z9_MB_HOST=$host Z9_MB_PORT=$port "$bin/mbslave_bench" --benchmark_format=json >"$json" 2>/dev/null
/usr/bin/python3 - "$json" <<'PY'
import json, sys
runs = {}
for b in json.load(open(sys.argv[1]))["benchmarks"]:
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
PY
