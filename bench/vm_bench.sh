#!/usr/bin/env bash
# Runs the interpreter benchmark beside its C and Lua 5.4 references in one
# run and prints ns per loop iteration, the ratios and whether the results
# agree. Usage: bench/vm_bench.sh [BUILD_DIR]   (default build/rel)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/rel}
bin=$build/bin/vm_bench
if [ ! -x "$bin" ]; then
  echo "vm_bench: $bin missing; build first (cmake --build $build --target vm_bench)" >&2
  exit 1
fi
command -v lua5.4 >/dev/null || { echo "vm_bench: lua5.4 missing (scripts/install-deps.sh)" >&2; exit 1; }
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin" --benchmark_format=json --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  >"$json" 2>/dev/null
lua=$(lua5.4 "$here/vm_bench.lua" 1000000 5)
/usr/bin/python3 - "$json" "$lua" <<'PY'
import json, struct, sys

data = json.load(open(sys.argv[1]))
lua = {}
for line in sys.argv[2].splitlines():
    f = line.split()
    lua[f[0]] = (float(f[1]), [int(x) for x in f[2:]])

runs = {}
for b in data["benchmarks"]:
    if b.get("aggregate_name", "median") != "median":
        continue
    if b.get("error_occurred"):
        sys.exit("vm_bench: %s failed: %s" % (b["name"], b.get("error_message")))
    runs[b["run_name"]] = b

def fbits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]

ok = True
print("%-6s %12s %12s %12s %10s %10s  %s" % ("loop", "VM ns/iter", "C ns/iter", "Lua ns/iter",
                                            "VM/C", "VM/Lua", "results"))
for name, key, fields in (("int", "IntLoop", ["s"]),
                          ("mixed", "Mixed", ["a", "nfull", "r", "acc", "len"])):
    vm, c = runs["BM_%s_VM" % key], runs["BM_%s_C" % key]
    vm_ns, c_ns = vm["ns_per_loop"], c["ns_per_loop"]
    lua_ns, lua_res = lua[name]
    def res(b):
        return [fbits(b[f]) if f in ("r", "acc") else int(b[f]) for f in fields]
    same = res(vm) == res(c) == lua_res
    ok = ok and same
    print("%-6s %12.2f %12.2f %12.2f %10.1f %10.2f  %s %s" % (
        name, vm_ns, c_ns, lua_ns, vm_ns / c_ns, vm_ns / lua_ns,
        "equal" if same else "DIFFER", res(vm) if same else (res(vm), res(c), lua_res)))
sys.exit(0 if ok else 1)
PY
