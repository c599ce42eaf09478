// GSM_OPEN, GSM_SEND_SMS and GSM_READ_SMS called by an assembled application
// in cycles, against the scripted modem: the PHONE and code page checks, two
// senders triggered together, a sender released while it holds the claim,
// closing while the modem is busy, reading the message announced for storage
// 3, and texts in UCS-2 through code pages.
#include "addons/gsmblocks.h"

#include <gtest/gtest.h>

#include <string>

#include "addons/gsmmodem.h"
#include "kernel/fbreg.h"
#include "kernel/vmstring.h"
#include "platform/comport.h"
#include "platform/bytes.h"
#include "support/asmapp.h"
#include "tests/addons/modem_peer.h"

namespace {

using gsmtest::kOk;
// Runs the GSM blocks against a scripted modem on this port. The peer holds the time and calls the
// application cycle through its drive hook; a test changes input variables, plays the modem's side
// of the dialogue and checks the block outputs. The blocks share one modem, reached through
// GsmModem_Get, and the senders also share a claim that lets one of them at a time use it.
constexpr int kPort = 8;

// The order of the calls matters: o runs first, so opening or closing takes effect for the other
// blocks in the same cycle, and s1 comes before s2, so it wins when both are triggered together.
// The senders share phone, text and cp but have their own enable and status.
constexpr const char* kApp =
    "var en : BOOL\nvar port : DINT\nvar pin : STRING(8)\nvar ready : BOOL\nvar csq : USINT\n"
    "var status : INT\nvar s1en : BOOL\nvar s2en : BOOL\nvar phone : STRING(32)\n"
    "var text : STRING(200)\nvar cp : DINT\nvar st1 : INT\nvar st2 : INT\nvar ren : BOOL\n"
    "var rcp : DINT\nvar new : BOOL\nvar rphone : STRING(32)\nvar rtext : STRING(200)\n"
    "class GSM_OPEN\nclass GSM_SEND_SMS\nclass GSM_READ_SMS\n"
    "instance o GSM_OPEN\ninstance s1 GSM_SEND_SMS\ninstance s2 GSM_SEND_SMS\ninstance r GSM_READ_SMS\n"
    "program p\n"
    "  CALL_FB o, [en, port, pin, ready, csq, status]\n"
    "  CALL_FB s1, [s1en, phone, text, cp, st1]\n"
    "  CALL_FB s2, [s2en, phone, text, cp, st2]\n"
    "  CALL_FB r, [ren, rcp, new, rphone, rtext]\n"
    "  RET\nEND_PROGRAM\n";

class GsmBlocksTest : public ::testing::Test {
 protected:
  GsmBlocksTest() : app(kApp) {}
  // The checks stand here and not in the constructor because ASSERT needs a function it can return
  // from.
  void SetUp() override {
    ASSERT_TRUE(peer.ok());
    ASSERT_TRUE(app.Ok()) << app.Error();
    app.Set<int32_t>("port", kPort);
    // One call is one cycle. The cycle clock is set from the peer first, so timeouts in the blocks
    // follow the scripted time.
    peer.drive = [this] {
      app.St()->cycleClock = peer.now;
      app.Run("p");
    };
    peer.background = true;
  }
  // The modem is global. One cycle with EN FALSE closes it while peer and application still exist,
  // so the next test starts without an open modem.
  void TearDown() override {
    app.Set<uint8_t>("en", 0);
    peer.drive();
  }
  void Text(const char* name, const std::string& v) {
    Z9VMStr_AssignText(app.Db(), app.Index(name), v.data(), v.size());
  }
  int16_t I(const char* name) { return app.Get<int16_t>(name); }
  bool B(const char* name) { return app.Get<uint8_t>(name) != 0; }
  // Leaves the modem ready with a signal quality of 17 and no sender active, the starting point of
  // most tests here.
  void Open() {
    app.Set<uint8_t>("en", 1);
    peer.background = false;
    peer.Ready();
    peer.background = true;
    EXPECT_TRUE(B("ready"));
    EXPECT_EQ(app.Get<uint8_t>("csq"), 17);
  }
  // The send dialogue for a PDU of `length` octets after the centre octet.
  void SendDialogue(int length) {
    peer.Exchange("AT+CMGF=0", kOk);
    peer.Exchange("AT+CMGS=" + std::to_string(length), "\r\n> ");
    pdu = peer.Command();
    peer.Send("\r\n+CMGS: 7\r\n\r\nOK\r\n");
    peer.Pass(20);
  }
  // Instance data of the n-th instance of a class (1 = first).
  VmAddr InstanceOf(BlockHandler h, int n) {
    const Z9DbTable& t = app.Db()->table[Z9DB_INSTANCES];
    const Z9FbInstance* e = Z9Db_Table<Z9FbInstance>(app.Db(), Z9DB_INSTANCES);
    for (uint32_t i = 0; i < t.capacity; ++i) {
      if (Z9FB_Handler(e[i].handler) == h && --n == 0) return e[i].instanceData;
    }
    return 0;
  }

  gsmtest::ModemPeer peer{kPort};
  z9test::AsmApp app;
  std::string pdu;
};

TEST_F(GsmBlocksTest, PhoneAndCodePageAreCheckedBeforeAnything) {
  // No modem is opened in this test, yet the first errors concern PHONE and code page: the inputs
  // are checked before the modem is looked for.
  app.Set<uint8_t>("s1en", 1);
  peer.drive();
  EXPECT_EQ(I("st1"), kGsmSendBadPhone) << "empty PHONE";
  // In turn these hold a space, a dash, letters, a plus without digits, and 21 digits.
  const char* bad[] = {"+49 170", "0170-123", "49abc", "+", "123456789012345678901"};
  for (const char* p : bad) {
    // A send starts on a rising edge, so each case needs a cycle with the enable FALSE before it.
    app.Set<uint8_t>("s1en", 0);
    peer.drive();
    Text("phone", p);
    app.Set<uint8_t>("s1en", 1);
    peer.drive();
    EXPECT_EQ(I("st1"), kGsmSendBadPhone) << p;
  }
  app.Set<uint8_t>("s1en", 0);
  peer.drive();
  Text("phone", "+49170");
  app.Set<int32_t>("cp", 4711);
  app.Set<uint8_t>("s1en", 1);
  peer.drive();
  EXPECT_EQ(I("st1"), kGsmSendBadCodePage);
  app.Set<uint8_t>("s1en", 0);
  peer.drive();
  app.Set<int32_t>("cp", 0);
  app.Set<uint8_t>("s1en", 1);
  peer.drive();
  EXPECT_EQ(I("st1"), kGsmSendNoModem) << "a valid request without an open modem";
}

TEST_F(GsmBlocksTest, OpenFailsOnAPortWithoutDevice) {
  app.Set<int32_t>("port", kPort + 1);
  app.Set<uint8_t>("en", 1);
  peer.drive();
  EXPECT_EQ(I("status"), kGsmErrNoPort);
  EXPECT_FALSE(B("ready"));
}

TEST_F(GsmBlocksTest, TwoSendersTriggeredTogetherTakeTurns) {
  Open();
  Text("phone", "123456789");
  Text("text", "Hello");
  app.Set<uint8_t>("s1en", 1);
  app.Set<uint8_t>("s2en", 1);
  peer.drive();
  EXPECT_EQ(I("st1"), kGsmSendSending);
  EXPECT_EQ(I("st2"), kGsmSendWaitClaim);
  // Nine digits make 13 octets of header, and the five letters of Hello pack into 5 more, 18 in
  // all.
  SendDialogue(18);
  // The digits are swapped in pairs and the odd ninth is filled up with F, so 123456789 becomes
  // 21436587F9. The final 1a is the Ctrl-Z that ends the PDU.
  EXPECT_EQ(pdu, "001100099121436587F90000B005C8329BFD06\x1a");
  EXPECT_EQ(I("st1"), kGsmSendSent);
  EXPECT_EQ(I("st2"), kGsmSendSending) << "the second starts once the first is done";
  SendDialogue(18);
  EXPECT_EQ(I("st2"), kGsmSendSent);
  // 0 means that no sender holds the claim.
  EXPECT_EQ(GsmBlocks_SenderClaim(), 0u);
}

TEST_F(GsmBlocksTest, HundredCharactersAsTheyAreOrCutToSeventyUnits) {
  Open();
  Text("phone", "49");
  Text("text", std::string(100, 'a'));
  app.Set<uint8_t>("s1en", 1);
  peer.drive();
  // With code page 0 the text goes out in 7-bit form: 100 * 7 = 700 bits, rounded up to 88 octets.
  SendDialogue(97);  // 9 header octets and 88 of packed septets
  EXPECT_EQ(I("st1"), kGsmSendSent);
  app.Set<uint8_t>("s1en", 0);
  app.Set<int32_t>("cp", 1252);
  peer.drive();
  app.Set<uint8_t>("s1en", 1);
  peer.drive();
  // With code page 1252 the same text goes out as UCS-2, where 140 octets hold 70 units, so the
  // last 30 characters are dropped.
  SendDialogue(149);  // 9 and 140 octets of UCS-2
  EXPECT_EQ(pdu.substr(12, 10), "0008B08C00") << "coding 8, length 140";
  EXPECT_EQ(I("st1"), kGsmSendSent);
}

TEST_F(GsmBlocksTest, Utf8TextGoesOutAsUcs2) {
  Open();
  Text("phone", "49");
  Text("text", "Gr\xC3\xBC\xC3\x9F\x65 \xE4\xB8\xAD");
  app.Set<int32_t>("cp", 65001);
  app.Set<uint8_t>("s1en", 1);
  peer.drive();
  // The 11 bytes of UTF-8 are 7 characters, so 14 octets follow the 9 of the header. The length
  // octet below is 0E for the same reason.
  SendDialogue(23);
  EXPECT_EQ(pdu.substr(18), "0E0047007200FC00DF006500204E2D\x1a");
}

TEST_F(GsmBlocksTest, ReleasedSenderFreesTheClaimAndTheModem) {
  Open();
  Text("phone", "49");
  app.Set<uint8_t>("s1en", 1);
  app.Set<uint8_t>("s2en", 1);
  peer.drive();
  // The command is taken but not answered, so s1 is released while it holds the claim and the
  // modem waits for a reply.
  EXPECT_EQ(peer.Command(), "AT+CMGF=0");
  ASSERT_NE(GsmBlocks_SenderClaim(), 0u);
  VmAddr s1 = InstanceOf(&GsmBlk_SendSms, 1);
  ASSERT_NE(s1, 0u);
  GsmBlk_SendSms(Z9FB_CMD_EXIT_INSTANCE, app.Db(), 0, s1, nullptr);
  EXPECT_EQ(GsmBlocks_SenderClaim(), 0u);
  EXPECT_FALSE(GsmModem_Get()->busy);
  peer.Pass(600);  // the reply to the aborted command runs out
  // text is empty here, so the PDU is just its 9 header octets.
  SendDialogue(9);
  EXPECT_EQ(I("st2"), kGsmSendSent) << "the other sender is not blocked";
}

TEST_F(GsmBlocksTest, SenderNumbersNeverRepeatOverAKeep) {
  VmAddr s1 = InstanceOf(&GsmBlk_SendSms, 1), s2 = InstanceOf(&GsmBlk_SendSms, 2);
  // The sender's number is in the first four bytes of the instance data. It is assigned before any
  // cycle has run.
  uint32_t a = z9::LoadLE32(VmMem_As<uint8_t>(s1)), b = z9::LoadLE32(VmMem_As<uint8_t>(s2));
  EXPECT_NE(a, b);
  GsmBlk_SendSms(Z9FB_CMD_KEEP_INSTANCE, app.Db(), 0, s1, nullptr);
  uint32_t kept = z9::LoadLE32(VmMem_As<uint8_t>(s1));
  // A kept instance gets a fresh number and does not go on with the one it had.
  EXPECT_NE(kept, a);
  EXPECT_NE(kept, b);
}

TEST_F(GsmBlocksTest, EnFalseClosesABusyModemAtOnce) {
  Open();
  Text("phone", "49");
  app.Set<uint8_t>("s1en", 1);
  peer.drive();
  EXPECT_EQ(peer.Command(), "AT+CMGF=0");
  app.Set<uint8_t>("en", 0);
  // One cycle is enough: o closes the modem in mid-command, and s1, called after it, finds no
  // modem and gives up the claim.
  peer.drive();
  EXPECT_EQ(GsmModem_Get(), nullptr);
  EXPECT_EQ(I("status"), 0);
  EXPECT_FALSE(B("ready"));
  EXPECT_EQ(I("st1"), kGsmSendNoModem);
  EXPECT_EQ(GsmBlocks_SenderClaim(), 0u);
}

TEST_F(GsmBlocksTest, ReleasedOpenClosesTheModemAndAStaleInstanceOpensAnew) {
  app.Set<uint8_t>("en", 1);
  peer.drive();
  ASSERT_NE(GsmModem_Get(), nullptr);
  uint32_t first = GsmModem_Get()->generation;
  VmAddr o = InstanceOf(&GsmBlk_Open, 1);
  ASSERT_NE(o, 0u);
  GsmBlk_Open(Z9FB_CMD_EXIT_INSTANCE, app.Db(), 0, o, nullptr);
  EXPECT_EQ(GsmModem_Get(), nullptr);
  EXPECT_FALSE(ComPort_IsInUse(kPort));
  // An instance whose opening is gone (closed elsewhere, or kept over a
  // restart of the process) opens the modem again while EN is TRUE.
  peer.drive();
  ASSERT_NE(GsmModem_Get(), nullptr);
  EXPECT_NE(GsmModem_Get()->generation, first);
  EXPECT_EQ(peer.Command(), "AT");
}

TEST_F(GsmBlocksTest, IndicationDuringSignalPollIsReadAndDeleted) {
  Open();
  app.Set<uint8_t>("ren", 1);
  peer.background = false;
  peer.Pass(1000);  // the listener's wait runs out
  peer.Pass(5000);  // the next signal poll is due
  // The announcement follows directly after the OK of the signal poll. It must be neither lost nor
  // taken as part of the reply.
  peer.Exchange("AT+CSQ", "\r\n+CSQ: 9,99\r\n\r\nOK\r\n\r\n+CMTI: \"SM\",3\r\n");
  EXPECT_EQ(app.Get<uint8_t>("csq"), 9);
  peer.background = true;
  peer.Exchange("AT+CMGR=3", "\r\n+CMGR: 0,,24\r\n000402912100004210203040500005C8329BFD06\r\n\r\nOK\r\n");
  // The message has been read but not yet deleted; new becomes TRUE once the deletion is answered.
  EXPECT_FALSE(B("new"));
  peer.Exchange("AT+CMGD=3", kOk, 100);
  EXPECT_TRUE(B("new"));
  EXPECT_EQ(app.Str("rphone"), "12");
  EXPECT_EQ(app.Str("rtext"), "Hello");
  peer.drive();
  EXPECT_FALSE(B("new")) << "for one cycle";
}

TEST_F(GsmBlocksTest, Ucs2MessageIsReadInTheCodePage) {
  Open();
  app.Set<int32_t>("rcp", 65001);
  app.Set<uint8_t>("ren", 1);
  // Queues storage 2 directly, without an announcement from the modem.
  GsmModem_QueueNewSms(GsmModem_Get(), 2);
  peer.Exchange("AT+CMGR=2",
                "\r\n+CMGR: 0,,30\r\n03919411000291940008421020304050000E0047007200FC00DF006500204E2D\r\n\r\nOK\r\n");
  peer.Exchange("AT+CMGD=2", kOk, 100);
  EXPECT_TRUE(B("new"));
  // This PDU begins with a message centre of three octets, which has to be skipped by its length
  // before the sender is found. The sender's octet 94 is swapped back to 49.
  EXPECT_EQ(app.Str("rphone"), "49");
  EXPECT_EQ(app.Str("rtext"), "Gr\xC3\xBC\xC3\x9F\x65 \xE4\xB8\xAD");
}

TEST_F(GsmBlocksTest, UndecodableMessageIsDeletedAndShownEmpty) {
  Open();
  app.Set<uint8_t>("ren", 1);
  // The old text shows that the outputs are cleared and do not keep the previous message.
  Text("rtext", "old");
  GsmModem_QueueNewSms(GsmModem_Get(), 5);
  // The PDU breaks off inside the sender's address. The message is deleted all the same, so it
  // does not stay in the modem's storage.
  peer.Exchange("AT+CMGR=5", "\r\n+CMGR: 0,,4\r\n00040291\r\n\r\nOK\r\n");
  peer.Exchange("AT+CMGD=5", kOk, 100);
  EXPECT_TRUE(B("new"));
  EXPECT_EQ(app.Str("rphone"), "");
  EXPECT_EQ(app.Str("rtext"), "");
  EXPECT_FALSE(GsmModem_HasSms(GsmModem_Get()));
}

}  // namespace
