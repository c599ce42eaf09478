// Serial port blocks called by an assembled application, over a socat pty
// pair: the port opens with EN and closes when it falls, a refused settings
// text leaves OPEN FALSE, STRING reception in pieces of RDATA's capacity,
// array windows checked against their arrays, and the release of the instance.
#include "stdlib/serio.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/fbreg.h"
#include "kernel/vmstring.h"
#include "platform/comport.h"
#include "platform/host/hostsettings.h"
#include "platform/host/vmmem.h"
#include "support/asmapp.h"
#include "support/dataroot.h"
#include "support/ptypair.h"

namespace {

// RDATA holds only 4 characters, which forces longer input to arrive in pieces, and the two arrays
// have the 8 elements that the array program passes as their sizes.
constexpr const char* kDecls =
    "var en : BOOL\nvar snd : BOOL\nvar conf : STRING(40)\nvar data : STRING(80)\n"
    "var open : BOOL\nvar rcv : BOOL\nvar err : BOOL\nvar rdata : STRING(4)\n"
    "var tx : USINT[8]\nvar rx : USINT[8]\nvar txpos : DINT\nvar txlen : DINT\n"
    "var rxpos : DINT\nvar rxmax : DINT\nvar sent : DINT\nvar rcvd : DINT\n";

// COM6 is the pty pair; every other port number has no device.
class SerioTest : public ::testing::Test {
 protected:
  SerioTest()
      : pair(root.HostPath("dev/line"), root.HostPath("dev/peer")),
        app(std::string(kDecls) +
            "class SERIO\nclass SERIO_B\ninstance s SERIO\ninstance b SERIO_B\n"
            "program str\n  CALL_FB s, [en, snd, conf, data, open, rcv, err, rdata]\n  RET\nEND_PROGRAM\n"
            "program arr\n  CALL_FB b, [en, conf, tx, 8, txpos, txlen, rx, 8, rxpos, rxmax, open, sent, rcvd]\n"
            "  RET\nEND_PROGRAM\n") {
    // The settings are shared by the whole process, so they are set before the first run and put
    // back to defaults in the destructor.
    HostSettings s;
    s.comPorts[6] = root.HostPath("dev/line");
    HostSettings_Set(s);
    EXPECT_TRUE(app.Ok()) << app.Error();
    Text("conf", "COM6:9600,N,8,1");
  }
  ~SerioTest() override {
    // One run of each program with EN FALSE lets whichever block holds COM6 close it before the
    // pty pair and its directory go away.
    app.Set<uint8_t>("en", 0);
    app.Run("str");
    app.Run("arr");
    HostSettings_Set(HostSettings());
  }
  void Text(const char* name, const std::string& v) {
    Z9VMStr_AssignText(app.Db(), app.Index(name), v.data(), v.size());
  }
  bool B(const char* name) { return app.Get<uint8_t>(name) != 0; }
  // Runs the program until `name` is TRUE (bytes take a moment through the pty).
  void RunUntil(const char* program, const char* name, bool dint = false) {
    // Gives up after 500 runs, about 5 seconds, without failing, so the caller has to check the
    // variable afterwards. With dint set it waits for a nonzero DINT instead of a TRUE BOOL.
    for (int k = 0; k < 500; ++k) {
      app.Run(program);
      if (dint ? app.Get<int32_t>(name) != 0 : B(name)) return;
      usleep(10000);
    }
  }

  // Declared in this order because pair and app are built after root, whose paths the pair needs;
  // destruction runs the other way round.
  z9test::TempDataRoot root;
  z9test::PtyPair pair;
  z9test::AsmApp app;
};

TEST_F(SerioTest, OpensWithEnAndClosesWhenItFalls) {
  ASSERT_TRUE(pair.ok());
  app.Run("str");
  EXPECT_FALSE(B("open")) << "EN FALSE";
  app.Set<uint8_t>("en", 1);
  app.Run("str");
  EXPECT_TRUE(B("open"));
  EXPECT_TRUE(ComPort_IsInUse(6));
  app.Set<uint8_t>("en", 0);
  app.Run("str");
  EXPECT_FALSE(B("open")) << "closed in the call EN falls";
  EXPECT_FALSE(ComPort_IsInUse(6));
}

TEST_F(SerioTest, RefusedSettingsKeepOpenFalse) {
  // A port without a device, a refused baud rate and an empty text. EN stays TRUE throughout, so
  // the good text below opens the port without a new rise of EN.
  for (const char* text : {"COM7:9600,N,8,1", "COM6:1000,N,8,1", ""}) {
    Text("conf", text);
    app.Set<uint8_t>("en", 1);
    for (int k = 0; k < 3; ++k) {
      app.Run("str");
      EXPECT_FALSE(B("open")) << text << " call " << k;
    }
  }
  Text("conf", "COM6:9600,N,8,1");
  app.Run("str");
  EXPECT_TRUE(B("open")) << "retried in every call while EN is TRUE";
}

TEST_F(SerioTest, ReceivesInPiecesOfTheCapacity) {
  ASSERT_TRUE(pair.ok());
  app.Set<uint8_t>("en", 1);
  app.Run("str");
  ASSERT_TRUE(B("open"));
  EXPECT_FALSE(B("rcv")) << "nothing received";
  EXPECT_EQ(app.Str("rdata"), "");
  ASSERT_TRUE(pair.SendText("ABCDEF"));
  RunUntil("str", "rcv");
  EXPECT_EQ(app.Str("rdata"), "ABCD") << "the first capacity bytes";
  // RCV may fall and RDATA go empty for a few calls if the last two bytes are late, so the loop
  // waits for the text itself.
  for (int k = 0; k < 500 && app.Str("rdata") != "EF"; ++k) {
    usleep(10000);
    app.Run("str");
  }
  EXPECT_EQ(app.Str("rdata"), "EF") << "the rest in the next call";
  EXPECT_TRUE(B("rcv"));
  // With everything delivered, a further call must clear both RCV and RDATA instead of repeating
  // the last piece.
  app.Run("str");
  EXPECT_FALSE(B("rcv"));
  EXPECT_EQ(app.Str("rdata"), "");
}

TEST_F(SerioTest, SendsDataWhileSndIsTrue) {
  ASSERT_TRUE(pair.ok());
  app.Set<uint8_t>("en", 1);
  Text("data", "hello");
  app.Run("str");
  EXPECT_TRUE(pair.Drain(50).empty()) << "SND FALSE sends nothing";
  app.Set<uint8_t>("snd", 1);
  // Two calls with SND held TRUE queue the text twice, hence the 10 bytes expected below.
  app.Run("str");
  app.Run("str");
  EXPECT_FALSE(B("err"));
  std::vector<uint8_t> got = pair.Receive(10);
  EXPECT_EQ(std::string(got.begin(), got.end()), "hellohello") << "SND is a level";
  Text("data", "");
  app.Run("str");
  EXPECT_FALSE(B("err")) << "empty DATA queues nothing";
}

// The serial blocks write OPEN, RCV, RDATA, SENT and RCVD whatever their
// lock bits.
TEST_F(SerioTest, LockedOutputsAreWritten) {
  ASSERT_TRUE(pair.ok());
  // Lock bytes are found by variable index, and each flag must match the width of its variable: 8
  // bits for BOOL, 32 bits for DINT, and a separate one for STRING.
  uint8_t* locks = Z9Db_Table(app.Db(), Z9DB_LOCKS);
  locks[app.Index("open")] |= Z9LOCK_8BIT;
  locks[app.Index("rcv")] |= Z9LOCK_8BIT;
  locks[app.Index("rdata")] |= Z9LOCK_STRING;
  locks[app.Index("sent")] |= Z9LOCK_32BIT;
  app.Set<uint8_t>("en", 1);
  app.Run("str");
  EXPECT_TRUE(B("open"));
  ASSERT_TRUE(pair.SendText("AB"));
  RunUntil("str", "rcv");
  EXPECT_TRUE(B("rcv"));
  EXPECT_EQ(app.Str("rdata"), "AB");
  // Both blocks use COM6, so SERIO has to close it before SERIO_B can open it in the array
  // program.
  app.Set<uint8_t>("en", 0);
  app.Run("str");
  app.Set<uint8_t>("en", 1);
  app.Set<int32_t>("txpos", 0);
  app.Set<int32_t>("txlen", 3);
  app.Run("arr");
  EXPECT_EQ(app.Get<int32_t>("sent"), 3);
}

TEST_F(SerioTest, ArrayWindowsInsideTheirArrays) {
  ASSERT_TRUE(pair.ok());
  for (int k = 0; k < 8; ++k) app.Set<uint8_t>("tx", static_cast<uint8_t>('a' + k), static_cast<uint16_t>(k));
  app.Set<uint8_t>("en", 1);
  // A window is sent only if it lies wholly inside the 8 elements: 6 + 3 = 9 is refused, 5 + 3 = 8
  // just fits. Refused windows send nothing at all, not a shortened piece, and leave the port
  // open.
  struct Case {
    int32_t pos, len, sent;
  } cases[] = {{6, 3, 0}, {8, 1, 0}, {-1, 2, 0}, {2, -1, 0}, {0, 0, 0}, {5, 3, 3}};
  for (const Case& t : cases) {
    app.Set<int32_t>("txpos", t.pos);
    app.Set<int32_t>("txlen", t.len);
    app.Run("arr");
    EXPECT_TRUE(B("open"));
    EXPECT_EQ(app.Get<int32_t>("sent"), t.sent) << t.pos << "+" << t.len;
  }
  // Had a refused window sent anything, those bytes would come first; the three received are tx[5]
  // to tx[7].
  std::vector<uint8_t> got = pair.Receive(3);
  EXPECT_EQ(std::string(got.begin(), got.end()), "fgh");
  // Stops sending, because the array program would otherwise send the last window again in each
  // later run.
  app.Set<int32_t>("txlen", 0);

  ASSERT_TRUE(pair.SendText("XYZ"));
  // 7 + 2 = 9 passes the end of rx, so nothing is read and the bytes stay waiting. Moving the
  // window to 6 then delivers X and Y into the last two elements; Z does not fit.
  app.Set<int32_t>("rxpos", 7);
  app.Set<int32_t>("rxmax", 2);
  app.Run("arr");
  EXPECT_EQ(app.Get<int32_t>("rcvd"), 0) << "window past the end reads nothing";
  app.Set<int32_t>("rxpos", 6);
  RunUntil("arr", "rcvd", true);
  EXPECT_EQ(app.Get<int32_t>("rcvd"), 2);
  EXPECT_EQ(app.Get<uint8_t>("rx", 6), 'X');
  EXPECT_EQ(app.Get<uint8_t>("rx", 7), 'Y');
  EXPECT_EQ(app.Get<uint8_t>("rx", 5), 0) << "nothing before the window";
}

TEST_F(SerioTest, ReleaseClosesAndKeepLeavesOpen) {
  ASSERT_TRUE(pair.ok());
  // An instance holding an open port record.
  VmAddr inst = VmMem_Alloc(48);
  ASSERT_NE(inst, 0u);
  ComPort p;
  ComPort_Init(&p);
  ASSERT_EQ(ComPort_Open(&p, "COM6:9600,N,8,1"), 1);
  // Puts the open port record at the start of the instance, where the blocks' release command
  // looks for it. The 48 bytes allocated above equal the instance size SERIO reports at the end.
  std::memcpy(VmMem_As<uint8_t>(inst), &p, sizeof p);
  EXPECT_EQ(Z9Blk_SERIO(Z9FB_CMD_KEEP_INSTANCE, app.Db(), 0, inst, nullptr), 0);
  EXPECT_TRUE(ComPort_IsInUse(6)) << "kept over a hot start";
  // SERIO_B releases a record that SERIO kept, which works only as long as both classes hold it in
  // the same place. The second release below must find it closed and still return 0.
  EXPECT_EQ(Z9Blk_SERIO_B(Z9FB_CMD_EXIT_INSTANCE, app.Db(), 0, inst, nullptr), 0);
  EXPECT_FALSE(ComPort_IsInUse(6)) << "closed on release";
  EXPECT_EQ(Z9Blk_SERIO(Z9FB_CMD_EXIT_INSTANCE, app.Db(), 0, inst, nullptr), 0) << "closed already";
  VmMem_Free(inst);
  // These queries concern the class and not an instance, so they are called without a database, an
  // instance or operands.
  EXPECT_EQ(Z9Blk_SERIO(Z9FB_CMD_GET_CLASS_ID, nullptr, 0, 0, nullptr), 21);
  EXPECT_EQ(Z9Blk_SERIO_B(Z9FB_CMD_GET_CLASS_ID, nullptr, 0, 0, nullptr), 55);
  EXPECT_EQ(Z9Blk_SERIO(Z9FB_CMD_CHECK_TYPES, nullptr, 0, 0, nullptr), 0);
  EXPECT_EQ(Z9Blk_SERIO_B(Z9FB_CMD_CHECK_TYPES, nullptr, 0, 0, nullptr), 1);
  EXPECT_EQ(Z9Blk_SERIO(Z9FB_CMD_GET_INSTANCE_SIZE, nullptr, 0, 0, nullptr), 48);
}

}  // namespace
