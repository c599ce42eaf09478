// The interpreter on two loops, beside the same loops in C (this file,
// compiled with -O2) and in Lua 5.4 (vm_bench.lua, run by vm_bench.sh):
//   int:   s = (s + i*7) mod 1000003 for i in 1..N
//   mixed: DINT arithmetic, REAL math, compares and jumps, STRING
//          concatenation and comparison (see kMixed).
// Each VM program is assembled from the text form, and runs on a database
// built from its code image. Every benchmark reports ns per loop iteration
// and its results as counters; the VM's results must equal C's.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstring>
#include <string>

#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "kernel/interp.h"
#include "kernel/lifecycle.h"
#include "kernel/verifier.h"
#include "platform/host/vmmem.h"
#include "tools/asm/assembler.h"

namespace {

constexpr int32_t kN = 1000000;

// Variables d1 (s), d2 (i), d3 (n) and the rest in declaration order.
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

// Results: a d1, nfull d2, r d3, acc d4, s s1.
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

// One application loaded the way the runtime loads it: image in VM memory,
// database sized, built and verified.
class VmApp {
 public:
  explicit VmApp(const char* text) {
    std::vector<z9asm::Diag> diags;
    std::vector<uint8_t> image = z9asm::AssembleImage(text, diags);
    if (!diags.empty()) {
      error_ = "assembly: " + diags[0].message;
      return;
    }
    image_ = VmMem_Alloc(static_cast<uint32_t>(image.size()));
    std::memcpy(VmMem_Ptr(image_), image.data(), image.size());
    const auto* code = VmMem_As<const Z9CodeImage>(image_);
    uint32_t size = 0;
    if (uint16_t rc = Z9Db_Create(code, &db_, &size)) {
      error_ = "database: " + std::to_string(rc);
      return;
    }
    if (uint16_t rc = Z9VM_InitDb(code, db_, false)) {
      error_ = "build: " + std::to_string(rc);
      return;
    }
    if (uint16_t rc = Z9Verify_Programs(db_)) error_ = "verifier: " + std::to_string(rc);
  }
  ~VmApp() {
    if (db_) Z9Db_Free(db_);
    VmMem_Free(image_);
  }
  const std::string& error() const { return error_; }

  bool Run() {
    Z9Status* st = Z9Db_Status(db_);
    db_->table[Z9DB_CALLSTACK].used = 0;
    const Z9VMProgram& p = Z9Db_Table<Z9VMProgram>(db_, Z9DB_PROGRAMS)[1];
    return Z9VM_RunCode(db_, st, p.code, p.codeSize, 1) == 1 && !(st->state & Z9ST_ERROR_STOP);
  }
  int32_t Dint(uint16_t i) const { return Z9Db_Table<int32_t>(db_, Z9DB_VAR32)[i]; }
  uint32_t Bits(uint16_t i) const { return Z9Db_Table<uint32_t>(db_, Z9DB_VAR32)[i]; }
  std::string Str(uint16_t i) const {
    const uint8_t* s = VmMem_As<uint8_t>(Z9Db_Table<VmAddr>(db_, Z9DB_STRPTRS)[i]);
    return std::string(reinterpret_cast<const char*>(s + 2), s[1]);
  }

 private:
  VmAddr image_ = 0;
  Z9Database* db_ = nullptr;
  std::string error_;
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

void BM_IntLoop_VM(benchmark::State& state) {
  VmApp app(kInt);
  if (!app.error().empty()) return state.SkipWithError(app.error().c_str());
  for (auto _ : state) {
    if (!app.Run()) return state.SkipWithError("the program stopped with an error");
  }
  if (app.Dint(1) != IntLoopC(kN)) return state.SkipWithError("VM result differs from C");
  SetLoopCounters(state, kN);
  state.counters["s"] = app.Dint(1);
}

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

void BM_Mixed_VM(benchmark::State& state) {
  VmApp app(kMixed);
  if (!app.error().empty()) return state.SkipWithError(app.error().c_str());
  for (auto _ : state) {
    if (!app.Run()) return state.SkipWithError("the program stopped with an error");
  }
  MixedResult c = MixedLoopC(kN);
  if (app.Dint(1) != c.a || app.Dint(2) != c.nfull || app.Bits(3) != std::bit_cast<uint32_t>(c.r) ||
      app.Bits(4) != std::bit_cast<uint32_t>(c.acc) || static_cast<int>(app.Str(1).size()) != c.len) {
    return state.SkipWithError("VM results differ from C");
  }
  SetLoopCounters(state, kN);
  state.counters["a"] = app.Dint(1);
  state.counters["nfull"] = app.Dint(2);
  state.counters["r"] = std::bit_cast<float>(app.Bits(3));
  state.counters["acc"] = std::bit_cast<float>(app.Bits(4));
  state.counters["len"] = static_cast<double>(app.Str(1).size());
}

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
BENCHMARK(BM_IntLoop_C)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mixed_VM)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Mixed_C)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
