// Board exchange against board models on the simulated backplane: inputs
// into their variables, outputs written only on change, locks, the presence
// check with pull and reinsertion, the error pass, bounded channel writes.
#include "io/boardexch.h"

#include "iotest.h"

using iotest::IdBoard;
using iotest::IoRecord;
using iotest::IoTest;

namespace {

constexpr SimRegAccess W(uint8_t offset, uint8_t value) { return {true, offset, value}; }

class DigitalExchange : public IoTest {
 protected:
  // Slot 1: 16 inputs (ID 23); slot 2: 16 outputs (ID 45).
  void SetUpBoards() {
    in = Bools(16);
    out = Bools(16);
    b.AddIoRecord({6, in, 1, 0, 16, 0x9309, {}});
    b.AddIoRecord({6, out, 2, 0, 16, 0x9303, {}});
    inBoard = Plug(1, 23);
    outBoard = Plug(2, 45);
    Start();
  }
  uint16_t in = 0, out = 0;
  SimDigitalBoard* inBoard = nullptr;
  SimDigitalBoard* outBoard = nullptr;
};

TEST_F(DigitalExchange, InputsReachTheirVariablesAsTheInvertedRegistersSay) {
  SetUpBoards();
  SimBoard_SetInputs(inBoard, 0x8005);  // inputs 0, 2 and 15 on
  Cycle();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(Bool(in + i), (i == 0 || i == 2 || i == 15) ? 1 : 0) << i;
  // What the board answered: register bits 0 for the inputs that are on.
  std::vector<SimRegAccess> t = SimBoard_Trace(inBoard);
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(t[t.size() - 2], (SimRegAccess{false, 2, 0xFA}));
  EXPECT_EQ(t[t.size() - 1], (SimRegAccess{false, 4, 0x7F}));
  SimBoard_SetInputs(inBoard, 0);
  Cycle();
  for (int i = 0; i < 16; ++i) EXPECT_EQ(Bool(in + i), 0) << i;
}

TEST_F(DigitalExchange, OutputsReachTheBoardOnlyWhenTheyChange) {
  SetUpBoards();
  Cycle();  // the first cycle writes every output, zero or not
  EXPECT_EQ(SimBoard_Writes(outBoard), (std::vector<SimRegAccess>{W(0, 0), W(2, 0)}));
  SimBoard_ClearTrace(outBoard);
  Cycles(5);
  EXPECT_TRUE(SimBoard_Writes(outBoard).empty());
  SetBool(out + 1, true);
  SetBool(out + 9, true);
  Cycle();
  EXPECT_EQ(SimBoard_Writes(outBoard), (std::vector<SimRegAccess>{W(0, 0x02), W(2, 0x02)}));
  EXPECT_EQ(SimBoard_Outputs(outBoard), 0x0202u);
  SimBoard_ClearTrace(outBoard);
  Cycles(3);
  EXPECT_TRUE(SimBoard_Writes(outBoard).empty());
  // A locked output is still read and written.
  Lock(out + 9, Z9LOCK_8BIT);
  SetBool(out + 9, false);
  Cycle();
  EXPECT_EQ(SimBoard_Outputs(outBoard), 0x0002u);
}

TEST_F(DigitalExchange, LockedInputKeepsItsForcedValue) {
  SetUpBoards();
  Lock(in + 3, Z9LOCK_8BIT);
  SetBool(in + 3, true);
  Lock(in + 4, Z9LOCK_32BIT);  // another class's bit guards nothing here
  SimBoard_SetInputs(inBoard, 0x0010);
  Cycles(3);
  EXPECT_EQ(Bool(in + 3), 1);
  EXPECT_EQ(Bool(in + 4), 1);
  SimBoard_SetInputs(inBoard, 0x0008);
  Cycle();
  EXPECT_EQ(Bool(in + 3), 1);
  EXPECT_EQ(Bool(in + 4), 0);
}

TEST_F(DigitalExchange, PulledBoardRaisesItsErrorAndReinsertedIsConfiguredAgain) {
  SetUpBoards();
  SetBool(out + 0, true);
  Cycles(2);
  PopErrors();
  SimBoard_Pull(2);
  SimBoard_Pull(1);
  SimBoard_SetInputs(inBoard, 0xFFFF);
  Cycle();
  EXPECT_EQ(g_boardState.ok[1], 0);
  EXPECT_EQ(g_boardState.ok[2], 0);
  EXPECT_EQ(Bool(in), 0);  // out of the exchange: the variables keep their values
  Cycle(kBoardErrorPassMs);  // the error pass reports both records
  EXPECT_EQ(PopErrors(), (std::vector<int>{501, 502}));
  Cycle(kBoardErrorPassMs - 20);
  EXPECT_TRUE(PopErrors().empty());
  Cycle(kBoardErrorPassMs);
  EXPECT_EQ(PopErrors(), (std::vector<int>{501, 502}));
  // Misses count to 3 and stop there; the board comes back.
  EXPECT_EQ(g_boardState.missCount[2], 3);
  SimBoard_ClearTrace(outBoard);
  SimBoard_Insert(2, outBoard);
  SimBoard_Insert(1, inBoard);
  Cycle();
  EXPECT_EQ(g_boardState.ok[1], 1);
  EXPECT_EQ(g_boardState.ok[2], 1);
  EXPECT_EQ(g_boardState.missCount[2], 0);
  EXPECT_EQ(Bool(in + 15), 1);
  // Set up again in the same call (ID read) and every output rewritten.
  EXPECT_EQ(SimBoard_Writes(outBoard), (std::vector<SimRegAccess>{W(0, 0x01), W(2, 0)}));
  Cycle(kBoardErrorPassMs);
  EXPECT_TRUE(PopErrors().empty());
}

TEST_F(IoTest, BoardInSlot4IsNotCheckedAndStaysInTheExchange) {
  uint16_t in = Bools(8);
  b.AddIoRecord({6, in, 4, 0, 8, 0x9310, {}});
  SimDigitalBoard* board = Plug(4, 18);
  Start();
  Cycle();
  SimBoard_Pull(4);
  Cycles(2);
  EXPECT_EQ(g_boardState.ok[4], 1);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(Bool(in + i), 0);  // an empty slot reads 0xFF
  (void)board;
}

TEST_F(IoTest, MixedBoardWithDirectionMask) {
  uint16_t in = Bools(16), out = Bools(16);
  b.AddIoRecord({6, in, 0, 0, 16, 0x9308A, {0x0F00}});
  b.AddIoRecord({6, out, 0, 1, 16, 0x9308B, {}});
  SimDigitalBoard* board = Plug(0, 30);
  Start();
  SimBoard_SetInputs(board, 0xFFFF);
  SetBool(out + 8, true);
  Cycle();
  EXPECT_EQ(SimBoard_DirectionMask(board), 0x0F00);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(Bool(in + i), (i >= 8 && i < 12) ? 0 : 1) << i;
  EXPECT_EQ(SimBoard_Outputs(board), 0x0100u);
}

TEST_F(IoTest, BoardWithAnotherIdStaysOutAndIsReported) {
  uint16_t in = Bools(8);
  b.AddIoRecord({6, in, 0, 0, 8, 0x9310, {}});
  Plug(0, 19);  // an 8-input board of another type
  Start();
  Cycle(kBoardErrorPassMs);
  EXPECT_EQ(g_boardState.ok[0], 0);
  EXPECT_EQ(PopErrors(), std::vector<int>{500});
}

// A record near the end of its table: the channels past the table's capacity
// are never written, nor past the family's count.
TEST_F(IoTest, ChannelWritesStayInsideTheTableAndTheFamily) {
  uint16_t v = Bools(4);
  b.AddIoRecord({6, static_cast<uint16_t>(v + 2), 0, 0, 32, 0x9304, {}});  // 32 inputs at the end
  uint16_t sentinel = b.AddInt(0x5555);
  uint16_t freq = Reals(3);
  uint16_t after = b.AddDint(77);
  b.AddIoRecord({6, freq, 3, 0, 2, 0x9322F, {}});  // two channels of eight
  SimDigitalBoard* board = Plug(0, 44);
  SimIoBoard* freqBoard = SimIo_New(SimIoKind::kFreq);
  for (int i = 0; i < 8; ++i) SimIo_SetHz(freqBoard, i, 100.0 + i);  // the scan averages 100 + i Hz
  SimIo_Insert(3, freqBoard);
  Start();
  SimBoard_SetInputs(board, 0xFFFFFFFF);
  const Z9DbTable& t8 = app.Db()->table[Z9DB_VAR8];
  uint8_t* end = Z9Db_Table(app.Db(), Z9DB_VAR8) + t8.capacity;
  std::vector<uint8_t> beyond(end, end + 8);
  Cycle();
  ASSERT_NE(BoardIO_SlotBlock(3), nullptr);
  Cycle();
  EXPECT_EQ(Bool(v + 2), 1);
  EXPECT_EQ(Bool(v + 3), 1);
  EXPECT_EQ(std::vector<uint8_t>(end, end + 8), beyond);
  EXPECT_EQ(z9::LoadLE16(Z9Db_Table(app.Db(), Z9DB_VAR16) + 2 * sentinel), 0x5555);
  EXPECT_EQ(app.Dint(freq), 100);
  EXPECT_EQ(app.Dint(freq + 1), 101);
  EXPECT_EQ(app.Dint(freq + 2), 0);
  EXPECT_EQ(app.Dint(after), 77);
  Backplane_Pull(3);
  SimIo_Delete(freqBoard);
}

// The analog input board: range codes and their full scale, the acceptance
// window, averaging.
TEST_F(IoTest, AnalogInputsScaleByRangeCode) {
  uint16_t ai = Reals(8);
  std::vector<int32_t> p = {8, 8, 8, 12, 5, 6, 7, 9};
  p.resize(19, 0);
  p[16] = z9img::IoParamReal(2000.0f);  // window off (both beyond +-1000)
  p[17] = z9img::IoParamReal(-2000.0f);
  p[18] = 1;
  b.AddIoRecord({6, ai, 1, 0, 8, 0x930108, p});
  // A board model whose calibration doubles every gain code (16384), so that
  // the 14-bit conversions reach the ends of the 16-bit scale.
  SimIoBoard* board = SimIo_New(SimIoKind::kAnalogIn);
  for (int g = 0; g < 5; ++g) SimIo_SetCal(board, g, 16384);
  SimIo_Insert(1, board);
  Start();
  int raws[8] = {8191, -8192, 2048, 2048, 8191, -2048, 0, 1024};  // 32767, -32768, 16384, ... on 16 bits
  for (int i = 0; i < 8; ++i) SimIo_SetRaw(board, i, raws[i]);
  Cycle();
  EXPECT_EQ(Real(ai + 0), 10.0f);
  EXPECT_EQ(Real(ai + 1), -10.0f);
  EXPECT_EQ(Real(ai + 2), 5.0f);
  EXPECT_EQ(Real(ai + 3), 5.0f);  // code 12 reads as code 8
  EXPECT_EQ(Real(ai + 4), 2.5f);
  EXPECT_EQ(Real(ai + 5), -10.0f);
  EXPECT_EQ(Real(ai + 6), 0.0f);
  EXPECT_EQ(Real(ai + 7), 1.25f);
  EXPECT_EQ(BoardCfg_State().analogIn[1].gainCode[3], 0);
  EXPECT_TRUE(BoardSvc_Called("AnalogBoard_InitInputs 1"));
  Backplane_Pull(1);
  SimIo_Delete(board);
}

TEST_F(IoTest, AnalogOutputUnchangedIsNeverWrittenAgain) {
  uint16_t ao = Reals(2);
  b.AddIoRecord({6, ao, 0, 0, 2, 0x9302, {'0', 'V'}});
  IdBoard board{5};
  Backplane_Plug(0, board.Model());
  Start();
  SetReal(ao, 25.0f);
  SetReal(ao + 1, -3.5f);
  Cycle();
  EXPECT_TRUE(BoardSvc_Called("AnalogBoard_WriteOutput 0 0 20"));  // current output, limited
  EXPECT_TRUE(BoardSvc_Called("AnalogBoard_WriteOutputV 0 1 -3.5"));
  BoardSvc_ClearCalls();
  Cycles(1000);
  EXPECT_TRUE(BoardSvc_Calls().empty());
  SetReal(ao + 1, 4.0f);
  Cycle();
  EXPECT_EQ(BoardSvc_Calls(), std::vector<std::string>{"AnalogBoard_WriteOutputV 0 1 4"});
}

}  // namespace
