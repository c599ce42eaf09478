// Fixture of the module block tests: an assembled application whose I/O
// configuration declares one RS-485 line on COM3 and whose program calls
// module blocks, run cycle by cycle on the fake clock against an in-memory
// line whose replies the test gives.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "io/boardio.h"
#include "io/remoteio.h"
#include "kernel/sysflags.h"
#include "platform/host/hosttime.h"
#include "support/dataroot.h"
#include "tests/io/rs485line.h"
#include "tests/kernel/life_fixture.h"
#include "tools/asm/assembler.h"

namespace rs485test {

struct LineParams {
  int com = 3;
  int baud = 9600;
  int watchdog = 0;
  int timeout = 3000;
  int checksum = 0;
  int delay = 0;
};

class ModBlockTest : public ::testing::Test {
 protected:
  ModBlockTest() {
    HostFakeClock_Install();
    FirstCycleFlag.store(1);
    AfterChangeFlag.store(0);
  }
  ~ModBlockTest() override {
    if (started_) app.Stop();
    HostFakeClock_Remove();
    FirstCycleFlag.store(1);
    AfterChangeFlag.store(0);
  }

  // Assembles `decls` (variables, classes, instances) and `body` (the
  // program's instructions) with the line's record and starts the image.
  void Start(const std::string& decls, const std::string& body, LineParams lp = {}) {
    line.checksum = lp.checksum != 0;
    std::string src = "app \"MOD\"\nvar lineopen : BOOL\nvar on : BOOL = true\nvar com : DINT = " +
                      std::to_string(lp.com) + "\n" + decls + "\nprogram main\n" + body + "\n        RET\nEND_PROGRAM\n";
    std::vector<z9asm::Diag> diags;
    model = z9asm::Assemble(src, diags);
    for (const auto& d : diags) ADD_FAILURE() << d.line << ": " << d.message;
    std::vector<int32_t> params = {lp.com, lp.baud, lp.watchdog, lp.timeout, lp.checksum, lp.delay};
    std::vector<uint8_t> io;
    auto put16 = [&](uint32_t v) {
      io.push_back(static_cast<uint8_t>(v));
      io.push_back(static_cast<uint8_t>(v >> 8));
    };
    put16(16 + 4 * static_cast<uint32_t>(params.size()));
    put16(6);
    put16(Index("lineopen"));
    put16(30);
    put16(0);
    put16(1);
    put16(5);  // type: RS-485 line
    put16(0);
    for (int32_t v : params) {
      put16(static_cast<uint32_t>(v) & 0xFFFF);
      put16(static_cast<uint32_t>(v) >> 16);
    }
    put16(0);
    model.raw[z9asm::kRawIo] = io;
    image = z9asm::BuildImage(model);
    ASSERT_EQ(app.Cold(image), 0);
    started_ = true;
    FirstCycleFlag.store(1);
  }

  void Cycle(uint32_t ms = 5) {
    HostFakeClock_AdvanceMs(ms);
    app.Cycle(ms);
    FirstCycleFlag.store(0);
    AfterChangeFlag.store(0);
  }
  void Cycles(int n, uint32_t ms = 5) {
    for (int i = 0; i < n; ++i) Cycle(ms);
  }
  // Cycles until `text` went out on the line (at most `limit` cycles).
  bool CycleUntilSent(const std::string& text, int limit = 400) {
    for (int i = 0; i < limit; ++i) {
      size_t before = line.sent.size();
      Cycle();
      for (size_t k = before; k < line.sent.size(); ++k)
        if (line.sent[k] == text) return true;
    }
    return false;
  }
  // The cycles of an on-line change: the driver's reset, then a
  // registration pass with the instances kept.
  void OnlineChange() {
    BoardIO_ResetForChange(nullptr, app.Db(), nullptr);
    Cycle();
  }

  uint16_t Index(const std::string& name) const {
    auto it = model.symbols.find(name);
    EXPECT_NE(it, model.symbols.end()) << name;
    return it == model.symbols.end() ? 0 : it->second.index;
  }
  bool Bool(const std::string& name, int k = 0) const { return app.Bool(static_cast<uint16_t>(Index(name) + k)) != 0; }
  void SetBool(const std::string& name, bool v, int k = 0) { app.SetBool(static_cast<uint16_t>(Index(name) + k), v); }
  int32_t Dint(const std::string& name, int k = 0) const { return app.Dint(static_cast<uint16_t>(Index(name) + k)); }
  void SetDint(const std::string& name, int32_t v, int k = 0) { app.SetDint(static_cast<uint16_t>(Index(name) + k), v); }
  float Real(const std::string& name, int k = 0) const { return std::bit_cast<float>(Dint(name, k)); }
  void SetReal(const std::string& name, float v, int k = 0) { SetDint(name, std::bit_cast<int32_t>(v), k); }

  // Operand list text "a[0], a[1], ..." of n elements.
  static std::string Elems(const std::string& name, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + name + "[" + std::to_string(i) + "]";
    return s;
  }

  RemotePort& Port() { return g_remotePort[RemotePortMap[3]]; }

  z9test::TempDataRoot root;
  FakeLine line;
  z9asm::AppModel model;
  std::vector<uint8_t> image;
  lifetest::App app;

 private:
  bool started_ = false;
};

}  // namespace rs485test
