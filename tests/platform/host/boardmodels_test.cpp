// Digital board models: ID bytes, inverted inputs, output latches, the
// direction mask, the register trace, pulling and the settings file.
#include "platform/host/boardmodels.h"

#include "hosttest.h"
#include "platform/host/hostpath.h"
#include "platform/host/nebsdk.h"

namespace {

class BoardModelTest : public HostTest {
 protected:
  ~BoardModelTest() override { Backplane_PullAll(); }
  // Reg and Put go over the bus, so they test the slot decoding together with the model.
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
  // Inputs read inverted, low byte at register 2 and high byte at 4: 0x01 becomes 0xFE and 0x80
  // becomes 0x7F.
  SimBoard_SetInputs(b, 0x8001);
  EXPECT_EQ(Reg(3, 2), 0xFE);
  EXPECT_EQ(Reg(3, 4), 0x7F);
  EXPECT_EQ(Reg(3, 6), 0xFF);  // no third input byte
  Put(3, 0, 0x12);
  Put(3, 2, 0x34);
  Put(3, 4, 0x56);  // no third output byte
  // Register 0 holds the low output byte and register 2 the next, giving 0x3412; the 0x56 reaches
  // no output.
  EXPECT_EQ(SimBoard_Outputs(b), 0x3412u);
  // Four reads and three writes so far. The write to register 4 counts although it changed no
  // output.
  EXPECT_EQ(SimBoard_Trace(b).size(), 7u);
  EXPECT_EQ(SimBoard_Writes(b).size(), 3u);
  SimBoard_Pull(3);
  EXPECT_EQ(Reg(3, 0), 0xFF);
  EXPECT_EQ(SimBoard_Outputs(b), 0x3412u);  // the model outlives the pull
  SimBoard_Delete(b);
}

TEST_F(BoardModelTest, TracingCanBeTurnedOffAndOnAgain) {
  SimDigitalBoard* d = SimBoard_New(46);
  SimIoBoard* q = SimIo_New(SimIoKind::kFreq);
  ASSERT_TRUE(SimBoard_Insert(3, d));
  ASSERT_TRUE(SimIo_Insert(4, q));
  SimBoard_SetTracing(d, false);
  SimIo_SetTracing(q, false);
  Put(3, 0, 0x12);
  // The registers of this board lie two addresses apart, so offset 32 is register 16. SimIo_Reg
  // takes the register number, while the trace keeps the offset.
  Put(4, 2 * 16, 3);
  EXPECT_EQ(Reg(3, 2), 0xFF);
  EXPECT_EQ(SimBoard_Outputs(d), 0x12u);  // the board works as before, untraced
  EXPECT_EQ(SimIo_Reg(q, 16), 3);
  EXPECT_TRUE(SimBoard_Trace(d).empty());
  EXPECT_TRUE(SimIo_Trace(q).empty());
  SimBoard_SetTracing(d, true);
  SimIo_SetTracing(q, true);
  Put(3, 0, 0x34);
  Put(4, 2 * 16, 5);
  // Only the access made since tracing came back on is there; the untraced ones are not added
  // later.
  EXPECT_EQ(SimBoard_Trace(d), (std::vector<SimRegAccess>{SimRegAccess{true, 0, 0x34}}));
  EXPECT_EQ(SimIo_Trace(q), (std::vector<SimRegAccess>{SimRegAccess{true, 2 * 16, 5}}));
  // The test owns both models, so they leave their slots before they are deleted; the fixture's
  // own pull then finds nothing of them.
  Backplane_PullAll();
  SimBoard_Delete(d);
  SimIo_Delete(q);
}

TEST_F(BoardModelTest, DirectionMaskLinesReadTheirOutputs) {
  SimDigitalBoard* b = SimBoard_New(30);
  SimBoard_Insert(0, b);
  // Registers 10 and 12 take the low and high bytes of the mask, and a set bit makes its line an
  // output.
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
  // The optional number after the ID sets the inputs: 0x0101 turns on the first line of both
  // bytes, so both read 0xFE. ID 200 has no shape, so slot 3 stays empty.
  WriteSettings("slot1 = digital 45\nslot2 = digital 23 0x0101\nslot3 = digital 200\n");
  EXPECT_EQ(Backplane_PlugFromSettings(), 2);
  EXPECT_EQ(Reg(1, 0), 45);
  EXPECT_EQ(Reg(2, 0), 23);
  EXPECT_EQ(Reg(2, 2), 0xFE);
  EXPECT_EQ(Reg(2, 4), 0xFE);
  EXPECT_FALSE(Backplane_IsPlugged(3));
}

TEST_F(BoardModelTest, SettingsPlugTheCounterAnalogAndPwmBoards) {
  SimBoards_Register();
  WriteSettings(
      "slot0 = counter3 counts=5,6,7\n"
      "slot1 = freq hz=1000 counts=1,2\n"
      "slot2 = analog-in channels=16 volts=2.5\n"
      "slot3 = analog-out types=01\n"
      "slot4 = pwm inputs=0x0F\n"
      "slot5 = analog-in channels=12\n"
      "slot6 = pwm colour=red\n"
      "slot7 = freq hz=x\n");
  // Slots 0 to 4 are plugged. A channel count of 12, an unknown key and a frequency that is not a
  // number each cost their slot its board.
  EXPECT_EQ(Backplane_PlugFromSettings(), 5);
  EXPECT_EQ(Reg(0, 0), '2');
  EXPECT_EQ(Reg(1, 0), 'q');
  EXPECT_EQ(Reg(2, 0), 3);
  EXPECT_EQ(Reg(3, 0), 5);
  EXPECT_EQ(Reg(4, 0), 'd');
  EXPECT_EQ(Reg(4, 2), 0xF0);  // inputs 0..3 on, active low
  for (int s = 5; s < 8; ++s) EXPECT_FALSE(Backplane_IsPlugged(s)) << s;
  // Channel 1 of the 3-counter board: latch, then four count bytes.
  Put(0, 2 * 7, 0);
  // counts=5,6,7 gives channel 1 the 6, and it turns up in the first byte read, so the low byte
  // comes first.
  EXPECT_EQ(Reg(0, 2 * 7), 6);
  // The output boards write what they put out beside their calibration.
  EXPECT_TRUE(root.Exists("host/slot3-out.txt"));
  EXPECT_TRUE(root.Exists("host/slot4-out.txt"));
}

TEST_F(BoardModelTest, CalibrationMemoryIsKeptInItsFile) {
  SimIoBoard* b = SimIo_New(SimIoKind::kFreq);
  std::string path = HostPath_HostDir() + "/cal-test.bin";
  SimIo_SetCalFile(b, path);
  SimIo_SetCal(b, 62, 0x8080);
  // Deleting the first board leaves the file as the one place the value can come from.
  SimIo_Delete(b);
  SimIoBoard* again = SimIo_New(SimIoKind::kFreq);
  // Read before the file is set, to show that a new board does not share the old one's memory.
  EXPECT_EQ(SimIo_Cal(again, 62), 0xFFFF);  // a blank memory
  SimIo_SetCalFile(again, path);
  EXPECT_EQ(SimIo_Cal(again, 62), 0x8080);
  SimIo_Delete(again);
}

TEST_F(BoardModelTest, AnalogInputConversionTakesItsReads) {
  SimIoBoard* b = SimIo_New(SimIoKind::kAnalogIn);
  SimIo_Insert(2, b);
  SimIo_SetVolts(b, 1, -5.0);
  SimIo_SetConversionReads(b, 2);
  Put(2, 2, 1);  // channel 1, gain code 0 (+-10 V)
  Put(2, 0, 0);
  Put(2, 0, 0x80);
  EXPECT_EQ(Reg(2, 6) & 0x80, 0);     // first read: still converting
  EXPECT_EQ(Reg(2, 6) & 0x80, 0x80);  // second: done
  // The result has 14 bits: register 4 holds the upper eight, register 2 the lower six in its top
  // bits. -5 V of a 10 V range is -8192 / 2 = -4096, so register 4 reads 0xC0. The cast makes that
  // -64, and -64 * 64 = -4096; unsigned it would come out as 12288.
  int raw = static_cast<int8_t>(Reg(2, 4)) * 64 + (Reg(2, 2) >> 2);
  EXPECT_EQ(raw, -4096);
  Backplane_Pull(2);
  SimIo_Delete(b);
}

}  // namespace
