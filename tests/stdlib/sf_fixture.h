// An assembled application that calls standard functions: the test writes
// the program's body, sets variables between cycles and reads them back.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "kernel/life_fixture.h"
#include "tools/asm/assembler.h"

namespace sftest {

class SfApp {
 public:
  // `decls`: variable declarations; `body`: the program's instructions.
  SfApp(const std::string& decls, const std::string& body) {
    std::string src = "app \"SF\"\n" + decls + "program main\n" + body + "  RET\nEND_PROGRAM\n";
    std::vector<z9asm::Diag> diags;
    image_ = z9asm::AssembleImage(src, diags);
    for (const auto& d : diags) ADD_FAILURE() << d.line << ": " << d.message;
    EXPECT_EQ(app_.Cold(image_), 0);
  }

  lifetest::App& App() { return app_; }
  Z9Database* Db() { return app_.Db(); }
  void Cycle() { app_.Cycle(10); }

  float Real(uint16_t i) const { return std::bit_cast<float>(static_cast<uint32_t>(app_.Dint(i))); }
  void SetReal(uint16_t i, float v) { app_.SetDint(i, std::bit_cast<int32_t>(v)); }
  double Lreal(uint16_t i) const { return std::bit_cast<double>(z9::LoadLE64(Z9Db_Table(app_.Db(), Z9DB_VAR64) + 8 * i)); }
  void SetLreal(uint16_t i, double v) { z9::StoreLE64(Z9Db_Table(app_.Db(), Z9DB_VAR64) + 8 * i, std::bit_cast<uint64_t>(v)); }
  void Lock(uint16_t i, uint8_t bit) { Z9Db_Table(app_.Db(), Z9DB_LOCKS)[i] |= bit; }
  bool Stopped() const { return (app_.St()->state & 0x000F) == Z9ST_ERROR_STOP; }

 private:
  std::vector<uint8_t> image_;
  lifetest::App app_;
};

}  // namespace sftest
