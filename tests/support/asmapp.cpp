/*
 * Takes assembler text to a running database in one constructor pass: assemble, build the image,
 * copy it into VM memory, then size and initialise the database. A failing step fills error_ and
 * ends the pass, so Run and Cycle, which use db_ unchecked, need Ok() first.
 */
#include "support/asmapp.h"

#include <gtest/gtest.h>

#include <cctype>

#include "kernel/codeimage.h"
#include "kernel/interp.h"
#include "kernel/lifecycle.h"
#include "kernel/scheduler.h"
#include "platform/host/vmmem.h"

namespace z9test {

namespace {

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Storage class to a type code of that class, for Z9Db_GetVarPtr.
uint16_t ClassType(z9asm::VarClass c) {
  // Indexed by the enumerator's value, so the order must follow VarClass and a new class needs an
  // entry.
  static const uint16_t kCodes[] = {14, 15, 16, 17, 4, 5};
  return kCodes[static_cast<int>(c)];
}

}  // namespace

AsmApp::AsmApp(const std::string& text) {
  std::vector<z9asm::Diag> diags;
  model_ = z9asm::Assemble(text, diags);
  for (const z9asm::Diag& d : diags) error_ += z9asm::FormatDiag("text", d) + "\n";
  if (!error_.empty()) return;
  image_ = z9asm::BuildImage(model_);
  code_ = VmMem_Alloc(static_cast<uint32_t>(image_.size()));
  std::memcpy(VmMem_Ptr(code_), image_.data(), image_.size());
  const auto* code = VmMem_As<const Z9CodeImage>(code_);
  uint32_t size = 0;
  if (uint16_t rc = Z9Db_Create(code, &db_, &size)) {
    error_ = "database sizing refused the image: " + std::to_string(rc);
    db_ = nullptr;
    return;
  }
  // A refusal here leaves db_ set, so the destructor still frees it although Ok() is false.
  if (uint16_t rc = Z9VM_InitDb(code, db_, false)) error_ = "build refused the image: " + std::to_string(rc);
}

AsmApp::~AsmApp() {
  if (db_) Z9Db_Free(db_);
  VmMem_Free(code_);
}

uint16_t AsmApp::Run(const std::string& program) {
  for (size_t i = 0; i < model_.programs.size(); i++) {
    // Program numbers start at 1: the model's entry 0 runs as program 1.
    if (Lower(model_.programs[i].name) == Lower(program)) return Run(static_cast<uint16_t>(i + 1));
  }
  ADD_FAILURE() << "no program '" << program << "'";
  return 0;
}

uint16_t AsmApp::Run(uint16_t program) {
  // Drops frames an earlier run may have left, so this one starts at depth 0.
  db_->table[Z9DB_CALLSTACK].used = 0;
  const Z9VMProgram& p = Z9Db_Table<Z9VMProgram>(db_, Z9DB_PROGRAMS)[program];
  return Z9VM_RunCode(db_, St(), p.code, p.codeSize, program);
}

uint16_t AsmApp::Cycle(uint32_t now) { return Z9VM_ExecCycle(db_, now); }

uint16_t AsmApp::Index(const std::string& name) const {
  auto it = model_.symbols.find(Lower(name));
  return it == model_.symbols.end() ? 0 : it->second.index;
}

void* AsmApp::Var(const std::string& name, uint16_t element) const {
  auto it = model_.symbols.find(Lower(name));
  // The count check stops element 3 of a 3-element array from resolving to an index past its end.
  if (it == model_.symbols.end() || element >= it->second.count || db_ == nullptr) return nullptr;
  return Z9Db_GetVarPtr(db_, ClassType(it->second.cls), static_cast<uint16_t>(it->second.index + element),
                        nullptr, nullptr);
}

std::string AsmApp::Str(const std::string& name, uint16_t element) const {
  auto* s = static_cast<const uint8_t*>(Var(name, element));
  if (s == nullptr) return {};
  // Byte 1 is the length and the text starts at byte 2: {20, 2, 'O', 'K'} gives "OK".
  return std::string(reinterpret_cast<const char*>(s + 2), s[1]);
}

}  // namespace z9test
