// Entry points of the board I/O driver: record decoding, hot start and
// on-line change checks with BoardIoData, the ordered close.
#include "io/boardio.h"

#include "iotest.h"

using iotest::IoRecord;
using iotest::IoTest;

namespace {

TEST(BoardIoRecord, FieldsAndParametersAreReadWithinTheRecord) {
  z9img::Bytes a = z9img::EncodeIoRecord({6, 7, 3, 1, 16, 0x9309, {11, -2}});
  z9img::Bytes list = a;
  // Little-endian words: length 8, kind 2, first channel 9, slot 5. The record ends there, so
  // group and type code must read as 0 and not as the bytes that follow.
  list.insert(list.end(), {8, 0, 2, 0, 9, 0, 5, 0});  // a short record of another kind
  // A length of 0 ends the list; the reader gets only a pointer and has no other way to find the
  // end.
  list.insert(list.end(), {0, 0});
  std::vector<IoRec> recs;
  BoardIO_ForEachRecord(list.data(), [&](const IoRec& r) { recs.push_back(r); });
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].head.firstChannel, 7);
  EXPECT_EQ(recs[0].head.slot, 3);
  EXPECT_EQ(recs[0].head.group, 1);
  EXPECT_EQ(recs[0].head.channelCount, 16);
  EXPECT_EQ(recs[0].head.typeCode, 0x9309);
  EXPECT_EQ(recs[0].ParamCount(), 2u);
  EXPECT_EQ(recs[0].Param(1), -2);
  EXPECT_EQ(recs[0].Param(2), 0);  // past the record
  EXPECT_EQ(recs[1].head.kind, 2);
  EXPECT_EQ(recs[1].head.slot, 5);
  EXPECT_EQ(recs[1].head.group, 0);  // past its 8 bytes
  EXPECT_EQ(recs[1].head.typeCode, 0);
  EXPECT_EQ(BoardIO_DataSize(), 1072u);
}

TEST_F(IoTest, AnEmptyListDoesNothing) {
  const uint8_t none[2] = {0, 0};
  EXPECT_EQ(BoardIO_CheckHotRestart(none, nullptr), 0);
  EXPECT_EQ(BoardIO_Exchange(none, nullptr, nullptr), 0);
  BoardSvc_ClearCalls();
  // With the flag at 0 this is a later cycle, so the services called by every first cycle must not
  // appear either.
  FirstCycleFlag.store(0);
  EXPECT_EQ(BoardIO_Exchange(none, nullptr, nullptr), 0);
  EXPECT_TRUE(BoardSvc_Calls().empty());
}

// Tests call Build, then RunAndSave, then Hot with either the same image or one from Rebuild that
// differs in a board type. Default pseudoType values agree, so a test changes only what it names.
class HotStart : public IoTest {
 protected:
  // Slot 1: 16 outputs; slot 2: 16 inputs; an HMI-less slot status board 12.
  void Build(int32_t slot1Type, int32_t pseudoType = 1) {
    // The order matters: Rebuild refers to these channels by the fixed numbers 1 and 17.
    out = Bools(16);
    in = Bools(16);
    b.AddIoRecord({6, out, 1, 0, 16, slot1Type, {}});
    b.AddIoRecord({6, in, 2, 0, 16, 0x9309, {}});
    b.AddIoRecord({6, 0, 12, 0, 0, pseudoType, {}});
  }
  void RunAndSave() {
    Plug(1, 45);
    Plug(2, 23);
    Start();
    Cycles(3);
    // Written after the cycles and before the image is saved, so only a hot start that keeps the
    // block can bring it back.
    z9::StoreLE32(BoardIO_SlotBlock(1) + 40, 0xABCD);  // a counter total kept in the block
    app.Stop();
    saved = app.SaveImage();
    // The cycle after the hot start must configure the boards again.
    FirstCycleFlag.store(1);
  }
  std::vector<uint8_t> Rebuild(int32_t slot1Type, int32_t pseudoType = 1) {
    z9img::ImageBuilder other;
    other.AddVars(z9img::VarClass::Bit8, 32);
    other.AddIoRecord({6, 1, 1, 0, 16, slot1Type, {}});
    other.AddIoRecord({6, 17, 2, 0, 16, 0x9309, {}});
    other.AddIoRecord({6, 0, 12, 0, 0, pseudoType, {}});
    other.AddProgram({lifetest::op::kRet});
    return other.Build();
  }
  uint16_t out = 0, in = 0;
  std::vector<uint8_t> saved;
};

TEST_F(HotStart, KeepsBoardIoData) {
  Build(0x9303);
  RunAndSave();
  ASSERT_EQ(app.Hot(image, saved), 0);
  uint8_t* data = Z9Db_Table(app.Db(), Z9DB_BOARDIO);
  // The data begins with one 32-bit type per slot, so slot 1 is at 4 and slot 2 at 8. The 128-byte
  // slot blocks follow from 32, which puts slot 1 at 160. This is checked before any cycle, so the
  // values come from the saved image.
  EXPECT_EQ(z9::LoadLE32(data + 4), 0x9303u);
  EXPECT_EQ(z9::LoadLE32(data + 8), 0x9309u);
  EXPECT_EQ(z9::LoadLE32(BoardIO_SlotBlock(1) + 40), 0xABCDu);
  EXPECT_EQ(BoardIO_SlotBlock(1), data + 32 + 128);
  Cycle();
  EXPECT_EQ(g_boardState.ok[1], 1);
  EXPECT_EQ(z9::LoadLE32(data + 4), 0x9303u);
}

TEST_F(HotStart, AChangedBoardLayoutRefusesIt) {
  Build(0x9303);
  RunAndSave();
  EXPECT_EQ(app.Hot(Rebuild(0x9314), saved), 45);
  // The driver queues the reason first, then the refused start queues its own code, which Hot also
  // returns.
  EXPECT_EQ(PopErrors(), (std::vector<int>{511, 45}));
}

// Only slot 12 changes, from type 1 to 154; the same refusal then carries 527 in place of 511.
TEST_F(HotStart, AChangedPseudoBoardAbove9Queues527) {
  Build(0x9303);
  RunAndSave();
  EXPECT_EQ(app.Hot(Rebuild(0x9303, 154), saved), 45);
  EXPECT_EQ(PopErrors(), (std::vector<int>{527, 45}));
}

// After a process restart no configuration has recorded the types yet: the
// backplane slots are compared with the BoardIoData of the image.
TEST_F(HotStart, AfterARestartComparesTheSlotTypesOfTheImage) {
  Build(0x9303);
  RunAndSave();
  g_boardState = BoardSlotState{};  // a new process
  ASSERT_EQ(app.Hot(image, saved), 0);
  Cycle();
  EXPECT_EQ(g_boardState.ok[1], 1);
  app.Stop();
  std::vector<uint8_t> again = app.SaveImage();
  // The cycle above recorded the types again; without clearing them once more the refusal could
  // come from that record and not from the image.
  g_boardState = BoardSlotState{};
  EXPECT_EQ(app.Hot(Rebuild(0x9314), again), 45);
  EXPECT_EQ(PopErrors(), (std::vector<int>{511, 45}));
}

TEST_F(IoTest, OnLineChangeAddingARecordLeavesItUnconfigured) {
  uint16_t in = Bools(8);
  b.AddIoRecord({6, in, 3, 0, 8, 0x9310, {}});
  Plug(3, 18);
  Start();
  Cycle();
  // The same application with a second board added.
  z9img::ImageBuilder changed = b;
  changed.AddIoRecord({6, in, 4, 0, 8, 0x9316, {}});
  std::vector<uint8_t> img = changed.Build();
  iotest::VmCopy code(img);
  // Calls the check directly against the running database. The added board is reported as 514, but
  // the result is 1, not the refusal code 45.
  EXPECT_EQ(BoardIO_CheckHotRestart(Z9Code_IoConfig(code.Code()), app.Db()), 1);  // type 0 recorded for 4
  EXPECT_EQ(PopErrors(), std::vector<int>{514});
}

TEST_F(IoTest, CloseStopsServicesInOrderAndEndsThePlugins) {
  b.AddIoRecord({6, 0, 40, 0, 0, 16, {1}});
  b.AddIoRecord({6, 0, 41, 0, 0, 5, {2, 9600}});
  Start();
  Cycle();
  // Set by hand, as the test opens no port, so that the close has a flag to clear.
  g_remotePort[0].open = 1;
  BoardSvc_ClearCalls();
  app.Stop();
  // The exact order counts. The stop calls for slot modules and pings are expected although this
  // application has neither.
  EXPECT_EQ(BoardSvc_Calls(),
            (std::vector<std::string>{"SendFile_Abort", "SlotModule_CloseAll", "ComBlock_CloseAll",
                                      "Ping_StopAll", "ScheduleServer_Close", "PubStringList_Clear"}));
  EXPECT_EQ(g_remotePort[0].configured, 0);
  EXPECT_EQ(g_remotePort[0].open, 0);
  EXPECT_EQ(g_boardState.ok[40], 0);
  EXPECT_EQ(BoardCfg_State().pingListCount, 0);
  app.Release();
}

}  // namespace
