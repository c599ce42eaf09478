// Modbus TCP slave throughput: libmodbus clients reading 125 holding
// registers over 1, 8 and 32 connections, against the runtime's slave (a
// z9runtime process that bench/mbslave_bench.sh starts; Z9_MB_HOST and
// Z9_MB_PORT) and, in the same run, against a minimal libmodbus server in
// this process. Counters: requests per second, p50 and p99 latency in µs.
#include <benchmark/benchmark.h>
#include <modbus.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/mbrefserver.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kRefHost = "127.0.77.3";
constexpr int kRefPort = 15703;
constexpr double kSeconds = 2.0;

// Each client thread appends only to its own lat[i], so the samples need no lock; they are merged
// after every thread has been joined.
void Load(benchmark::State& state, const std::string& host, int port) {
  int conns = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(conns);
    std::atomic<bool> failed{false};
    // One deadline for all clients, fixed before they start, so the time to connect counts against
    // the 2 s.
    auto until = Clock::now() + std::chrono::duration<double>(kSeconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < conns; ++i) {
      threads.emplace_back([&, i] {
        modbus_t* c = modbus_new_tcp(host.c_str(), port);
        modbus_set_slave(c, 1);
        if (modbus_connect(c) != 0) {
          failed = true;
          modbus_free(c);
          return;
        }
        uint16_t regs[125];
        while (Clock::now() < until) {
          auto t0 = Clock::now();
          if (modbus_read_registers(c, 0, 125, regs) != 125) {
            failed = true;
            break;
          }
          lat[i].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        modbus_close(c);
        modbus_free(c);
      });
    }
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
    // One failed client discards the whole run, as a rate with fewer connections than asked for
    // would mislead.
    if (failed || all.empty()) {
      state.SkipWithError("requests failed");
      return;
    }
    std::sort(all.begin(), all.end());
    // Divides by the nominal 2 s; a request in flight at the deadline still finishes and is
    // counted.
    state.counters["rps"] = static_cast<double>(all.size()) / kSeconds;
    state.counters["p50_us"] = all[all.size() / 2];
    // Integer division keeps the index below the size: 1000 samples take all[990], a single one
    // all[0].
    state.counters["p99_us"] = all[all.size() * 99 / 100];
  }
}

void BM_Z9Slave(benchmark::State& state) {
  const char* host = std::getenv("Z9_MB_HOST");
  const char* port = std::getenv("Z9_MB_PORT");
  if (host == nullptr || port == nullptr) {
    state.SkipWithError("Z9_MB_HOST/Z9_MB_PORT not set (run bench/mbslave_bench.sh)");
    for (auto _ : state) {
    }
    return;
  }
  Load(state, host, std::atoi(port));
}

void BM_LibmodbusServer(benchmark::State& state) {
  // Static, so the runs with 1, 8 and 32 connections share one server and the port is bound once.
  // Its 200 registers cover the 125 that are read.
  static MbRefServer server(kRefHost, kRefPort, 200);
  Load(state, kRefHost, kRefPort);
}

// One iteration, since Load runs for its own fixed time and sets the counters anew in each pass.
// Real time, because the work is done in other threads than the one being measured.
BENCHMARK(BM_Z9Slave)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LibmodbusServer)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
