// The two counter boards against their register-level models: checks,
// modes, latched counts, the shared register 15, totals once a second that
// follow a count stepping back, the calibration memory protocol with its
// defaults and its never-ready fault, frequencies with the high range, the
// auto range and the period timeout, pair counts and wrapped readings.
#include "io/counterboards.h"

#include "drivertest.h"

namespace {

using drivertest::DriverTest;

class Counter3Test : public DriverTest {
 protected:
  Counter3Test() { board = Plug(2, SimIoKind::kCounter3); }
  SimIoBoard* board;
};

TEST_F(Counter3Test, ChecksInOrder) {
  EXPECT_EQ(CounterBoard_Check(8, 9), kBoardBadSlot);
  EXPECT_EQ(CounterBoard_Check(-1, 0), kBoardBadSlot);
  EXPECT_EQ(CounterBoard_Check(3, 9), kBoardWrongId);  // empty slot
  EXPECT_EQ(CounterBoard_Check(2, 3), kBoardBadChannel);
  EXPECT_EQ(CounterBoard_Check(2, 2), kBoardOk);
  SimIo_ClearTrace(board);
  EXPECT_EQ(CounterBoard_SetMode(2, 3, 1), kBoardBadChannel);
  EXPECT_EQ(CounterBoard_SetMode(2, 0, 4), kBoardBadValue);
  EXPECT_EQ(CounterBoard_SetPolarity(2, 0, 2), kBoardBadValue);
  EXPECT_TRUE(SimIo_Writes(board).empty());  // refused calls touch nothing
}

TEST_F(Counter3Test, ModeAndPolarityGoToTheControlRegister) {
  EXPECT_EQ(CounterBoard_SetMode(2, 1, 3), 0);
  EXPECT_EQ(CounterBoard_SetPolarity(2, 1, 1), 0);
  EXPECT_EQ(SimIo_Control(board, 1), 1 + 2 * 3);
  SimIo_SetFlag(board, 1, true);
  EXPECT_EQ(CounterBoard_ReadFlag(2, 1), 1);
  EXPECT_EQ(CounterBoard_ReadFlag(2, 0), 0);
}

TEST_F(Counter3Test, InitClearsBitZeroOfTheBoardRegister) {
  SimIo_ClearTrace(board);
  CounterBoard_Init(2);
  EXPECT_EQ(SimIo_BoardRegister(board), 0x00);  // the model starts with 0x01
  EXPECT_EQ(WritesTo(board, 15), std::vector<uint8_t>{0x00});
  SimIo_ClearTrace(board);
  CounterBoard_Init(2);  // reads 0: nothing written back
  EXPECT_TRUE(WritesTo(board, 15).empty());
}

TEST_F(Counter3Test, ChannelTwoTopByteAndTheBoardRegisterShareRegister15) {
  SimIo_SetCount(board, 2, 0xA1B2C3D4);
  EXPECT_EQ(CounterBoard_Read(2, 2), 0xA1B2C3D4u);
  // Once the latch is read out, register 15 is the board register again.
  EXPECT_EQ(Board_ReadByte(2, 30), SimIo_BoardRegister(board));
  SimIo_SetCount(board, 0, 0x01020304);
  EXPECT_EQ(CounterBoard_Read(2, 0), 0x01020304u);
  std::vector<SimRegAccess> t = SimIo_Trace(board);
  ASSERT_GE(t.size(), 5u);
  EXPECT_EQ(t[t.size() - 5], (SimRegAccess{true, 4, 0}));  // latch: register 2 := 0
}

TEST_F(Counter3Test, TotalsOnceASecondFollowACountThatStepsBack) {
  BoardCfg_State().counterConfigured[2] = 1;
  SetRun(2, 0, true);
  CounterBoard_Accumulate(500);  // not yet a second since the last one (0)
  SimIo_SetCount(board, 0, 100);
  SimIo_SetCount(board, 1, 40);
  CounterBoard_Accumulate(1500);
  EXPECT_EQ(Total(2, 0), 100u);
  EXPECT_EQ(Total(2, 1), 0u);  // disabled: keeps its total and its reference
  SimIo_AddCount(board, 0, -5);
  CounterBoard_Accumulate(2000);  // only 500 ms later: nothing
  EXPECT_EQ(Total(2, 0), 100u);
  CounterBoard_Accumulate(2600);
  EXPECT_EQ(Total(2, 0), 95u);
  // Across the 32-bit wrap of the hardware count.
  SimIo_SetCount(board, 0, 0xFFFFFFF0u);
  CounterBoard_Accumulate(3700);
  SimIo_AddCount(board, 0, 0x20);
  CounterBoard_Accumulate(4800);
  EXPECT_EQ(Total(2, 0), 95u + (0xFFFFFFF0u - 95u) + 0x20u);
}

class FreqTest : public DriverTest {
 protected:
  FreqTest() { board = Plug(1, SimIoKind::kFreq); }
  // A signed memory with the given modes (words 40..47).
  void Sign(std::initializer_list<uint16_t> modes) {
    SimIo_SetCal(board, 62, kFreqCalSignature);
    SimIo_SetCal(board, 63, kFreqCalVersion);
    int w = 40;
    for (uint16_t m : modes) SimIo_SetCal(board, w++, m);
    for (int word : {52, 56, 57, 58, 59}) SimIo_SetCal(board, word, 0);
  }
  void Configure() { BoardCfg_State().freqConfigured[1] = 2, BoardCfg_State().freqCount = 1; }
  SimIoBoard* board;
};

TEST_F(FreqTest, ChannelEightIsRefusedOnAnEightChannelBoard) {
  EXPECT_EQ(FreqBoard_Check(1, 7), kBoardOk);
  EXPECT_EQ(FreqBoard_Check(1, 8), kBoardBadChannel);
  EXPECT_EQ(FreqBoard_Check(9, 8), kBoardBadSlot);
  EXPECT_EQ(FreqBoard_Check(2, 0), kBoardWrongId);
  SimIo_ClearTrace(board);
  EXPECT_EQ(FreqBoard_SetMode(1, 8, 3), kBoardBadChannel);
  EXPECT_EQ(FreqBoard_SetRange(1, 8, true), kBoardBadChannel);
  EXPECT_EQ(FreqBoard_RestartChannel(1, 8), kBoardBadChannel);
  EXPECT_TRUE(SimIo_Writes(board).empty());
  EXPECT_EQ(FreqBoard_SetFilter(1, 8, 5), kBoardBadWord);
  EXPECT_EQ(FreqBoard_SetFilter(1, 0, 0x8000), kBoardBadWord);
  EXPECT_EQ(FreqBoard_SetMode(1, 0, 5), kBoardBadWord);
}

TEST_F(FreqTest, AnUnsignedMemoryGetsTheDefaults) {
  EXPECT_EQ(FreqBoard_Init(1), 0);
  EXPECT_EQ(SimIo_Cal(board, 62), 0x8080);
  EXPECT_EQ(SimIo_Cal(board, 63), 0x0500);
  for (int w = 40; w < 48; ++w) EXPECT_EQ(SimIo_Cal(board, w), 3) << w;
  EXPECT_EQ(SimIo_Cal(board, 52), 0);
  for (int w = 56; w < 59; ++w) EXPECT_EQ(SimIo_Cal(board, w), 1) << w;
  EXPECT_EQ(SimIo_Cal(board, 59), 0);
  for (int ch = 0; ch < 8; ++ch) EXPECT_EQ(FreqBoard_Mode(1, ch), 3);
  // A second start finds the signature and writes nothing more.
  int writes = SimIo_CalWrites(board);
  EXPECT_EQ(FreqBoard_Init(1), 0);
  EXPECT_EQ(SimIo_CalWrites(board), writes);
}

TEST_F(FreqTest, ASignedMemoryIsLoaded) {
  Sign({0, 99, 3, 3, 2, 2, 4, 4});
  SimIo_SetCal(board, 52, 0x05);
  SimIo_SetCal(board, 56, 300);
  SimIo_SetCal(board, 59, 0x3C);
  SimIo_SetCal(board, 33, 0x1234);
  SimIo_ClearTrace(board);
  EXPECT_EQ(FreqBoard_Init(1), 0);
  EXPECT_EQ(SimIo_CalWrites(board), 0);
  EXPECT_EQ(FreqBoard_Mode(1, 0), 0);  // pair 0 in mode 0, channel 1's word skipped
  EXPECT_EQ(FreqBoard_Mode(1, 4), 2);  // recorded under 4 too, until channel 4 loads its own
  EXPECT_EQ(FreqBoard_Mode(1, 2), 3);
  EXPECT_EQ(SimIo_Reg(board, 0), 0x05);
  EXPECT_EQ(SimIo_Reg(board, 5), 0x0C);
  EXPECT_EQ(SimIo_Reg(board, 6), 0x03);
  EXPECT_EQ(WritesTo(board, 24), (std::vector<uint8_t>{(300 & 0x7F) * 2, 300 >> 7}));
  EXPECT_EQ(FreqBoard_ChannelWord(1, 1), 0x1234);
  EXPECT_EQ(SimIo_Reg(board, 10) & 0x08, 0x08);  // pair 3 in mode 4
  EXPECT_EQ(SimIo_Reg(board, 8) & 0x30, 0x30);    // channels 4 and 5 in frequency mode
}

TEST_F(FreqTest, CalibrationWordsRoundTripThroughTheSerialLines) {
  EXPECT_EQ(FreqBoard_EepromWrite(1, 10, 0xBEEF), 0);
  EXPECT_EQ(SimIo_Cal(board, 10), 0xBEEF);
  uint16_t v = 0;
  EXPECT_EQ(FreqBoard_EepromRead(1, 10, &v), 0);
  EXPECT_EQ(v, 0xBEEF);
  SimIo_SetCal(board, 63, 0x0102);
  EXPECT_EQ(FreqBoard_EepromRead(1, 63, &v), 0);
  EXPECT_EQ(v, 0x0102);
  EXPECT_EQ(FreqBoard_EepromRead(1, 64, &v), kBoardBadWord);
  EXPECT_EQ(FreqBoard_EepromWrite(1, -1, 0), kBoardBadWord);
  EXPECT_EQ(FreqBoard_EepromWrite(8, 1, 0), kBoardBadSlot);
}

TEST_F(FreqTest, AMemoryThatIsNeverReadyAnswers15) {
  SimIo_SetCalBusyReads(board, -1);
  EXPECT_EQ(FreqBoard_EepromWrite(1, 5, 0x1111), kFreqCalWriteNotReady);
  EXPECT_EQ(WritesTo(board, 1).back(), 0xF0);
}

TEST_F(FreqTest, FrequencyFromThePeriodAndThePeriodTimeout) {
  Sign({2, 2, 2, 2, 2, 2, 2, 2});
  FreqBoard_Init(1);
  FreqBoard_SetTimeout(1, 0, 100);
  SimIo_SetHz(board, 0, 2000.0);  // period 50,000
  uint32_t hz = 0;
  EXPECT_EQ(FreqBoard_ReadFrequency(1, 0, &hz), 0);
  EXPECT_EQ(hz, 2000u);
  SimIo_SetHz(board, 0, 0.0);  // the input stands still: period 0
  HostFakeClock_AdvanceMs(50);
  EXPECT_EQ(FreqBoard_ReadFrequency(1, 0, &hz), 0);
  EXPECT_EQ(hz, 2000u);  // the stored period within the timeout
  HostFakeClock_AdvanceMs(60);
  EXPECT_EQ(FreqBoard_ReadFrequency(1, 0, &hz), kBoardFreqTimeout);
  EXPECT_EQ(hz, 0u);
  // The high range divides the input by 10; the driver scales it back.
  FreqBoard_SetRange(1, 1, true);
  SimIo_SetHz(board, 1, 50000.0);
  EXPECT_EQ(FreqBoard_ReadFrequency(1, 1, &hz), 0);
  EXPECT_EQ(hz, 50000u);
}

TEST_F(FreqTest, AutoRangeSwitchesUpAt3600AndBackAt900) {
  Sign({2, 2, 2, 2, 2, 2, 2, 2});
  FreqBoard_Init(1);
  Configure();
  FreqBoard_SetAveraging(1, 0);
  FreqBoard_SetRangeSetting(1, 3, kFreqRangeAuto);
  SimIo_SetHz(board, 3, 3600.0);
  HostFakeClock_AdvanceMs(10);
  FreqBoard_Scan(HostTime_TickMs());
  EXPECT_TRUE(FreqBoard_IsHighRange(1, 3));
  EXPECT_EQ(SimIo_Reg(board, 9), 0x08);
  EXPECT_EQ(Total(1, 3), 3600u);  // the averaged value, read again after the switch
  SimIo_SetHz(board, 3, 900.0);
  HostFakeClock_AdvanceMs(2);
  FreqBoard_Scan(HostTime_TickMs());  // within 5 ms of the change: skipped
  EXPECT_TRUE(FreqBoard_IsHighRange(1, 3));
  HostFakeClock_AdvanceMs(10);
  FreqBoard_Scan(HostTime_TickMs());
  EXPECT_FALSE(FreqBoard_IsHighRange(1, 3));
  EXPECT_EQ(Total(1, 3), 900u);
}

TEST_F(FreqTest, AveragingOverItsPeriod) {
  Sign({2, 2, 2, 2, 2, 2, 2, 2});
  FreqBoard_Init(1);
  Configure();
  FreqBoard_SetAveraging(1, 100);
  SimIo_SetHz(board, 0, 1000.0);
  for (int i = 0; i < 4; ++i) {
    HostFakeClock_AdvanceMs(24);
    FreqBoard_Scan(HostTime_TickMs());
  }
  EXPECT_EQ(Total(1, 0), 0u);  // not yet due
  SimIo_SetHz(board, 0, 2000.0);
  HostFakeClock_AdvanceMs(24);
  FreqBoard_Scan(HostTime_TickMs());
  EXPECT_EQ(Total(1, 0), 1200u);  // (4 x 1000 + 2000) / 5
}

TEST_F(FreqTest, CountersAndPairsEveryTwoSeconds) {
  Sign({3, 3, 3, 3, 3, 3, 3, 3});
  FreqBoard_Init(1);
  Configure();
  FreqBoard_SetMode(1, 2, 4);  // pair 1: channels 2 and 3, recorded under 1 and 5
  EXPECT_EQ(FreqBoard_Mode(1, 1), 4);
  SetRun(1, 0, true);
  SetRun(1, 1, true);
  SimIo_SetCount(board, 0, 70);
  SimIo_SetCount(board, 2, 50);
  SimIo_SetCount(board, 3, 20);
  FreqBoard_Scan(1000);  // not yet two seconds
  EXPECT_EQ(Total(1, 0), 0u);
  FreqBoard_Scan(2500);
  EXPECT_EQ(Total(1, 0), 70u);
  EXPECT_EQ(Total(1, 1), 30u);  // pair 1: 50 - 20
  EXPECT_EQ(FreqBoard_ReadCount(1, 1), 30u);
  EXPECT_EQ(FreqBoard_ReadCount(1, 0), 70u);
}

TEST_F(FreqTest, AReadingBelowTheReferenceIsWrapped) {
  Sign({3, 3, 3, 3, 3, 3, 3, 3});
  FreqBoard_Init(1);
  SimIo_SetCount(board, 5, 100);
  bool wrapped = true;
  EXPECT_EQ(FreqBoard_ReadCounter(1, 5, &wrapped), 100u);
  EXPECT_FALSE(wrapped);
  SimIo_SetCount(board, 5, 90);
  EXPECT_EQ(FreqBoard_ReadCounter(1, 5, &wrapped), 90u);
  EXPECT_TRUE(wrapped);
  SimIo_SetCount(board, 5, 95);
  FreqBoard_ReadCounter(1, 5, &wrapped);
  EXPECT_TRUE(wrapped);  // still below the reference (100)
  FreqBoard_RestartChannel(1, 5);
  EXPECT_EQ(SimIo_Count(board, 5), 0u);
  EXPECT_EQ(FreqBoard_ReadCounter(1, 5, &wrapped), 0u);
  EXPECT_FALSE(wrapped);  // the first reading after a restart is the new reference
}

TEST_F(FreqTest, PairModeZeroSetsItsRegisters) {
  Sign({3, 3, 3, 3, 3, 3, 3, 3});
  FreqBoard_Init(1);
  FreqBoard_SetMode(1, 4, 2);  // frequency bit of channel 4
  FreqBoard_SetMode(1, 5, 0);  // pair 2
  EXPECT_EQ(SimIo_Reg(board, 4), 0x04);
  EXPECT_EQ(SimIo_Reg(board, 10), 0x00);
  EXPECT_EQ(SimIo_Reg(board, 8), 0x00);  // both frequency bits of the pair cleared
  EXPECT_EQ(SimIo_Cal(board, 44), 0);
  EXPECT_EQ(SimIo_Cal(board, 45), 0);
  EXPECT_GE(SimIo_Restarts(board, 4), 2);
}

TEST_F(FreqTest, FiltersAndInputOptionsReachTheirRegistersAndWords) {
  Sign({3, 3, 3, 3, 3, 3, 3, 3});
  FreqBoard_Init(1);
  SimIo_ClearTrace(board);
  EXPECT_EQ(FreqBoard_SetFilter(1, 5, 0x1234), 0);  // channels 4..7 share group 2
  EXPECT_EQ(WritesTo(board, 26), (std::vector<uint8_t>{(0x1234 & 0x7F) * 2, 0x1234 >> 7}));
  EXPECT_EQ(WritesTo(board, 27), (std::vector<uint8_t>{0, 1}));
  EXPECT_EQ(SimIo_Cal(board, 58), 0x1234);
  EXPECT_EQ(FreqBoard_SetFilterEnable(1, 6, true), 0);
  EXPECT_EQ(FreqBoard_SetFilterEnable(1, 1, true), 0);
  EXPECT_EQ(SimIo_Reg(board, 5), 0x02);
  EXPECT_EQ(SimIo_Reg(board, 6), 0x04);
  EXPECT_EQ(SimIo_Cal(board, 59), 0x42);
  EXPECT_EQ(FreqBoard_SetInputOption(1, 7, true), 0);
  EXPECT_EQ(SimIo_Reg(board, 0), 0x80);
  EXPECT_EQ(SimIo_Cal(board, 52), 0x80);
  // The same settings again write no calibration word.
  int writes = SimIo_CalWrites(board);
  FreqBoard_SetInputOption(1, 7, true);
  FreqBoard_SetFilter(1, 4, 0x1234);
  EXPECT_EQ(SimIo_CalWrites(board), writes);
}

}  // namespace
