// The interpreter on two loops, beside the same loops in C (this file,
// compiled with -O2) and in Lua (vm_bench.lua, run by vm_bench.sh under
// Lua 5.4 and LuaJIT):
//   int:   s = (s + i*7) mod 1000003 for i in 1..N
//   mixed: DINT arithmetic, REAL math, compares and jumps, STRING
//          concatenation and comparison (see kMixed).
// Each loop also runs written with the lock-testing forms (what compiled
// applications mostly use; no variable is locked). Each VM program is
// assembled from the text form, and runs on a database built from its code
// image. Every benchmark reports ns per loop iteration and its results as
// counters; the VM's results must equal C's.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>
#include <sstream>
#include <string>

#include "kernel/database.h"
#include "kernel/interp.h"
#include "kernel/opcodes.h"
#include "support/asmapp.h"

namespace {

constexpr int32_t kN = 1000000;

const char* kInt = R"(
app "BENCHINT"
var s     : DINT
var i     : DINT
var n     : DINT = 1000000
var t     : DINT
var q     : DINT
var seven : DINT = 7
var m     : DINT = 1000003
var one   : DINT = 1
var c     : BOOL
program intloop
        LDI_32   s, 0
        LDI_32   i, 1
loop:   MUL_DINT t, i, seven
        ADD_DINT s, s, t
        DIV_DINT q, s, m
        MUL_DINT q, q, m
        SUB_DINT s, s, q
        ADD_DINT i, i, one
        GE_DINT  c, n, i
        JMPT     c, loop
        RET
END_PROGRAM
)";

const char* kMixed = R"(
app "BENCHMIX"
var a        : DINT
var nfull    : DINT
var r        : REAL
var acc      : REAL
var i        : DINT
var n        : DINT = 1000000
var t        : DINT
var q        : DINT
var three    : DINT = 3
var m        : DINT = 1000003
var one      : DINT = 1
var quarter  : REAL = 0.25
var half     : REAL = 0.5
var thousand : REAL = 1000.0
var limit    : REAL = 100000.0
var h        : REAL
var c        : BOOL
var s        : STRING(32)
var piece    : STRING(2) = "ab"
var full     : STRING(32) = "abababababababababababababababab"
program mixed
        LDI_32     a, 0
        LDI_32     nfull, 0
        LDI_32     r, 0.0
        LDI_32     acc, 0.0
        LDI_STRING s, ""
        LDI_32     i, 1
loop:   MUL_DINT   t, i, three
        ADD_DINT   a, a, t
        DIV_DINT   q, a, m
        MUL_DINT   q, q, m
        SUB_DINT   a, a, q
        ADD_REAL   r, r, quarter
        GT_REAL    c, r, thousand
        JMPF       c, r_ok
        SUB_REAL   r, r, thousand
r_ok:   MUL_REAL   h, r, half
        ADD_REAL   acc, acc, h
        GT_REAL    c, acc, limit
        JMPF       c, acc_ok
        SUB_REAL   acc, acc, limit
acc_ok: CONCAT     s, s, piece
        EQ_STRING  c, s, full
        JMPF       c, s_ok
        ADD_DINT   nfull, nfull, one
        LDI_STRING s, ""
s_ok:   ADD_DINT   i, i, one
        GE_DINT    c, n, i
        JMPT       c, loop
        RET
END_PROGRAM
)";

// The program text with every instruction that has a lock-testing form
// written in that form.
std::string LockTesting(const char* text) {
  std::istringstream in(text);
  std::string out, line;
  while (std::getline(in, line)) {
    size_t at = line.find(':') == std::string::npos ? 0 : line.find(':') + 1;
    at = line.find_first_not_of(" \t", at);
    if (at != std::string::npos) {
      size_t end = line.find_first_of(" \t", at);
      if (end == std::string::npos) end = line.size();
      std::string lk = line.substr(at, end - at) + std::string(z9op_detail::kLockSuffix);
      if (Z9Op_Find(lk) != 0) line.replace(at, end - at, lk);
    }
    out += line + "\n";
  }
  return out;
}

// One application as a start builds it: image in VM memory, database sized,
// built and verified (the test fixture of the text form).
class VmApp : public z9test::AsmApp {
 public:
  using AsmApp::AsmApp;
  bool RunOnce() { return Run(uint16_t{1}) == 1 && !(St()->state & Z9ST_ERROR_STOP); }
  // The decoded form's size beside the code's, as counters.
  void CountDecoded(benchmark::State& state) const {
    state.counters["decoded_bytes"] = Z9VM_DecodedBytes(Db());
    state.counters["code_bytes"] = Z9Db_Table<Z9VMProgram>(Db(), Z9DB_PROGRAMS)[1].codeSize;
  }
};

// --- C references -----------------------------------------------------------

int32_t IntLoopC(int32_t n) {
  int32_t s = 0;
  for (int32_t i = 1; i <= n; i++) s = (s + i * 7) % 1000003;
  return s;
}

struct MixedResult {
  int32_t a = 0, nfull = 0;
  float r = 0, acc = 0;
  int len = 0;
};

// A STRING as the VM keeps it: capacity, length, characters, NUL.
struct CStr {
  uint8_t cap, len;
  char text[256];
  void Concat(const CStr& b) {
    size_t n = std::min<size_t>(b.len, cap - len);
    std::memcpy(text + len, b.text, n);
    len = static_cast<uint8_t>(len + n);
    text[len] = 0;
  }
  bool Equals(const CStr& b) const { return len == b.len && std::memcmp(text, b.text, len) == 0; }
};

MixedResult MixedLoopC(int32_t n) {
  MixedResult res;
  CStr s{32, 0, {}}, piece{2, 2, "ab"}, full{32, 32, "abababababababababababababababab"};
  for (int32_t i = 1; i <= n; i++) {
    res.a = (res.a + i * 3) % 1000003;
    res.r += 0.25f;
    if (res.r > 1000.0f) res.r -= 1000.0f;
    float h = res.r * 0.5f;
    res.acc += h;
    if (res.acc > 100000.0f) res.acc -= 100000.0f;
    s.Concat(piece);
    if (s.Equals(full)) {
      res.nfull++;
      s.len = 0;
      s.text[0] = 0;
    }
  }
  res.len = s.len;
  return res;
}

void SetLoopCounters(benchmark::State& state, int32_t n) {
  state.counters["ns_per_loop"] = benchmark::Counter(static_cast<double>(n) * state.iterations() * 1e-9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["n"] = n;
}

// --- Benchmarks -------------------------------------------------------------

void IntLoopVM(benchmark::State& state, const std::string& text) {
  VmApp app(text);
  if (!app.Ok()) return state.SkipWithError(app.Error().c_str());
  for (auto _ : state) {
    if (!app.RunOnce()) return state.SkipWithError("the program stopped with an error");
  }
  if (app.Get<int32_t>("s") != IntLoopC(kN)) return state.SkipWithError("VM result differs from C");
  SetLoopCounters(state, kN);
  app.CountDecoded(state);
  state.counters["s"] = app.Get<int32_t>("s");
}

void BM_IntLoop_VM(benchmark::State& state) { IntLoopVM(state, kInt); }
void BM_IntLoopLk_VM(benchmark::State& state) { IntLoopVM(state, LockTesting(kInt)); }

void BM_IntLoop_C(benchmark::State& state) {
  int32_t n = kN, s = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(n);
    s = IntLoopC(n);
    benchmark::DoNotOptimize(s);
  }
  SetLoopCounters(state, kN);
  state.counters["s"] = s;
}

void MixedVM(benchmark::State& state, const std::string& text) {
  VmApp app(text);
  if (!app.Ok()) return state.SkipWithError(app.Error().c_str());
  for (auto _ : state) {
    if (!app.RunOnce()) return state.SkipWithError("the program stopped with an error");
  }
  MixedResult c = MixedLoopC(kN);
  float r = app.Get<float>("r"), acc = app.Get<float>("acc");
  int32_t a = app.Get<int32_t>("a"), nfull = app.Get<int32_t>("nfull");
  int len = static_cast<int>(app.Str("s").size());
  if (a != c.a || nfull != c.nfull || std::bit_cast<uint32_t>(r) != std::bit_cast<uint32_t>(c.r) ||
      std::bit_cast<uint32_t>(acc) != std::bit_cast<uint32_t>(c.acc) || len != c.len) {
    return state.SkipWithError("VM results differ from C");
  }
  SetLoopCounters(state, kN);
  app.CountDecoded(state);
  state.counters["a"] = a;
  state.counters["nfull"] = nfull;
  state.counters["r"] = r;
  state.counters["acc"] = acc;
  state.counters["len"] = len;
}

void BM_Mixed_VM(benchmark::State& state) { MixedVM(state, kMixed); }
void BM_MixedLk_VM(benchmark::State& state) { MixedVM(state, LockTesting(kMixed)); }

void BM_Mixed_C(benchmark::State& state) {
  int32_t n = kN;
  MixedResult res;
  for (auto _ : state) {
    benchmark::DoNotOptimize(n);
    res = MixedLoopC(n);
    benchmark::DoNotOptimize(res);
  }
  SetLoopCounters(state, kN);
  state.counters["a"] = res.a;
  state.counters["nfull"] = res.nfull;
  state.counters["r"] = res.r;
  state.counters["acc"] = res.acc;
  state.counters["len"] = res.len;
}

BENCHMARK(BM_IntLoop_VM)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntLoopLk_VM)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IntLoop_C)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mixed_VM)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixedLk_VM)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mixed_C)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
