// A running application for scheduler, chart and lifecycle tests: a code
// image (from the builder or the assembler) in VM memory, its database, a
// cold start and cycles on a cycle clock the test advances by hand.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "kernel/lifecycle.h"
#include "platform/bytes.h"
#include "platform/host/vmmem.h"
#include "tools/imagebuilder/imagebuilder.h"

namespace lifetest {

// Instruction words used by the hand-built programs.
namespace op {
constexpr uint16_t kAddDint = 8, kMulDint = 4, kRet = 68, kLdDint = 271, kMarker = 508,
                   kCall = 423, kWait = 507, kResumePoint = 506, kDivider = 421, kRun = 258,
                   kTimerStart = 275, kTimerStop = 276, kSetBool = 261, kNop = 526;
}

// x := x + y (DINT indexes).
inline std::vector<uint16_t> Add(uint16_t x, uint16_t y) { return {op::kAddDint, x, x, y}; }
inline std::vector<uint16_t> Cat(std::initializer_list<std::vector<uint16_t>> parts) {
  std::vector<uint16_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class App {
 public:
  ~App() { Release(); }

  // Loads the image into VM memory and creates its database (not started).
  uint16_t Load(const std::vector<uint8_t>& image) {
    Release();
    image_ = VmMem_Alloc(static_cast<uint32_t>(image.size()));
    std::memcpy(VmMem_Ptr(image_), image.data(), image.size());
    uint32_t size = 0;
    return Z9Db_Create(Code(), &db_, &size);
  }
  uint16_t Cold(const std::vector<uint8_t>& image, bool startStopped = false) {
    uint16_t r = Load(image);
    if (r != 0) return r;
    return Z9VM_ColdStart(Code(), db_, "z9.ret", nullptr, true, startStopped, "APP");
  }
  // One kernel cycle `advanceMs` after the last one.
  void Cycle(uint32_t advanceMs = 10) {
    now_ += advanceMs;
    Z9VM_RunCycle(db_, now_, nullptr);
  }
  void Cycles(int n, uint32_t advanceMs = 10) {
    for (int i = 0; i < n; ++i) Cycle(advanceMs);
  }
  void Stop() { Z9VM_Stop(db_, nullptr, "z9.ret", "APP"); }

  // The database block as the stop saves it to the hot-restart file.
  std::vector<uint8_t> SaveImage() const {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(db_);
    return {p, p + Z9Db_TotalSize(db_->table)};
  }
  // Hot start over a saved block, loaded at a new address.
  uint16_t Hot(const std::vector<uint8_t>& image, const std::vector<uint8_t>& saved) {
    Release();
    image_ = VmMem_Alloc(static_cast<uint32_t>(image.size()));
    std::memcpy(VmMem_Ptr(image_), image.data(), image.size());
    VmAddr block = VmMem_Alloc(static_cast<uint32_t>(saved.size()));
    std::memcpy(VmMem_Ptr(block), saved.data(), saved.size());
    db_ = VmMem_As<Z9Database>(block);
    Z9Db_LinkTables(db_);
    return Z9VM_HotStart(Code(), db_, "z9.ret", nullptr, false, "APP", now_);
  }

  void Release() {
    if (db_ != nullptr) Z9Db_Free(db_);
    if (image_ != 0) VmMem_Free(image_);
    db_ = nullptr;
    image_ = 0;
  }

  const Z9CodeImage* Code() const { return VmMem_As<const Z9CodeImage>(image_); }
  Z9Database* Db() const { return db_; }
  Z9Status* St() const { return Z9Db_Status(db_); }
  uint32_t Now() const { return now_; }
  void SetNow(uint32_t now) { now_ = now; }

  int32_t Dint(uint16_t i) const { return static_cast<int32_t>(z9::LoadLE32(Z9Db_Table(db_, Z9DB_VAR32) + 4 * i)); }
  void SetDint(uint16_t i, int32_t v) { z9::StoreLE32(Z9Db_Table(db_, Z9DB_VAR32) + 4 * i, static_cast<uint32_t>(v)); }
  uint8_t Bool(uint16_t i) const { return Z9Db_Table(db_, Z9DB_VAR8)[i]; }
  void SetBool(uint16_t i, bool v) { Z9Db_Table(db_, Z9DB_VAR8)[i] = v ? 1 : 0; }
  uint32_t Time(uint16_t i) const { return z9::LoadLE32(Z9Db_Table(db_, Z9DB_TIME) + 4 * i); }
  void SetTime(uint16_t i, uint32_t v) { z9::StoreLE32(Z9Db_Table(db_, Z9DB_TIME) + 4 * i, v); }
  Z9VMProgram& Prog(uint16_t p) const { return Z9Db_Table<Z9VMProgram>(db_, Z9DB_PROGRAMS)[p]; }

  // Appends one-shot code for the next cycle.
  void OneShot(const std::vector<uint16_t>& words) {
    uint8_t* buf = Z9Db_Table(db_, Z9DB_ONESHOT);
    for (size_t i = 0; i < words.size(); ++i) z9::StoreLE16(buf + 2 * i, words[i]);
    St()->oneShotLength = static_cast<uint16_t>(2 * words.size());
  }
  // Run request of the workbench (instruction 258).
  void Resume() { St()->state = (St()->state & ~(Z9ST_ERROR_STOP | Z9ST_HELD)) | Z9ST_RUNNING; }
  int ErrorCount() const { return St()->errorCount; }
  Z9ErrorEvent Error(int k) const { return Z9Db_Table<Z9ErrorEvent>(db_, Z9DB_ERRORS)[k]; }

 private:
  VmAddr image_ = 0;
  Z9Database* db_ = nullptr;
  uint32_t now_ = 1000;
};

}  // namespace lifetest
