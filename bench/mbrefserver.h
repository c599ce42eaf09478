// The reference Modbus TCP server of the benchmarks: libmodbus's own server,
// one select loop over every connection (as its examples serve several
// clients), on a thread of its own.
#pragma once

#include <modbus.h>
#include <sys/select.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

// Answers holding-register requests through a single libmodbus context that is pointed at each
// ready socket in turn. The constructor starts listening before it starts the thread, so a client
// can connect as soon as the object exists. The destructor raises the stop flag and joins first,
// because the loop uses the context and the map until it returns.
class MbRefServer {
 public:
  MbRefServer(const char* host, int port, int registers) {
    ctx_ = modbus_new_tcp(host, port);
    map_ = modbus_mapping_new(0, 0, registers, 0);
    listen_ = modbus_tcp_listen(ctx_, 64);
    thread_ = std::thread([this] { Run(); });
  }
  ~MbRefServer() {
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
      // The 100 ms timeout bounds the wait for join, since stop_ is read between selects. It is
      // set anew each round because Linux select overwrites it.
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

