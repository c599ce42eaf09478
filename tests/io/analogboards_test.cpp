// The analog boards against their register-level models: calibration words
// through the serial lines, unity gain on the 16-bit scale and saturation,
// the 8-pass scan with gain codes in the channel select and both banks, a
// conversion that never finishes, output codes from the calibration, the
// start value check, and values that are not numbers.
#include "io/analogboards.h"

#include <cmath>
#include <limits>

#include "drivertest.h"
#include "iotest.h"

namespace {

using drivertest::DriverTest;

class AnalogInTest : public DriverTest {
 protected:
  SimIoBoard* Configure(int slot, int channels, std::initializer_list<uint8_t> gains = {}) {
    SimIoBoard* b = Plug(slot, SimIoKind::kAnalogIn, channels);
    BoardCfgState& c = BoardCfg_State();
    int ch = 0;
    for (uint8_t g : gains) c.analogIn[slot].gainCode[ch++] = g;
    if (channels == 16) c.analogScanChannels = 16;
    c.analogConfigured[slot] = 1;
    ++c.analogCount;
    return b;
  }
};

TEST_F(AnalogInTest, CalibrationWordsReachTheGainCodes) {
  SimIoBoard* b = Configure(0, 8);
  SimIo_SetCal(b, 2, 9000);
  SimIo_SetCal(b, 7, static_cast<uint16_t>(-12));
  SimIo_SetCal(b, 63, 0xA55A);
  AnalogBoard_InitInputs(0);
  EXPECT_EQ(AnalogBoard_InGain(0, 2), 9000);
  EXPECT_EQ(AnalogBoard_InOffset(0, 2), -12);
  EXPECT_EQ(AnalogBoard_InGain(0, 0), 8192);
  EXPECT_EQ(AnalogBoard_ReadCalWord(0, 63), 0xA55A);
  EXPECT_GE(SimIo_Conversions(b), 9);  // eight primed channels and channel 0 again
}

TEST_F(AnalogInTest, UnityGainFillsTheSixteenBitScaleAndDoubleGainSaturates) {
  SimIoBoard* b = Configure(2, 8, {0, 0, 0, 1});
  SimIo_SetCal(b, 1, 16384);  // gain code 1 doubles
  SimIo_SetVolts(b, 0, 5.0);     // half of +-10 V
  SimIo_SetVolts(b, 1, -10.0);   // the bottom
  SimIo_SetRaw(b, 2, 8191);      // the top
  SimIo_SetVolts(b, 3, 4.0);     // on +-5 V: 6554 raw, doubled past the top
  AnalogBoard_InitInputs(2);
  AnalogBoard_ScanInputs();
  EXPECT_EQ(AnalogBoard_Result(2, 0), 16384);
  EXPECT_EQ(AnalogBoard_Result(2, 1), -32768);
  EXPECT_EQ(AnalogBoard_Result(2, 2), 32764);
  EXPECT_EQ(AnalogBoard_Result(2, 3), 32767);
  // The channel select carries the gain code of the channel converted next.
  bool sawGain1 = false;
  for (const SimRegAccess& a : SimIo_Writes(b))
    if (a.offset == 2 && a.value == (3 | 1 << 3)) sawGain1 = true;
  EXPECT_TRUE(sawGain1);
}

TEST_F(AnalogInTest, SixteenChannelBoardsAlternateTheirBanks) {
  SimIoBoard* b = Configure(1, 16);
  AnalogBoard_InitInputs(1);
  for (int ch = 0; ch < 16; ++ch) SimIo_SetRaw(b, ch, 100 * (ch + 1));
  AnalogBoard_ScanInputs();
  EXPECT_EQ(AnalogBoard_Result(1, 3), 1600);
  EXPECT_EQ(AnalogBoard_Result(1, 11), 0);  // bank 1 not yet converted
  AnalogBoard_ScanInputs();  // bank 1
  EXPECT_EQ(AnalogBoard_Result(1, 8), 3600);
  EXPECT_EQ(AnalogBoard_Result(1, 11), 4800);
  EXPECT_EQ(AnalogBoard_Result(1, 15), 6400);
  SimIo_SetRaw(b, 3, 1);
  AnalogBoard_ScanInputs();  // bank 0 again
  EXPECT_EQ(AnalogBoard_Result(1, 3), 4);
}

TEST_F(AnalogInTest, AConversionThatNeverFinishesEndsTheScanAllTheSame) {
  SimIoBoard* b = Configure(0, 8);
  AnalogBoard_InitInputs(0);
  SimIo_SetRaw(b, 4, 1000);
  SimIo_SetConversionReads(b, -1);
  AnalogBoard_ScanInputs();  // bounded polls; the results are what the board holds
  EXPECT_NE(AnalogBoard_Result(0, 4), 4000);
  SimIo_SetConversionReads(b, 3);  // done after three polls of register 3
  AnalogBoard_ScanInputs();
  AnalogBoard_ScanInputs();
  EXPECT_EQ(AnalogBoard_Result(0, 4), 4000);
}

class AnalogOutTest : public DriverTest {
 protected:
  AnalogOutTest() { board = Plug(3, SimIoKind::kAnalogOut); }
  SimIoBoard* board;
};

TEST_F(AnalogOutTest, StartValuesAndTypesFromTheCalibration) {
  SimIo_SetCal(board, 44, '1' << 8);
  SimIo_SetCal(board, 40, 2000);  // below 4 mA on a 4..20 mA channel
  SimIo_SetCal(board, 45, '3' << 8);
  SimIo_SetCal(board, 41, static_cast<uint16_t>(-5000));
  SimIo_SetCal(board, 46, 'x' << 8);
  SimIo_SetCal(board, 39, 0x3300);
  AnalogBoard_LoadOutputCal(3);
  EXPECT_EQ(AnalogBoard_OutCal(3, 0).type, '1');
  EXPECT_EQ(AnalogBoard_OutCal(3, 0).startValue, 4000);
  EXPECT_EQ(AnalogBoard_OutCal(3, 1).startValue, -5000);
  EXPECT_EQ(AnalogBoard_OutCal(3, 2).type, '2');
  EXPECT_EQ(AnalogBoard_OutBoardWord(3), 0x3300);
  EXPECT_EQ(SimIo_Latches(board), 1);  // 0 then 0xFF at load
}

TEST_F(AnalogOutTest, OutputCodesFromTheCoefficients) {
  AnalogBoard_LoadOutputCal(3);  // the model: -10 V = 0, +10 V = 16383, 0 mA = 0, 20 mA = 16383
  EXPECT_EQ(AnalogBoard_WriteOutputV(3, 1, 0.0f), 8192);
  EXPECT_EQ(SimIo_OutputCode(board, 1), 8192);
  EXPECT_EQ(AnalogBoard_WriteOutputV(3, 1, 10.0f), 16383);
  EXPECT_EQ(SimIo_OutputCode(board, 1), 16383);
  EXPECT_EQ(AnalogBoard_WriteOutput(3, 2, 10.0f), 8191);
  EXPECT_NEAR(SimIo_OutputValue(board, 1), 10.0, 0.01);
  EXPECT_EQ(SimIo_OutputCode(board, 0), 0);  // other channels untouched
}

TEST_F(AnalogOutTest, ValuesThatAreNotNumbersOrOutOfRangeKeepTheChannelBits) {
  AnalogBoard_LoadOutputCal(3);
  AnalogBoard_WriteOutputV(3, 2, 1.0f);
  uint16_t before = SimIo_OutputCode(board, 2);
  int latches = SimIo_Latches(board);
  EXPECT_EQ(AnalogBoard_WriteOutputV(3, 2, std::numeric_limits<float>::quiet_NaN()), kBoardBadValue);
  EXPECT_EQ(AnalogBoard_WriteOutput(3, 2, std::numeric_limits<float>::quiet_NaN()), kBoardBadValue);
  EXPECT_EQ(SimIo_Latches(board), latches);
  EXPECT_EQ(SimIo_OutputCode(board, 2), before);
  // Far above the range: the code stops at 14 bits and lands on its own channel.
  EXPECT_EQ(AnalogBoard_WriteOutputV(3, 0, std::numeric_limits<float>::infinity()), 16383);
  EXPECT_EQ(SimIo_OutputCode(board, 0), 16383);
  EXPECT_EQ(SimIo_OutputCode(board, 2), before);
  EXPECT_EQ(AnalogBoard_WriteOutputV(3, 0, -1e30f), 0);
  EXPECT_EQ(AnalogBoard_WriteOutput(3, 4, 1.0f), kBoardBadChannel);
}

// Through the exchange: an unchanged output never reaches the board again.
class AnalogOutExchange : public iotest::IoTest {};

TEST_F(AnalogOutExchange, OutputsAreWrittenOnlyWhenTheyChange) {
  uint16_t ao = Reals(2);
  b.AddIoRecord({6, ao, 1, 0, 2, 0x9302, {'0', '2'}});
  SimIoBoard* board = SimIo_New(SimIoKind::kAnalogOut);
  SimIo_SetCal(board, 44, '0' << 8);
  SimIo_Insert(1, board);
  Start();
  SetReal(ao, 10.0f);
  SetReal(ao + 1, -10.0f);
  Cycle();
  EXPECT_EQ(SimIo_OutputCode(board, 0), 8191);  // 10 mA of 0..20
  EXPECT_EQ(SimIo_OutputCode(board, 1), 0);
  SimIo_ClearTrace(board);
  Cycles(50);
  EXPECT_TRUE(SimIo_Writes(board).empty());
  SetReal(ao + 1, 5.0f);
  Cycle();
  EXPECT_FALSE(SimIo_Writes(board).empty());
  EXPECT_NEAR(SimIo_OutputValue(board, 1), 5.0, 0.01);
  EXPECT_EQ(SimIo_OutputCode(board, 0), 8191);
  Backplane_Pull(1);
  SimIo_Delete(board);
}

}  // namespace
