// An application written in the assembler's text form, running on the VM:
// assembled, its image loaded into VM memory, its database built as a start
// builds it (without I/O), and its variables read and written by name.
//
//   z9test::AsmApp app(R"(var a : DINT = 2
//                         program p
//                                 ADD_DINT a, a, a
//                                 RET
//                         END_PROGRAM)");
//   ASSERT_TRUE(app.Ok()) << app.Error();
//   app.Run("p");
//   EXPECT_EQ(app.Get<int32_t>("a"), 4);
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/database.h"
#include "tools/asm/assembler.h"

namespace z9test {

class AsmApp {
 public:
  explicit AsmApp(const std::string& text);
  ~AsmApp();
  AsmApp(const AsmApp&) = delete;
  AsmApp& operator=(const AsmApp&) = delete;

  bool Ok() const { return error_.empty(); }
  // Assembly errors (with their lines) or the build's refusal.
  const std::string& Error() const { return error_; }

  // Runs one program by name (or number) at call depth 0; the interpreter's answer.
  uint16_t Run(const std::string& program);
  uint16_t Run(uint16_t program);
  // One kernel cycle of the scheduler at cycle clock now (ms).
  uint16_t Cycle(uint32_t now);

  // Address of a variable (element k of an array), null for an unknown name.
  void* Var(const std::string& name, uint16_t element = 0) const;
  uint16_t Index(const std::string& name) const;  // first element, 0 when unknown
  template <typename T>
  T Get(const std::string& name, uint16_t element = 0) const {
    T v{};
    if (void* p = Var(name, element)) std::memcpy(&v, p, sizeof v);
    return v;
  }
  template <typename T>
  void Set(const std::string& name, T v, uint16_t element = 0) {
    if (void* p = Var(name, element)) std::memcpy(p, &v, sizeof v);
  }
  std::string Str(const std::string& name, uint16_t element = 0) const;

  Z9Database* Db() const { return db_; }
  Z9Status* St() const { return Z9Db_Status(db_); }
  const z9asm::AppModel& Model() const { return model_; }
  const std::vector<uint8_t>& Image() const { return image_; }

 private:
  z9asm::AppModel model_;
  std::vector<uint8_t> image_;
  VmAddr code_ = 0;
  Z9Database* db_ = nullptr;
  std::string error_;
};

}  // namespace z9test
