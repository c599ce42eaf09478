// Modbus master throughput and exchange cost.
//
// BM_MasterTcp/connections/cycle_ms: an application whose configured master
// has that many TCP connections, each with one cyclic read of 10 holding
// registers, against a libmodbus server in this process; the cycles run on
// the real clock at the given cycle time for 2 s. Counter tps: good
// transactions per second per connection; bound: one transaction per two
// cycles (the master takes one step per cycle: send, then the reply).
//
// BM_Cycle/mappings: one kernel cycle of an application with that many
// variable mappings on a slave holding-register area (INT, 32-bit DINT and
// scaled REAL in turn); the difference to 0 mappings is what the exchange
// adds.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "bench/mbrefserver.h"
#include "modbus/mbconfig.h"
#include "tests/kernel/life_fixture.h"
#include "tools/imagebuilder/mbrecords.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kRefHost = "127.0.77.5";
constexpr int kRefPort = 15705;
constexpr double kSeconds = 2.0;

std::vector<uint8_t> MasterImage(int connections) {
  z9img::ImageBuilder b;
  b.AddProgram({lifetest::op::kRet});
  std::vector<z9img::Bytes> recs;
  for (int i = 0; i < connections; ++i) {
    z9img::MbDevice d;
    d.number = static_cast<uint16_t>(i + 1);
    d.portOrUnit = kRefPort;
    d.text = kRefHost;
    recs.push_back(z9img::EncodeMbDevice(d));
    z9img::MbRequest r;
    r.number = static_cast<uint16_t>(i + 1);
    r.device = d.number;
    r.unit = 1;
    r.mode = 1;
    r.period = 0;
    r.function = 3;
    r.count = 10;
    r.tries = 1;
    r.timeout = 1000;
    recs.push_back(z9img::EncodeMbRequest(r));
  }
  b.SetModbusConfig(0, recs);
  return b.Build();
}

void BM_MasterTcp(benchmark::State& state) {
  static MbRefServer server(kRefHost, kRefPort, 200);
  int connections = static_cast<int>(state.range(0));
  int cycleMs = static_cast<int>(state.range(1));
  for (auto _ : state) {
    lifetest::App app;
    if (app.Cold(MasterImage(connections)) != 0) {
      state.SkipWithError("start refused");
      return;
    }
    auto* rt = reinterpret_cast<Z9MbRuntime*>(Z9Db_Table(app.Db(), Z9DB_MODBUS));
    auto t0 = Clock::now();
    auto next = t0;
    uint64_t cycles = 0;
    // Connects first, then counts from a clean start.
    uint32_t goodAtStart = 0;
    bool counting = false;
    auto countFrom = t0;
    while (true) {
      auto now = Clock::now();
      double ms = std::chrono::duration<double, std::milli>(now - t0).count();
      app.SetNow(1 + static_cast<uint32_t>(ms));
      app.Cycle(0);
      ++cycles;
      uint32_t good = 0;
      for (uint32_t i = 0; i < rt->requestCount; ++i) good += Z9MB_Request(rt, i)->good;
      if (!counting && ms >= 200) {
        counting = true;
        goodAtStart = good;
        countFrom = now;
        cycles = 0;
      }
      if (counting && std::chrono::duration<double>(now - countFrom).count() >= kSeconds) {
        double secs = std::chrono::duration<double>(now - countFrom).count();
        state.counters["tps"] = (good - goodAtStart) / secs / connections;
        state.counters["bound"] = 1000.0 / (2.0 * cycleMs);
        state.counters["cycles_per_s"] = cycles / secs;
        break;
      }
      next += std::chrono::milliseconds(cycleMs);
      std::this_thread::sleep_until(next);
    }
    app.Stop();
  }
}

std::vector<uint8_t> ExchangeImage(int mappings) {
  z9img::ImageBuilder b;
  uint16_t ints = 0, dints = 0, reals = 0;
  for (int i = 0; i < mappings; ++i) {
    switch (i % 3) {
      case 0: ints = b.AddInt(static_cast<int16_t>(i)); break;
      case 1: dints = b.AddDint(i); break;
      default: reals = b.AddReal(static_cast<float>(i)); break;
    }
  }
  (void)ints;
  (void)dints;
  (void)reals;
  b.AddProgram({lifetest::op::kRet});
  z9img::MbDevice d;
  d.number = 1;
  d.portOrUnit = 1;
  d.flags = z9img::kMbSlave;
  d.text = "bench";
  std::vector<z9img::Bytes> recs = {z9img::EncodeMbDevice(d), z9img::MbArea(1, 1, 3, 0, 4000)};
  uint16_t nextInt = 1, nextDint = 1;
  for (int i = 0; i < mappings; ++i) {
    z9img::MbMapping m;
    m.request = 1;
    m.index = static_cast<uint16_t>(2 * i);
    switch (i % 3) {
      case 0:
        m.typeCode = Z9TYPE_INT;
        m.variable = nextInt++;
        break;
      case 1:
        m.typeCode = Z9TYPE_DINT;
        m.variable = nextDint++;
        m.format = 0x0002;
        break;
      default:
        m.kind = 5;
        m.typeCode = Z9TYPE_REAL;
        m.variable = nextDint++;
        m.gain = 10;
        m.offset = 5;
        break;
    }
    recs.push_back(z9img::EncodeMbMapping(m));
  }
  b.SetModbusConfig(0, recs);
  return b.Build();
}

void BM_Cycle(benchmark::State& state) {
  lifetest::App app;
  if (app.Cold(ExchangeImage(static_cast<int>(state.range(0)))) != 0) {
    state.SkipWithError("start refused");
    return;
  }
  for (auto _ : state) app.Cycle(1);
  app.Stop();
}

BENCHMARK(BM_MasterTcp)
    ->Args({1, 1})
    ->Args({1, 10})
    ->Args({50, 1})
    ->Args({50, 10})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_Cycle)->Arg(0)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
