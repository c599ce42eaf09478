// A scripted GSM modem for the driver's tests: the far end of a socat pty
// pair that the driver's COM port is linked to. The test supplies `drive`
// (one call of whatever advances the driver at the test's clock `now`); the
// clock only moves when the test lets the quiet time pass, never while a
// byte is on its way, so no outcome depends on the machine's speed.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>

#include "addons/gsmmodem.h"
#include "platform/host/hostsettings.h"
#include "support/dataroot.h"
#include "support/ptypair.h"

namespace gsmtest {

inline constexpr const char* kOk = "\r\nOK\r\n";

class ModemPeer {
 public:
  explicit ModemPeer(int port) : pair_(root_.HostPath("dev/modem"), root_.HostPath("dev/peer")) {
    HostSettings s;
    s.comPorts[port] = root_.HostPath("dev/modem");
    HostSettings_Set(s);
  }
  ~ModemPeer() {
    GsmModem_Close();
    HostSettings_Set(HostSettings());
  }
  bool ok() const { return pair_.ok(); }

  // The next command the driver sends (up to its CR, or with its Ctrl-Z),
  // driving it until the command has come; "" when none comes.
  std::string Command() {
    for (int k = 0; Waiting(k); ++k) {
      size_t end = in_.find_first_of("\r\x1a");
      if (end != std::string::npos) {
        std::string c = in_.substr(0, end + (in_[end] == '\x1a' ? 1 : 0));
        in_.erase(0, end + 1);
        if (!(background && c == "AT+CSQ")) return c;
        Send("\r\n+CSQ: 17,99\r\n\r\nOK\r\n");
        Pass(200);
        continue;
      }
      const GsmModem* m = GsmModem_Get();
      if (background && m != nullptr && m->busy && m->owner == kGsmOwnerListen && k % 50 == 49) {
        Pass(1000);  // nothing comes: the listener's wait ends
        continue;
      }
      drive();
      char b[512];
      ssize_t n = read(pair_.peer(), b, sizeof b);
      if (n > 0) {
        in_.append(b, static_cast<size_t>(n));
        continue;
      }
      usleep(1000);
    }
    return "";
  }
  // Sends bytes as the modem and drives until the driver has taken them all.
  void Send(const std::string& bytes) {
    const GsmModem* m = GsmModem_Get();
    ASSERT_NE(m, nullptr);
    size_t target = std::min<size_t>(m->replyLength + bytes.size(), kGsmReplySize - 1);
    ASSERT_TRUE(pair_.SendText(bytes));
    for (int k = 0; Waiting(k) && m->replyLength < target; ++k) {
      drive();
      if (m->replyLength < target) usleep(1000);
    }
    ASSERT_EQ(m->replyLength, target) << "the driver took what was sent";
  }
  // Time passes (the quiet time or a timeout) and the driver is driven once.
  void Pass(uint32_t ms) {
    now += ms;
    drive();
  }
  // One command answered: its text checked, the reply sent, the quiet time let pass.
  void Exchange(const std::string& want, const std::string& reply, uint32_t quiet = 600) {
    EXPECT_EQ(Command(), want);
    Send(reply);
    Pass(quiet);
  }
  // The start-up dialogue (the PIN entry when the PIN query says so).
  void Boot(const char* cpin = "\r\n+CPIN: READY\r\n\r\nOK\r\n") {
    Exchange("AT", kOk);
    Exchange("AT&F", kOk);
    Exchange("ATE0", kOk);
    Exchange("AT+CPIN?", cpin);
    if (std::string(cpin).find("SIM PIN") != std::string::npos) Exchange("AT+CPIN=\"1234\"", kOk);
    Exchange("AT+CLIP=1", kOk);
    Exchange("AT+CMEE=1", kOk);
    Exchange("AT+CMGF=0", kOk);
    Exchange("AT+CPMS=\"SM\",\"SM\",\"SM\"", "\r\n+CPMS: 0,30,0,30,0,30\r\n\r\nOK\r\n");
    Exchange("AT+CNMI=2,1", kOk);
  }
  // Boot, the first signal poll and the sweep of stored messages.
  void Ready(const std::string& listing = "") {
    Boot();
    ASSERT_TRUE(GsmModem_IsReady(GsmModem_Get()));
    Exchange("AT+CSQ", "\r\n+CSQ: 17,99\r\n\r\nOK\r\n");
    Exchange("AT+CMGL=4", listing + kOk);
    ASSERT_FALSE(GsmModem_Get()->busy);
  }

  uint32_t now = 1000;
  std::function<void()> drive;
  // Signal polls are answered and the listener's waits let run out while
  // the test waits for its next command.
  bool background = false;

 private:
  // Bounds a wait for bytes through the pty pair at 10 s of real time.
  bool Waiting(int k) {
    auto t = std::chrono::steady_clock::now();
    if (k == 0) start_ = t;
    return t - start_ < std::chrono::seconds(10);
  }

  std::chrono::steady_clock::time_point start_;
  z9test::TempDataRoot root_;
  z9test::PtyPair pair_;
  std::string in_;
};

}  // namespace gsmtest
