// The cycle time that the RS-485 poller and the module blocks add: a VM
// cycle of an application with 16 lines of 50 registered digital input
// modules each (800 module block calls and one poller step a line per
// cycle), beside the same application's cycle without lines and blocks.
// The lines are in memory and every module answers at once, so the poller
// takes its reply path on every line in every cycle.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "io/remoteio.h"
#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "kernel/lifecycle.h"
#include "kernel/sysflags.h"
#include "platform/bytes.h"
#include "platform/host/hostpath.h"
#include "platform/host/hosttime.h"
#include "platform/host/vmmem.h"
#include "tools/asm/assembler.h"

namespace {

// Builds the same small application with or without remote I/O, brings it to a steady state and
// then times single VM cycles. Source and IoRecords supply the program text and the line records,
// BenchApp assembles them into an image and starts a database on it, and Run puts the in-memory
// line operations and the fake clock in place around it. Line operations and clock must be
// installed before BenchApp is constructed, because its constructor already runs the cycles that
// open the lines.
constexpr int kLines = 16, kModules = 50;

// --- The in-memory lines: a reply queued per port for its next read ---------

std::string g_pending[kComPortCount];

int Open(ComPort* p, const char* settings) {
  // The port number follows a three-character prefix: "COM5" gives 5. A number outside g_pending
  // is refused, so the other operations can index by p->port unchecked.
  int n = std::atoi(settings + 3);
  if (n < 0 || n >= kComPortCount) return 0;
  p->port = static_cast<int16_t>(n);
  p->handle = 1;
  return 1;
}
void Close(ComPort* p) { p->handle = 0; }
int Write(ComPort* p, int n, const void* bytes) {
  const char* s = static_cast<const char*>(bytes);
  // A new command replaces whatever reply was left unread. Other writes are accepted in full and
  // queue nothing.
  if (n >= 4 && s[0] == '@') g_pending[p->port] = ">A500\r";  // eight inputs
  return n;
}
int Read(ComPort* p, int n, void* buffer) {
  std::string& s = g_pending[p->port];
  // Takes at most n characters and keeps the rest for the next call: with n = 4 the reply is read
  // as ">A50", then "0\r". With nothing queued it returns 0.
  int k = std::min<int>(n, static_cast<int>(s.size()));
  std::memcpy(buffer, s.data(), static_cast<size_t>(k));
  s.erase(0, static_cast<size_t>(k));
  return k;
}
void Purge(ComPort* p) { g_pending[p->port].clear(); }
const RemoteLineOps kOps = {&Open, &Close, &Write, &Read, &Purge};

// --- The application --------------------------------------------------------

std::string Source(bool modules) {
  std::string s = "app \"BENCH\"\nvar on : BOOL = true\nvar x : BOOL[8]\nvar ok : BOOL\nvar n : DINT = 0\nvar one : DINT = 1\n";
  if (modules) {
    s += "var com : DINT[16]\nvar addr : DINT[50]\nclass D_9226\n";
    for (int i = 0; i < kLines * kModules; ++i) s += "instance m" + std::to_string(i) + " D_9226\n";
  }
  // The addition is in both variants, so their difference comes from the lines and the module
  // calls.
  s += "program main\n        ADD_DINT n, n, one\n";
  if (modules)
    for (int l = 0; l < kLines; ++l)
      for (int m = 0; m < kModules; ++m)
        s += "        CALL_FB m" + std::to_string(l * kModules + m) + ", [on, com[" + std::to_string(l) + "], addr[" +
             std::to_string(m) + "], ok, x[0], x[1], x[2], x[3], x[4], x[5], x[6], x[7]]\n";
  s += "        RET\nEND_PROGRAM\n";
  return s;
}

std::vector<uint8_t> IoRecords(bool modules) {
  std::vector<uint8_t> io;
  auto put32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) io.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  if (modules) {
    for (int l = 0; l < kLines; ++l) {
      // Six 16-bit words and the 32-bit value after them make 16 bytes, the six 32-bit values
      // below 24; the first word holds this total, 40. Everything is written low byte first.
      const uint16_t head[] = {16 + 24, 6, 0, static_cast<uint16_t>(100 + l), 0, 0};
      for (uint16_t h : head) {
        io.push_back(static_cast<uint8_t>(h));
        io.push_back(static_cast<uint8_t>(h >> 8));
      }
      put32(5);
      for (int32_t v : {l + 1, 115200, 0, 3000, 0, 0}) put32(static_cast<uint32_t>(v));
    }
  }
  // A 16-bit zero where the next record's length would stand ends the list, and is the whole list
  // when there are no lines.
  io.push_back(0);
  io.push_back(0);
  return io;
}

struct BenchApp {
  explicit BenchApp(bool modules) {
    std::vector<z9asm::Diag> diags;
    z9asm::AppModel model = z9asm::Assemble(Source(modules), diags);
    if (!diags.empty()) {
      std::fprintf(stderr, "%d: %s\n", diags[0].line, diags[0].message.c_str());
      std::abort();
    }
    // Must be set before BuildImage, which turns the model into the bytes of the image.
    model.raw[z9asm::kRawIo] = IoRecords(modules);
    std::vector<uint8_t> bytes = z9asm::BuildImage(model);
    image = VmMem_Alloc(static_cast<uint32_t>(bytes.size()));
    std::memcpy(VmMem_Ptr(image), bytes.data(), bytes.size());
    const Z9CodeImage* code = VmMem_As<const Z9CodeImage>(image);
    uint32_t size = 0;
    if (Z9Db_Create(code, &db, &size) != 0 ||
        Z9VM_ColdStart(code, db, "bench.ret", nullptr, true, false, "BENCH") != 0)
      std::abort();
    if (modules) {
      for (int l = 0; l < kLines; ++l) z9::StoreLE32(Var32(model, "com", l), static_cast<uint32_t>(l + 1));
      for (int m = 0; m < kModules; ++m) z9::StoreLE32(Var32(model, "addr", m), static_cast<uint32_t>(m + 1));
    }
    FirstCycleFlag.store(1);
    Cycle();  // configuration and registration
    FirstCycleFlag.store(0);
    for (int i = 0; i < 200; ++i) Cycle();  // lines open, modules online
  }
  ~BenchApp() {
    // Reverse order of construction: the database is stopped before it is freed, and the image it
    // was built from goes last.
    Z9VM_Stop(db, nullptr, "bench.ret", "BENCH");
    Z9Db_Free(db);
    VmMem_Free(image);
  }
  uint8_t* Var32(const z9asm::AppModel& m, const char* name, int k) {
    return Z9Db_Table(db, Z9DB_VAR32) + 4 * (m.symbols.at(name).index + k);
  }
  void Cycle() {
    // The host clock and the cycle's own time advance together by 5 ms, so time passes at the same
    // rate for both however fast the benchmark runs.
    HostFakeClock_AdvanceMs(5);
    now += 5;
    Z9VM_RunCycle(db, now, nullptr);
  }
  VmAddr image = 0;
  Z9Database* db = nullptr;
  uint32_t now = 1000;
};

void Run(benchmark::State& state, bool modules) {
  char root[] = "/tmp/z9rs485bench-XXXXXX";
  // mkdtemp writes the final name into root, which is why it is a writable array.
  if (mkdtemp(root) == nullptr || !HostPath_SetRoot(root)) std::abort();
  HostFakeClock_Install();
  RemoteIO_SetLineOps(&kOps);
  {
    // The inner scope destroys the application while the line operations and the fake clock are
    // still installed, as stopping it may need them.
    BenchApp app(modules);
    // Counted before the timed loop, to show that the modules really answered: 800 when all are
    // online, 0 without lines.
    int online = 0;
    for (int l = 0; l < g_remotePortCount; ++l)
      for (int m = 0; m < g_remotePort[l].moduleCount; ++m) online += g_remotePort[l].online[m];
    for (auto _ : state) app.Cycle();
    state.counters["modules_online"] = online;
  }
  RemoteIO_SetLineOps(nullptr);
  HostFakeClock_Remove();
  std::string rm = std::string("rm -rf ") + root;
  if (std::system(rm.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", root);
}

void BM_CycleWithoutLines(benchmark::State& state) { Run(state, false); }
void BM_CycleWith16x50Modules(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_CycleWithoutLines)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CycleWith16x50Modules)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
