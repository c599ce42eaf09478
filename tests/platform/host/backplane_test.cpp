/*
 * Drives the backplane from both sides: through _neb_inp and _neb_outp as bus code does, and
 * through the Backplane calls that plug and pull boards. A board model is a context pointer with
 * read, write and release functions, and it gets the register offset within its slot, not the bus
 * address. The slots are state shared by the tests, so the fixture empties them when a test ends.
 */
#include "platform/host/backplane.h"

#include <array>

#include "hosttest.h"
#include "platform/host/nebsdk.h"

namespace {

// A board with one latch: writing register + 0 sets what register + 2 reads.
struct LatchBoard {
  std::array<uint8_t, 16> regs{};
  int released = 0;
};

uint8_t LatchRead(void* ctx, uint32_t reg) {
  auto* b = static_cast<LatchBoard*>(ctx);
  return reg < b->regs.size() ? b->regs[reg] : 0xFF;
}
void LatchWrite(void* ctx, uint32_t reg, uint8_t v) {
  auto* b = static_cast<LatchBoard*>(ctx);
  if (reg == 0) b->regs[2] = v;
}
void LatchRelease(void* ctx) { static_cast<LatchBoard*>(ctx)->released++; }

// Static, so it outlives the test body and is still there when the fixture pulls the boards.
LatchBoard g_fromSettings;
bool MakeLatch(int, const char* args, BoardModel* out) {
  // A false return leaves the slot empty, which the "latch refuse" line relies on.
  if (std::string(args) == "refuse") return false;
  *out = BoardModel{"latch", &g_fromSettings, LatchRead, LatchWrite, nullptr};
  return true;
}

}  // namespace

class BackplaneTest : public HostTest {
 protected:
  ~BackplaneTest() override { Backplane_PullAll(); }
};

TEST_F(BackplaneTest, SlotsReachBoardModelsAndEmptySlotsReadFF) {
  for (int s = 0; s < kBackplaneSlots; ++s) {
    EXPECT_EQ(_neb_get_slot_offset(s), Backplane_SlotBase(s));
    EXPECT_NE(Backplane_SlotBase(s), 0u);
    EXPECT_EQ(_neb_inp(Backplane_SlotBase(s) + 2), 0xFF);
  }
  // 0 means no such slot, which is why the real bases are checked to differ from it.
  EXPECT_EQ(Backplane_SlotBase(8), 0u);
  EXPECT_EQ(Backplane_SlotBase(-1), 0u);
  LatchBoard board;
  ASSERT_TRUE(Backplane_Plug(3, {"latch", &board, LatchRead, LatchWrite, LatchRelease}));
  EXPECT_FALSE(Backplane_Plug(8, {"latch", &board, LatchRead, LatchWrite, LatchRelease}));
  uint32_t base = _neb_get_slot_offset(3);
  _neb_outp(base + 0, 0x5A);
  EXPECT_EQ(_neb_inp(base + 2), 0x5A);
  EXPECT_EQ(_neb_inp(_neb_get_slot_offset(2) + 2), 0xFF);  // neighbours unaffected
  _neb_outp(0, 1);                                         // outside every window: dropped
  EXPECT_EQ(_neb_inp(0), 0xFF);
  // The first address past slot 7's window.
  EXPECT_EQ(_neb_inp(Backplane_SlotBase(7) + kBackplaneWindow), 0xFF);
  Backplane_Pull(3);
  EXPECT_EQ(board.released, 1);
  EXPECT_FALSE(Backplane_IsPlugged(3));
  EXPECT_EQ(_neb_inp(base + 2), 0xFF);
}

TEST_F(BackplaneTest, SettingsNameTheBoardsOfAStandaloneRun) {
  ASSERT_TRUE(Backplane_RegisterBoardType("latch", MakeLatch));
  // One board is plugged: "LATCH" matches the type in spite of its case, slot 2 is refused by
  // MakeLatch, and slot 4 names an unknown type.
  WriteSettings("slot1 = LATCH\nslot2 = latch refuse\nslot4 = nosuchboard\n");
  EXPECT_EQ(Backplane_PlugFromSettings(), 1);
  EXPECT_TRUE(Backplane_IsPlugged(1));
  EXPECT_FALSE(Backplane_IsPlugged(2));
  EXPECT_FALSE(Backplane_IsPlugged(4));
}
