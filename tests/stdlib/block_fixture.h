// One standard block called by an assembled application: each pin is a
// variable of its own, the program is a single CALL_FB, and a table of steps
// sets the inputs, runs one cycle a given time after the last and checks the
// outputs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/life_fixture.h"
#include "tools/asm/assembler.h"

namespace blocktest {

// Pin types: BOOL, USINT, DINT, TIME.
enum class T { Bool, Usint, Dint, Time };

struct Step {
  uint32_t advanceMs;          // cycle clock advance before the cycle
  std::vector<int64_t> in;     // one value per input pin
  std::vector<int64_t> out;    // one value per output pin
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
  }
  return "";
}

class BlockApp {
 public:
  // block: the block's name; pins: inputs then outputs.
  BlockApp(const std::string& block, std::vector<T> pins, size_t inputs, const std::string& extra = "")
      : pins_(std::move(pins)), inputs_(inputs) {
    std::string src = "app \"BLK\"\n";
    uint16_t next8 = 1, next32 = 1, nextT = 1;
    for (size_t k = 0; k < pins_.size(); ++k) {
      src += "var p" + std::to_string(k) + " : " + TypeName(pins_[k]) + "\n";
      index_.push_back(pins_[k] == T::Dint ? next32++ : pins_[k] == T::Time ? nextT++ : next8++);
    }
    src += extra;
    src += "class " + block + "\ninstance fb " + block + "\nprogram main\n  CALL_FB fb, [";
    for (size_t k = 0; k < pins_.size(); ++k) src += (k ? ", p" : "p") + std::to_string(k);
    src += "]\n  RET\nEND_PROGRAM\n";
    image_ = Assemble(src);
  }

  uint16_t Start() { return app_.Cold(image_); }

  int64_t Get(size_t k) const {
    switch (pins_[k]) {
      case T::Bool:
      case T::Usint: return app_.Bool(index_[k]);
      case T::Dint: return app_.Dint(index_[k]);
      case T::Time: return app_.Time(index_[k]);
    }
    return 0;
  }
  void Set(size_t k, int64_t v) {
    switch (pins_[k]) {
      case T::Bool: app_.SetBool(index_[k], v != 0); break;
      case T::Usint: Z9Db_Table(app_.Db(), Z9DB_VAR8)[index_[k]] = static_cast<uint8_t>(v); break;
      case T::Dint: app_.SetDint(index_[k], static_cast<int32_t>(v)); break;
      case T::Time: app_.SetTime(index_[k], static_cast<uint32_t>(v)); break;
    }
  }
  uint16_t Index(size_t k) const { return index_[k]; }

  void Run(const std::vector<Step>& steps) {
    for (size_t s = 0; s < steps.size(); ++s) {
      const Step& st = steps[s];
      ASSERT_EQ(st.in.size(), inputs_) << "step " << s;
      ASSERT_EQ(st.out.size(), pins_.size() - inputs_) << "step " << s;
      for (size_t k = 0; k < inputs_; ++k) Set(k, st.in[k]);
      app_.Cycle(st.advanceMs);
      for (size_t k = 0; k < st.out.size(); ++k)
        EXPECT_EQ(Get(inputs_ + k), st.out[k]) << "step " << s << " output " << k << " " << st.note;
    }
  }

  lifetest::App& App() { return app_; }
  const std::vector<uint8_t>& Image() const { return image_; }

 private:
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
