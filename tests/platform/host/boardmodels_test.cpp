// Digital board models: ID bytes, inverted inputs, output latches, the
// direction mask, the register trace, pulling and the settings file.
#include "platform/host/boardmodels.h"

#include "hosttest.h"
#include "platform/host/nebsdk.h"

namespace {

class BoardModelTest : public HostTest {
 protected:
  ~BoardModelTest() override { Backplane_PullAll(); }
  uint8_t Reg(int slot, uint32_t off) { return _neb_inp(_neb_get_slot_offset(slot) + off); }
  void Put(int slot, uint32_t off, uint8_t v) { _neb_outp(_neb_get_slot_offset(slot) + off, v); }
};

TEST_F(BoardModelTest, ShapesByIdByte) {
  struct Case { uint8_t id, in, out; };
  for (Case c : {Case{45, 0, 16}, Case{47, 0, 32}, Case{16, 0, 8}, Case{44, 32, 0}, Case{23, 16, 0},
                 Case{18, 8, 0}, Case{46, 16, 16}, Case{30, 16, 16}, Case{29, 8, 8}}) {
    const SimBoardShape* s = SimBoard_ShapeOf(c.id);
    ASSERT_NE(s, nullptr) << int(c.id);
    EXPECT_EQ(s->inputs, c.in) << int(c.id);
    EXPECT_EQ(s->outputs, c.out) << int(c.id);
  }
  EXPECT_EQ(SimBoard_ShapeOf(3), nullptr);  // analog input board: not a digital model
  EXPECT_EQ(SimBoard_New(200), nullptr);
}

TEST_F(BoardModelTest, MixedBoardRegisters) {
  SimDigitalBoard* b = SimBoard_New(46);
  ASSERT_TRUE(SimBoard_Insert(3, b));
  EXPECT_EQ(Reg(3, 0), 46);
  SimBoard_SetInputs(b, 0x8001);
  EXPECT_EQ(Reg(3, 2), 0xFE);
  EXPECT_EQ(Reg(3, 4), 0x7F);
  EXPECT_EQ(Reg(3, 6), 0xFF);  // no third input byte
  Put(3, 0, 0x12);
  Put(3, 2, 0x34);
  Put(3, 4, 0x56);  // no third output byte
  EXPECT_EQ(SimBoard_Outputs(b), 0x3412u);
  EXPECT_EQ(SimBoard_Trace(b).size(), 7u);
  EXPECT_EQ(SimBoard_Writes(b).size(), 3u);
  SimBoard_Pull(3);
  EXPECT_EQ(Reg(3, 0), 0xFF);
  EXPECT_EQ(SimBoard_Outputs(b), 0x3412u);  // the model outlives the pull
  SimBoard_Delete(b);
}

TEST_F(BoardModelTest, DirectionMaskLinesReadTheirOutputs) {
  SimDigitalBoard* b = SimBoard_New(30);
  SimBoard_Insert(0, b);
  Put(0, 10, 0x0F);
  Put(0, 12, 0x00);
  EXPECT_EQ(SimBoard_DirectionMask(b), 0x000F);
  Put(0, 0, 0x05);
  SimBoard_SetInputs(b, 0x00F0);
  EXPECT_EQ(Reg(0, 2), static_cast<uint8_t>(~0xF5));
  Backplane_PullAll();
  SimBoard_Delete(b);
}

TEST_F(BoardModelTest, StandaloneRunTakesItsBoardsFromTheSettings) {
  SimBoards_Register();
  WriteSettings("slot1 = digital 45\nslot2 = digital 23 0x0101\nslot3 = digital 200\n");
  EXPECT_EQ(Backplane_PlugFromSettings(), 2);
  EXPECT_EQ(Reg(1, 0), 45);
  EXPECT_EQ(Reg(2, 0), 23);
  EXPECT_EQ(Reg(2, 2), 0xFE);
  EXPECT_EQ(Reg(2, 4), 0xFE);
  EXPECT_FALSE(Backplane_IsPlugged(3));
}

}  // namespace
