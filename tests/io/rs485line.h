// An in-memory RS-485 line for the poller and module block tests: requests
// written by the poller are recorded (CR and checksum digits taken off and
// the checksum checked) and handed to a responder, whose reply bytes the
// next reads return.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "io/remoteio.h"

namespace rs485test {

struct FakeLine {
  bool checksum = false;
  bool openOk = true;
  int opens = 0, closes = 0, purges = 0;
  std::vector<std::string> sent;  // requests without checksum and CR
  std::vector<std::string> raw;   // requests as written
  std::string input;              // bytes the next reads return
  // The reply to a request (without checksum and CR); "" for none. Reply
  // helps build a well-formed one.
  std::function<std::string(const std::string&)> answer;

  std::string Reply(const std::string& body) const {
    std::string s = body;
    if (checksum) {
      char cs[2];
      RemoteIO_Checksum(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()), cs);
      s.append(cs, 2);
    }
    return s + "\r";
  }
  // Requests sent since the last call.
  std::vector<std::string> Take() {
    std::vector<std::string> out;
    out.swap(sent);
    return out;
  }

  static FakeLine*& Current() {
    static FakeLine* line = nullptr;
    return line;
  }
  static int Open(ComPort* p, const char*) {
    FakeLine* l = Current();
    ++l->opens;
    if (!l->openOk) return 0;
    p->handle = 7;
    return 1;
  }
  static void Close(ComPort* p) {
    ++Current()->closes;
    p->handle = 0;
  }
  static int Write(ComPort*, int n, const void* bytes) {
    FakeLine* l = Current();
    std::string s(static_cast<const char*>(bytes), static_cast<size_t>(n));
    l->raw.push_back(s);
    EXPECT_FALSE(s.empty());
    EXPECT_EQ(s.back(), '\r') << s;
    s.pop_back();
    if (l->checksum) {
      EXPECT_GE(s.size(), 2u);
      EXPECT_TRUE(RemoteIO_CheckChecksum(reinterpret_cast<const uint8_t*>(s.data()), static_cast<int>(s.size()) - 2))
          << s;
      s.resize(s.size() - 2);
    }
    l->sent.push_back(s);
    if (l->answer) l->input += l->answer(s);
    return n;
  }
  static int Read(ComPort*, int n, void* buffer) {
    FakeLine* l = Current();
    int k = std::min<int>(n, static_cast<int>(l->input.size()));
    std::memcpy(buffer, l->input.data(), static_cast<size_t>(k));
    l->input.erase(0, static_cast<size_t>(k));
    return k;
  }
  static void Purge(ComPort*) {
    FakeLine* l = Current();
    ++l->purges;
    l->input.clear();
  }
  static const RemoteLineOps* Ops() {
    static const RemoteLineOps ops = {&Open, &Close, &Write, &Read, &Purge};
    return &ops;
  }

  FakeLine() {
    Current() = this;
    RemoteIO_SetLineOps(Ops());
  }
  ~FakeLine() {
    RemoteIO_SetLineOps(nullptr);
    Current() = nullptr;
  }
};

}  // namespace rs485test
