// Fixture of the board I/O tests: a fresh data root and driver state, the
// fake tick, the slot table of an 8-slot controller, board models plugged
// into the simulated backplane, and an application built by the code-image
// builder whose cycles run the driver as the VM cycle thread does.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "io/boardcfg.h"
#include "io/boardio.h"
#include "io/boardsvc.h"
#include "support/boardsvcrec.h"
#include "io/remoteio.h"
#include "kernel/errlog.h"
#include "platform/host/backplane.h"
#include "platform/host/boardmodels.h"
#include "platform/host/hostsettings.h"
#include "platform/host/slotline.h"
#include "platform/host/hosttime.h"
#include "platform/hwaccess.h"
#include "shell/threads.h"
#include "support/dataroot.h"
#include "tests/kernel/life_fixture.h"

namespace iotest {

using z9img::IoRecord;

// A board that answers a fixed ID byte in register 0 and 0xFF elsewhere.
struct IdBoard {
  uint8_t id;
  static uint8_t Read(void* ctx, uint32_t reg) { return reg == 0 ? static_cast<IdBoard*>(ctx)->id : 0xFF; }
  BoardModel Model() { return BoardModel{"id", this, Read, nullptr, nullptr}; }
};

// A code image in its own VM memory block.
class VmCopy {
 public:
  explicit VmCopy(const std::vector<uint8_t>& bytes) : addr_(VmMem_Alloc(static_cast<uint32_t>(bytes.size()))) {
    std::memcpy(VmMem_Ptr(addr_), bytes.data(), bytes.size());
  }
  ~VmCopy() { VmMem_Free(addr_); }
  const Z9CodeImage* Code() const { return VmMem_As<const Z9CodeImage>(addr_); }

 private:
  VmAddr addr_;
};

class IoTest : public ::testing::Test {
 protected:
  IoTest() {
    HostSettings_Set(HostSettings());
    HostFakeClock_Install();
    Hw_InitSlotBases();
    g_slotTable.firstSlot = 0;
    g_slotTable.slotCount = 8;
    g_boardState = BoardSlotState{};
    BoardCfg_State() = BoardCfgState{};
    BoardSvc_ClearCalls();
    BoardSvc_ResetAnswers();
    FirstCycleFlag.store(1);
    // The ping hooks answer from BoardSvc_Answers: no echo leaves the test.
    savedOps_ = BoardSvc_Ops;
    BoardSvc_Ops.pingStart = nullptr;
    BoardSvc_Ops.pingStopAll = nullptr;
    BoardSvc_Ops.pingResult = nullptr;
  }
  ~IoTest() override {
    BoardSvc_Ops = savedOps_;
    if (app.Db() != nullptr && started_) app.Stop();
    Backplane_PullAll();
    SlotLine_PullAll();
    for (SimDigitalBoard* b : boards_) SimBoard_Delete(b);
    HostFakeClock_Remove();
    FirstCycleFlag.store(1);
  }

  // A digital board model of the given ID in a slot (owned by the fixture).
  SimDigitalBoard* Plug(int slot, uint8_t id) {
    SimDigitalBoard* b = SimBoard_New(id);
    boards_.push_back(b);
    SimBoard_Insert(slot, b);
    return b;
  }

  // Builds the image with one empty program and starts it cold.
  void Start() {
    b.AddProgram({lifetest::op::kRet});
    image = b.Build();
    ASSERT_EQ(app.Cold(image), 0);
    started_ = true;
    FirstCycleFlag.store(1);
  }
  // One cycle as the VM cycle thread runs it (the first-cycle flag clears).
  void Cycle(uint32_t advanceMs = 10) {
    HostFakeClock_AdvanceMs(advanceMs);
    app.Cycle(advanceMs);
    FirstCycleFlag.store(0);
  }
  void Cycles(int n, uint32_t advanceMs = 10) {
    for (int i = 0; i < n; ++i) Cycle(advanceMs);
  }
  // Error event codes queued so far (the queue is emptied).
  std::vector<int> PopErrors() {
    std::vector<int> codes;
    int16_t code, arg;
    int32_t value;
    while (Z9Log_PopError(app.Db(), &code, &arg, &value)) codes.push_back(code);
    return codes;
  }
  BoardSvcOps savedOps_;
  void Lock(uint16_t index, uint8_t bit) { Z9Db_Table(app.Db(), Z9DB_LOCKS)[index] |= bit; }
  uint8_t Bool(uint16_t i) const { return app.Bool(i); }
  void SetBool(uint16_t i, bool v) { app.SetBool(i, v); }
  float Real(uint16_t i) const {
    int32_t v = app.Dint(i);
    float f;
    std::memcpy(&f, &v, sizeof f);
    return f;
  }
  void SetReal(uint16_t i, float f) {
    int32_t v;
    std::memcpy(&v, &f, sizeof v);
    app.SetDint(i, v);
  }
  // `n` consecutive BOOL variables; answers the first index.
  uint16_t Bools(int n) {
    uint16_t first = b.AddBool();
    for (int i = 1; i < n; ++i) b.AddBool();
    return first;
  }
  uint16_t Reals(int n) {
    uint16_t first = b.AddReal();
    for (int i = 1; i < n; ++i) b.AddReal();
    return first;
  }

  z9test::TempDataRoot root;
  z9img::ImageBuilder b;
  std::vector<uint8_t> image;
  lifetest::App app;

 private:
  std::vector<SimDigitalBoard*> boards_;
  bool started_ = false;
};

}  // namespace iotest
