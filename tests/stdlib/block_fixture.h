// One standard block called by an assembled application: each pin is a
// variable of its own, the program is a single CALL_FB, and a table of steps
// sets the inputs, runs one cycle a given time after the last and checks the
// outputs. REAL and LREAL outputs compare with a small relative tolerance,
// an expected NaN matches any NaN.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>
#include <type_traits>
#include <vector>

#include "kernel/life_fixture.h"
#include "tools/asm/assembler.h"

namespace blocktest {

// Pin types: BOOL, USINT, DINT, TIME, REAL, LREAL.
enum class T { Bool, Usint, Dint, Time, Real, Lreal };

// A pin value: integers and floating numbers alike, without narrowing in
// braced step lists.
struct Num {
  double v;
  constexpr Num(double d) : v(d) {}
  template <class I>
    requires std::is_integral_v<I>
  constexpr Num(I i) : v(static_cast<double>(i)) {}
};

struct Step {
  uint32_t advanceMs;          // cycle clock advance before the cycle
  std::vector<Num> in;         // one value per input pin
  std::vector<Num> out;        // one value per output pin
  const char* note = "";
};

// The text form assembled; every diagnostic is a test failure.
inline std::vector<uint8_t> Assemble(const std::string& src) {
  std::vector<z9asm::Diag> diags;
  std::vector<uint8_t> image = z9asm::AssembleImage(src, diags);
  for (const auto& d : diags) ADD_FAILURE() << d.line << ": " << d.message;
  return image;
}

inline const char* TypeName(T t) {
  switch (t) {
    case T::Bool: return "BOOL";
    case T::Usint: return "USINT";
    case T::Dint: return "DINT";
    case T::Time: return "TIME";
    case T::Real: return "REAL";
    case T::Lreal: return "LREAL";
  }
  return "";
}

class BlockApp {
 public:
  // block: the block's name; pins: inputs then outputs.
  BlockApp(const std::string& block, std::vector<T> pins, size_t inputs, const std::string& extra = "")
      : pins_(std::move(pins)), inputs_(inputs) {
    std::string src = "app \"BLK\"\n";
    uint16_t next8 = 1, next32 = 1, next64 = 1, nextT = 1;
    for (size_t k = 0; k < pins_.size(); ++k) {
      src += "var p" + std::to_string(k) + " : " + TypeName(pins_[k]) + "\n";
      T t = pins_[k];
      index_.push_back(t == T::Dint || t == T::Real ? next32++ : t == T::Lreal ? next64++ : t == T::Time ? nextT++ : next8++);
    }
    src += extra;
    src += "class " + block + "\ninstance fb " + block + "\nprogram main\n  CALL_FB fb, [";
    for (size_t k = 0; k < pins_.size(); ++k) src += (k ? ", p" : "p") + std::to_string(k);
    src += "]\n  RET\nEND_PROGRAM\n";
    image_ = Assemble(src);
  }

  uint16_t Start() { return app_.Cold(image_); }

  double Get(size_t k) const {
    switch (pins_[k]) {
      case T::Bool:
      case T::Usint: return app_.Bool(index_[k]);
      case T::Dint: return app_.Dint(index_[k]);
      case T::Time: return app_.Time(index_[k]);
      case T::Real: return std::bit_cast<float>(app_.Dint(index_[k]));
      case T::Lreal: return std::bit_cast<double>(z9::LoadLE64(Lreal(k)));
    }
    return 0;
  }
  void Set(size_t k, double v) {
    switch (pins_[k]) {
      case T::Real: app_.SetDint(index_[k], std::bit_cast<int32_t>(static_cast<float>(v))); break;
      case T::Lreal: z9::StoreLE64(Lreal(k), std::bit_cast<uint64_t>(v)); break;
      case T::Bool: app_.SetBool(index_[k], v != 0); break;
      case T::Usint: Z9Db_Table(app_.Db(), Z9DB_VAR8)[index_[k]] = static_cast<uint8_t>(v); break;
      case T::Dint: app_.SetDint(index_[k], static_cast<int32_t>(static_cast<int64_t>(v))); break;
      case T::Time: app_.SetTime(index_[k], static_cast<uint32_t>(static_cast<int64_t>(v))); break;
    }
  }
  uint16_t Index(size_t k) const { return index_[k]; }

  void Run(const std::vector<Step>& steps) {
    for (size_t s = 0; s < steps.size(); ++s) {
      const Step& st = steps[s];
      ASSERT_EQ(st.in.size(), inputs_) << "step " << s;
      ASSERT_EQ(st.out.size(), pins_.size() - inputs_) << "step " << s;
      Cycle(st.advanceMs, st.in);
      for (size_t k = 0; k < st.out.size(); ++k)
        Check(inputs_ + k, st.out[k].v, "step " + std::to_string(s) + " output " + std::to_string(k) + " " + st.note);
    }
  }
  // One cycle `advanceMs` after the last with these inputs.
  void Cycle(uint32_t advanceMs, const std::vector<Num>& in) {
    for (size_t k = 0; k < in.size(); ++k) Set(k, in[k].v);
    app_.Cycle(advanceMs);
  }
  void Check(size_t k, double want, const std::string& where) const {
    double got = Get(k);
    if (std::isnan(want)) {
      EXPECT_TRUE(std::isnan(got)) << where << " got " << got;
    } else if ((pins_[k] == T::Real || pins_[k] == T::Lreal) && !std::isinf(want)) {
      EXPECT_NEAR(got, want, 1e-5 * std::max(1.0, std::fabs(want))) << where;
    } else {
      EXPECT_EQ(got, want) << where;
    }
  }

  lifetest::App& App() { return app_; }
  const std::vector<uint8_t>& Image() const { return image_; }

 private:
  uint8_t* Lreal(size_t k) const { return Z9Db_Table(app_.Db(), Z9DB_VAR64) + 8 * index_[k]; }

  std::vector<T> pins_;
  size_t inputs_;
  std::vector<uint16_t> index_;
  std::vector<uint8_t> image_;
  lifetest::App app_;
};

// A table case: one block, its pins (inputs first) and its steps.
struct Case {
  const char* name;
  const char* block;
  std::vector<T> pins;
  size_t inputs;
  std::vector<Step> steps;
};

inline void RunCase(const Case& c) {
  BlockApp app(c.block, c.pins, c.inputs);
  ASSERT_EQ(app.Start(), 0);
  EXPECT_EQ(app.App().St()->state & Z9ST_UNRESOLVED, 0);
  app.Run(c.steps);
}

inline std::string CaseName(const ::testing::TestParamInfo<Case>& i) { return i.param.name; }

}  // namespace blocktest
