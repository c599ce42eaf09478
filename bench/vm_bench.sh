#!/usr/bin/env bash
# Runs the interpreter benchmark beside its C, Lua 5.4 and LuaJIT references
# in one run and prints ns per loop iteration (the best of several runs), the
# ratios and whether the results agree. The "_lk" rows run the same loops
# written with the lock-testing forms; "lk/plain" compares them with the plain
# forms. A line after each VM row gives the size of the program's decoded
# form.
# Usage: bench/vm_bench.sh [BUILD_DIR]   (default build/rel)
#
# The binary runs once per measurement, each time with a single repetition:
# a repetition that fails is then reported with its reason (the benchmark
# library, given several repetitions, leaves a failed one out of the
# statistics, or stops when the first one failed).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/rel}
bin=$build/bin/vm_bench
runs=5
if [ ! -x "$bin" ]; then
  echo "vm_bench: $bin missing; build first (cmake --build $build --target vm_bench)" >&2
  exit 1
fi
for lua in lua5.4 luajit; do
  command -v $lua >/dev/null || { echo "vm_bench: $lua missing (scripts/install-deps.sh)" >&2; exit 1; }
done
benchmarks="BM_IntLoop_VM BM_IntLoopLk_VM BM_IntLoop_C BM_Mixed_VM BM_MixedLk_VM BM_Mixed_C"
listed=$("$bin" --benchmark_list_tests)
for b in $benchmarks; do
  if ! grep -qx "$b" <<<"$listed"; then
    echo "vm_bench: $bin has no $b: it is older than bench/vm_bench.cpp; rebuild it" \
      "(cmake --build $build --target vm_bench)" >&2
    exit 1
  fi
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for k in $(seq $runs); do
  status=0
  "$bin" --benchmark_format=json >"$out/$k.json" 2>"$out/$k.err" || status=$?
  if [ $status -ne 0 ]; then
    echo "vm_bench: run $k of $bin ended with status $status:" >&2
    cat "$out/$k.err" >&2
    exit 1
  fi
done
lua=$(lua5.4 "$here/vm_bench.lua" 1000000 5)
luajit=$(luajit "$here/vm_bench.lua" 1000000 5)
/usr/bin/python3 - "$lua" "$luajit" "$benchmarks" "$out"/*.json <<'PY'
import json, struct, sys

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

lua, luajit = lua_lines(sys.argv[1]), lua_lines(sys.argv[2])
names = sys.argv[3].split()

# Every run of every benchmark, in the order of the runs.
runs = {name: [] for name in names}
for k, path in enumerate(sys.argv[4:], 1):
    for b in json.load(open(path))["benchmarks"]:
        if b.get("error_occurred"):
            sys.exit("vm_bench: %s failed in run %d: %s" % (b["name"], k, b.get("error_message")))
        runs.setdefault(b["run_name"], []).append(b)
for name in names:
    if len(runs[name]) != len(sys.argv) - 4:
        sys.exit("vm_bench: %s reported %d of %d runs" % (name, len(runs[name]), len(sys.argv) - 4))

def best(name):
    return min(runs[name], key=lambda b: b["ns_per_loop"])

ok = True
print("%-9s %10s %9s %9s %9s %7s %7s %9s %8s  %s" % (
    "loop", "VM ns/it", "C ns/it", "Lua", "LuaJIT", "VM/C", "VM/Lua", "VM/LuaJIT", "lk/plain",
    "results"))
for name, key, fields in (("int", "IntLoop", ["s"]),
                          ("mixed", "Mixed", ["a", "nfull", "r", "acc", "len"])):
    def res(b):
        return [fbits(b[f]) if f in ("r", "acc") else int(b[f]) for f in fields]
    c = best("BM_%s_C" % key)
    plain_ns = None
    for suffix, label in (("", name), ("Lk", name + "_lk")):
        vm_name = "BM_%s%s_VM" % (key, suffix)
        vm = best(vm_name)
        vm_ns, c_ns = vm["ns_per_loop"], c["ns_per_loop"]
        lua_ns, lua_res = lua[name]
        jit_ns, jit_res = luajit[name]
        # Every run's results, VM and C, equal Lua's.
        same = all(res(b) == lua_res for b in runs[vm_name] + runs["BM_%s_C" % key]) and \
            lua_res == jit_res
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
