#!/usr/bin/env bash
# Runs the interpreter benchmark beside its C, Lua 5.4 and LuaJIT references
# in one run and prints ns per loop iteration, the ratios and whether the
# results agree. The "_lk" rows run the same loops written with the
# lock-testing forms; "lk/plain" compares them with the plain forms. A line
# after each VM row gives the size of the program's decoded form.
# Usage: bench/vm_bench.sh [BUILD_DIR]   (default build/rel)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/rel}
bin=$build/bin/vm_bench
if [ ! -x "$bin" ]; then
  echo "vm_bench: $bin missing; build first (cmake --build $build --target vm_bench)" >&2
  exit 1
fi
for lua in lua5.4 luajit; do
  command -v $lua >/dev/null || { echo "vm_bench: $lua missing (scripts/install-deps.sh)" >&2; exit 1; }
done
json=$(mktemp)
trap 'rm -f "$json"' EXIT
"$bin" --benchmark_format=json --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
  >"$json" 2>/dev/null
lua=$(lua5.4 "$here/vm_bench.lua" 1000000 5)
luajit=$(luajit "$here/vm_bench.lua" 1000000 5)
/usr/bin/python3 - "$json" "$lua" "$luajit" <<'PY'
import json, struct, sys

data = json.load(open(sys.argv[1]))

def fbits(x):
    return struct.unpack("<I", struct.pack("<f", x))[0]

def lua_lines(text):
    out = {}
    for line in text.splitlines():
        f = line.split()
        # REAL results come as decimals (marked "r:"), the others as integers.
        out[f[0]] = (float(f[1]), [fbits(float(x[2:])) if x.startswith("r:") else int(x)
                                   for x in f[2:]])
    return out

lua, luajit = lua_lines(sys.argv[2]), lua_lines(sys.argv[3])

runs = {}
for b in data["benchmarks"]:
    if b.get("aggregate_name", "median") != "median":
        continue
    if b.get("error_occurred"):
        sys.exit("vm_bench: %s failed: %s" % (b["name"], b.get("error_message")))
    runs[b["run_name"]] = b

# A benchmark that stopped with an error in one repetition has no median.
for name in ("IntLoop_VM", "IntLoopLk_VM", "IntLoop_C", "Mixed_VM", "MixedLk_VM", "Mixed_C"):
    if "BM_" + name not in runs:
        sys.exit("vm_bench: BM_%s has no result (a repetition failed: run the binary with "
                 "--benchmark_filter=%s to see why)" % (name, name))

ok = True
print("%-9s %10s %9s %9s %9s %7s %7s %9s %8s  %s" % (
    "loop", "VM ns/it", "C ns/it", "Lua", "LuaJIT", "VM/C", "VM/Lua", "VM/LuaJIT", "lk/plain",
    "results"))
for name, key, fields in (("int", "IntLoop", ["s"]),
                          ("mixed", "Mixed", ["a", "nfull", "r", "acc", "len"])):
    c = runs["BM_%s_C" % key]
    plain_ns = None
    for suffix, label in (("", name), ("Lk", name + "_lk")):
        vm = runs["BM_%s%s_VM" % (key, suffix)]
        vm_ns, c_ns = vm["ns_per_loop"], c["ns_per_loop"]
        lua_ns, lua_res = lua[name]
        jit_ns, jit_res = luajit[name]
        def res(b):
            return [fbits(b[f]) if f in ("r", "acc") else int(b[f]) for f in fields]
        same = res(vm) == res(c) == lua_res == jit_res
        ok = ok and same
        if plain_ns is None:
            plain_ns = vm_ns
        print("%-9s %10.2f %9.2f %9.2f %9.2f %7.2f %7.2f %9.2f %8.2f  %s %s" % (
            label, vm_ns, c_ns, lua_ns, jit_ns, vm_ns / c_ns, vm_ns / lua_ns, vm_ns / jit_ns,
            vm_ns / plain_ns, "equal" if same else "DIFFER",
            res(vm) if same else (res(vm), res(c), lua_res, jit_res)))
        if "decoded_bytes" in vm:
            print("%-9s decoded form: %d bytes for %d bytes of code" % (
                "", int(vm["decoded_bytes"]), int(vm["code_bytes"])))
sys.exit(0 if ok else 1)
PY
