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

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kRefHost = "127.0.77.3";
constexpr int kRefPort = 15703;
constexpr double kSeconds = 2.0;

// The reference: libmodbus's own TCP server, one select loop over every
// connection (as its examples serve several clients).
class RefServer {
 public:
  RefServer() {
    ctx_ = modbus_new_tcp(kRefHost, kRefPort);
    map_ = modbus_mapping_new(0, 0, 200, 0);
    listen_ = modbus_tcp_listen(ctx_, 64);
    thread_ = std::thread([this] { Run(); });
  }
  ~RefServer() {
    stop_ = true;
    thread_.join();
    close(listen_);
    modbus_mapping_free(map_);
    modbus_free(ctx_);
  }

 private:
  void Run() {
    fd_set all;
    FD_ZERO(&all);
    FD_SET(listen_, &all);
    int maxFd = listen_;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop_) {
      fd_set ready = all;
      timeval tv{0, 100000};
      if (select(maxFd + 1, &ready, nullptr, nullptr, &tv) <= 0) continue;
      for (int fd = 0; fd <= maxFd; ++fd) {
        if (!FD_ISSET(fd, &ready)) continue;
        if (fd == listen_) {
          int c = modbus_tcp_accept(ctx_, &listen_);
          if (c >= 0) {
            FD_SET(c, &all);
            maxFd = std::max(maxFd, c);
          }
          continue;
        }
        modbus_set_socket(ctx_, fd);
        int n = modbus_receive(ctx_, query);
        if (n > 0) {
          modbus_reply(ctx_, query, n, map_);
        } else if (n == -1) {
          close(fd);
          FD_CLR(fd, &all);
        }
      }
    }
  }
  modbus_t* ctx_;
  modbus_mapping_t* map_;
  int listen_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void Load(benchmark::State& state, const std::string& host, int port) {
  int conns = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::vector<double>> lat(conns);
    std::atomic<bool> failed{false};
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
    if (failed || all.empty()) {
      state.SkipWithError("requests failed");
      return;
    }
    std::sort(all.begin(), all.end());
    state.counters["rps"] = static_cast<double>(all.size()) / kSeconds;
    state.counters["p50_us"] = all[all.size() / 2];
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
  static RefServer server;
  Load(state, kRefHost, kRefPort);
}

BENCHMARK(BM_Z9Slave)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LibmodbusServer)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
