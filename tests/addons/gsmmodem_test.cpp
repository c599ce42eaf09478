// The GSM modem driver against a scripted modem on a socat pty pair: the
// start-up dialogue with and without a PIN, a silent modem, the signal poll,
// new-message indications (one, two in a burst, nine), the storage sweep,
// sending and reading in PDU mode, line-feed-only replies, failures and
// closing in the middle of an activity. The clock is the test's own; it only
// moves while no byte is on its way.
#include "addons/gsmmodem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/addons/modem_peer.h"

namespace {

// Plays the modem's half of scripted dialogues: a test takes the command the driver wrote, checks
// it, sends a reply and then lets the test clock move so the driver sees the line go quiet.
// Between those moves the driver only advances through `drive`, which by default is one
// GsmModem_Poll call and which the send and read tests replace with the step function they check.
// Boot has to come before anything that needs a ready modem, and Ready adds the signal poll and
// storage sweep that would otherwise come between a test and its own commands.
constexpr int kPort = 7;
using gsmtest::kOk;

class GsmModemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.ok());
    m = GsmModem_Open(kPort);
    ASSERT_NE(m, nullptr);
    // The lambda reads `m` at each call, so a test that closes and reopens the driver only has to
    // assign `m` again.
    peer.drive = [this] { GsmModem_Poll(m, peer.now); };
  }
  std::string Command() { return peer.Command(); }
  void Send(const std::string& bytes) { peer.Send(bytes); }
  void Pass(uint32_t ms) { peer.Pass(ms); }
  void Exchange(const std::string& want, const std::string& reply, uint32_t quiet = 600) {
    peer.Exchange(want, reply, quiet);
  }
  void Boot(const char* cpin = "\r\n+CPIN: READY\r\n\r\nOK\r\n") { peer.Boot(cpin); }
  void Ready(const std::string& listing = "") { peer.Ready(listing); }
  // Lets the listener take an unsolicited burst.
  void Unsolicited(const std::string& bytes) {
    peer.drive();  // the listener starts
    ASSERT_EQ(m->owner, kGsmOwnerListen);
    Send(bytes);
    // The quiet time ends the burst. Only then is the listener expected to have handled it and
    // released the modem.
    Pass(700);
    EXPECT_FALSE(m->busy);
  }

  // Has to stay the first member: `now` and `drive` below are references into it. Its destructor
  // also closes the driver, so no TearDown is needed.
  gsmtest::ModemPeer peer{kPort};
  GsmModem* m = nullptr;
  uint32_t& now = peer.now;
  std::function<void()>& drive = peer.drive;
};

TEST_F(GsmModemTest, StartupWithReadySimSkipsThePinEntry) {
  GsmModem_SetPin(m, "1234", 4);
  // The PIN is set, but the modem answers READY. A driver that sent it anyway would fail here,
  // because Boot expects AT+CLIP=1 straight after the query.
  Boot();
  EXPECT_TRUE(GsmModem_IsReady(m));
  EXPECT_EQ(GsmModem_LastError(m), 0);
  EXPECT_FALSE(m->busy);
}

TEST_F(GsmModemTest, PinIsEnteredOnceAndARefusedPinNotAgain) {
  GsmModem_SetPin(m, "1234", 4);
  Boot("\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
  EXPECT_TRUE(GsmModem_IsReady(m));

  // The second half needs a fresh driver, as the first one's PIN was accepted. `m` is assigned
  // again before the next Exchange drives it.
  GsmModem_Close();
  m = GsmModem_Open(kPort);
  GsmModem_SetPin(m, "1234", 4);
  Exchange("AT", kOk);
  Exchange("AT&F", kOk);
  Exchange("ATE0", kOk);
  Exchange("AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
  Exchange("AT+CPIN=\"1234\"", "\r\n+CME ERROR: 16\r\n");
  EXPECT_EQ(GsmModem_LastError(m), kGsmErrPinEntry);
  // The start-up runs again, but the refused PIN is not sent a second time.
  Exchange("AT", kOk);
  Exchange("AT&F", kOk);
  Exchange("ATE0", kOk);
  Exchange("AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
  EXPECT_EQ(Command(), "AT") << "straight back to the start";
  EXPECT_EQ(GsmModem_LastError(m), kGsmErrPinEntry);
}

TEST_F(GsmModemTest, ReplyToThePinEntryIsNotPrinted) {
  GsmModem_SetPin(m, "1234", 4);
  Exchange("AT", kOk);
  Exchange("AT&F", kOk);
  Exchange("ATE0", kOk);
  Exchange("AT+CPIN?", "\r\n+CPIN: SIM PIN\r\n\r\nOK\r\n");
  testing::internal::CaptureStdout();
  Exchange("AT+CPIN=\"1234\"", "AT+CPIN=\"1234\"\r\r\nOK\r\n");  // a modem that still echoes
  std::string printed = testing::internal::GetCapturedStdout();
  // Replies are logged as hex, so the echoed PIN 1234 would show up as 31 32 33 34.
  EXPECT_EQ(printed.find("31323334"), std::string::npos) << printed;
  // AT, AT&F, ATE0, the PIN query and the PIN entry are steps 0 to 4. Step 5 shows that the OK was
  // recognised behind the echo.
  EXPECT_EQ(m->startStep, 5);
  testing::internal::CaptureStdout();
  Exchange("AT+CLIP=1", kOk);
  // The counter-check: 0D0A4F4B0D0A is CR LF O K CR LF. Without it, the missing PIN above could
  // just mean that nothing is logged at all.
  EXPECT_NE(testing::internal::GetCapturedStdout().find("GSM reply 0D0A4F4B0D0A"), std::string::npos)
      << "other replies are printed";
}

TEST_F(GsmModemTest, PinMustBeFourToEightDigits) {
  // Too short, too long, a letter, a quote with a carriage return, and empty. The fourth has a
  // valid length of 4, so only the digit check can refuse it; inside the quoted command it would
  // end the line early.
  const char* bad[] = {"123", "123456789", "12a4", "1\"\r4", ""};
  for (const char* p : bad) {
    GsmModem_SetPin(m, p, static_cast<int>(std::strlen(p)));
    EXPECT_STREQ(m->pin, "") << p;
  }
  GsmModem_SetPin(m, "12345678", 8);
  EXPECT_STREQ(m->pin, "12345678");
}

TEST_F(GsmModemTest, SilentModemAnswersMinusOneAfterThreeTries) {
  // Three unanswered tries of 500 ms each, 1500 ms in all, before the error is set.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Command(), "AT");
    Pass(500);
  }
  EXPECT_EQ(GsmModem_LastError(m), kGsmErrSilent);
  EXPECT_FALSE(m->busy);
  EXPECT_EQ(Command(), "AT") << "and starts over";
}

TEST_F(GsmModemTest, ErrorInALaterStepIsMinusFour) {
  Exchange("AT", kOk);
  Exchange("AT&F", "\r\nERROR\r\n");
  EXPECT_EQ(GsmModem_LastError(m), kGsmErrStartup);
}

TEST_F(GsmModemTest, SimWithoutPinStateIsAPinQueryFailure) {
  Exchange("AT", kOk);
  Exchange("AT&F", kOk);
  Exchange("ATE0", kOk);
  // The reply ends in OK but its state is neither READY nor SIM PIN, so the query itself counts as
  // failed and no PIN is tried.
  Exchange("AT+CPIN?", "\r\n+CPIN: SIM PUK\r\n\r\nOK\r\n");
  EXPECT_EQ(GsmModem_LastError(m), kGsmErrPinQuery);
}

TEST_F(GsmModemTest, LineFeedOnlyRepliesAndATrickle) {
  Exchange("AT", "\nOK\n");
  EXPECT_EQ(Command(), "AT&F");
  // The clock stands still between these single bytes, so no quiet time can split the reply. The
  // 200 ms afterwards end it as one.
  for (char c : std::string("\r\nOK\r\n")) Send(std::string(1, c));
  Pass(200);
  EXPECT_EQ(m->startStep, 2);
}

TEST_F(GsmModemTest, BareLineEndIsNotAReply) {
  EXPECT_EQ(Command(), "AT");
  Send("\r\n");
  Pass(150);
  EXPECT_EQ(m->startStep, 0);
  // The two waits add up to 300 ms, below the 500 ms after which a try counts as unanswered, so
  // this OK still belongs to the first AT.
  Send("OK\r\n");
  Pass(150);
  EXPECT_EQ(m->startStep, 1);
}

TEST_F(GsmModemTest, SignalPollAndAnIndicationDuringIt) {
  Boot();
  Exchange("AT+CSQ", "\r\n+CSQ: 23,99\r\n\r\nOK\r\n\r\n+CMTI: \"SM\",3\r\n");
  EXPECT_EQ(GsmModem_SignalQuality(m), 23);
  EXPECT_EQ(GsmModem_NextSmsIndex(m), 4u) << "storage 3 as index + 1";
}

TEST_F(GsmModemTest, SignalPollTimeoutDropsReady) {
  Boot();
  EXPECT_EQ(Command(), "AT+CSQ");
  Pass(1000);
  EXPECT_FALSE(GsmModem_IsReady(m));
  EXPECT_EQ(GsmModem_LastError(m), kGsmErrSilent);
  EXPECT_EQ(GsmModem_SignalQuality(m), 0);
  EXPECT_EQ(Command(), "AT") << "the start-up runs again";
}

TEST_F(GsmModemTest, SweepQueuesReceivedStoredMessagesOnly) {
  // The second field is the message state: 0 and 1 are received messages, 2 is a stored outgoing
  // one. Entries 1 and 5 are queued and entry 2 is passed over.
  Ready("\r\n+CMGL: 1,1,,24\r\n0791\r\n+CMGL: 2,2,,20\r\n0011\r\n+CMGL: 5,0,,24\r\n0791\r\n");
  EXPECT_EQ(m->queueCount, 2);
  EXPECT_EQ(GsmModem_NextSmsIndex(m), 2u);
  // RemoveSms takes the plain storage index, while NextSmsIndex answers index + 1. Storage 1 was
  // reported as 2 and storage 5 follows as 6.
  GsmModem_RemoveSms(m, 1);
  EXPECT_EQ(GsmModem_NextSmsIndex(m), 6u);
}

TEST_F(GsmModemTest, TwoIndicationsInOneBurstAreBothQueued) {
  Ready();
  Unsolicited("\r\n+CMTI: \"SM\",4\r\n\r\n+CMTI: \"SM\",9\r\n");
  ASSERT_EQ(m->queueCount, 2);
  EXPECT_EQ(GsmModem_NextSmsIndex(m), 5u);
  GsmModem_RemoveSms(m, 4);
  EXPECT_EQ(GsmModem_NextSmsIndex(m), 10u);
}

TEST_F(GsmModemTest, NinthIndicationLeadsToASweepOnceTheQueueDrains) {
  Ready();
  std::string burst;
  for (int i = 1; i <= 9; ++i) burst += "\r\n+CMTI: \"SM\"," + std::to_string(i) + "\r\n";
  burst += "\r\n+CMTI: \"SM\",2\r\n";  // again: not queued twice
  Unsolicited(burst);
  EXPECT_EQ(m->queueCount, 8);
  EXPECT_EQ(GsmModem_NextSmsIndex(m), 2u) << "the head is not overwritten";
  // The queue holds eight, so index 9 found no room and only left sweepPending set. Once the eight
  // are gone, the sweep fetches the ninth from the modem's own list.
  for (int i = 1; i <= 8; ++i) GsmModem_RemoveSms(m, i);
  EXPECT_TRUE(m->sweepPending);
  Exchange("AT+CMGL=4", "\r\n+CMGL: 9,0,,24\r\n0791\r\n\r\nOK\r\n");
  EXPECT_EQ(GsmModem_NextSmsIndex(m), 10u);
}

TEST_F(GsmModemTest, LargeStorageIndexesStayExact) {
  Ready();
  // Both numbers show up a narrowed index: 300 cut to 8 bits would be 44, and 70000 cut to 16 bits
  // would be 4464, a plausible but wrong slot.
  Unsolicited("\r\n+CMTI: \"ME\",300\r\n\r\n+CMTI: \"ME\",70000\r\n");
  EXPECT_EQ(m->queueCount, 1) << "an index above 65535 is not a storage index";
  EXPECT_EQ(GsmModem_NextSmsIndex(m), 301u);
}

TEST_F(GsmModemTest, SendDialogue) {
  Ready();
  int r = 0;
  // From here on the peer drives the send instead of the poll. `r` keeps the answer of the latest
  // call.
  drive = [&] { r = GsmModem_SendSmsStep(m, now, "123456789", "Hello", 5, kSmsDcs7Bit); };
  Exchange("AT+CMGF=0", kOk);
  Exchange("AT+CMGS=18", "\r\n> ");
  // The PDU has 19 octets, and AT+CMGS=18 leaves out the leading 00, the service centre field. The
  // number 123456789 is stored with its digits swapped in pairs and filled up with F: 21 43 65 87
  // F9.
  EXPECT_EQ(Command(), "001100099121436587F90000B005C8329BFD06\x1a");
  Send("\r\n+CMGS: 12\r\n\r\nOK\r\n");
  // Pass drives exactly once, so `r` holds the answer of the call that finished the send. One more
  // call would start a new one.
  Pass(20);
  EXPECT_EQ(r, 1);
  EXPECT_FALSE(m->busy);
}

TEST_F(GsmModemTest, SendFailuresNameTheirStep) {
  Ready();
  int r = 0;
  drive = [&] { r = GsmModem_SendSmsStep(m, now, "49", "x", 1, kSmsDcs7Bit); };
  Exchange("AT+CMGF=0", "\r\nERROR\r\n");
  EXPECT_EQ(r, -1) << "a refused PDU mode fails the send";
  // After a failure the next call begins the whole dialogue again, which is why each case starts
  // with AT+CMGF=0.
  Exchange("AT+CMGF=0", kOk);
  Exchange("AT+CMGS=10", "\r\n+CMS ERROR: 302\r\n");
  EXPECT_EQ(r, -2);
  Exchange("AT+CMGF=0", kOk);
  Exchange("AT+CMGS=10", "\r\n> ");
  EXPECT_NE(Command().find('\x1a'), std::string::npos);
  // The modem took the text but never confirms it; the wait for that runs to 30 s.
  Pass(30000);
  EXPECT_EQ(r, -4);
  EXPECT_FALSE(m->busy);
}

TEST_F(GsmModemTest, SendWaitsWhileNotReadyAndReportsAnError) {
  EXPECT_EQ(GsmModem_SendSmsStep(m, now, "49", "x", 1, 0), 0);
  // Without an error the step answers 0, meaning call again. The error is set by hand to reach the
  // other answer without a failed start-up.
  m->error = kGsmErrSilent;
  EXPECT_EQ(GsmModem_SendSmsStep(m, now, "49", "x", 1, 0), kGsmSendModemError);
}

TEST_F(GsmModemTest, ReadAndDelete) {
  Ready();
  int r = 0;
  // The step takes index + 1, so 4 reads storage 3.
  drive = [&] { r = GsmModem_ReadSmsStep(m, now, 4); };
  GsmModem_QueueNewSms(m, 3);
  Exchange("AT+CMGR=3", "\r\n+CMGR: 0,,24\r\n000402912100004210203040500005C8329BFD06\r\n\r\nOK\r\n");
  // The read ends only when the delete is confirmed; the result 1 and the emptied queue are
  // checked after that.
  Exchange("AT+CMGD=3", kOk, 100);
  EXPECT_EQ(r, 1);
  EXPECT_STREQ(m->sms.sender, "12");
  EXPECT_EQ(std::string(reinterpret_cast<char*>(m->sms.text), 5), "Hello");
  EXPECT_FALSE(GsmModem_HasSms(m));
  EXPECT_FALSE(m->busy);
}

TEST_F(GsmModemTest, ReadOfAnEmptySlotGivesTheIndexUp) {
  Ready();
  int r = 0;
  drive = [&] { r = GsmModem_ReadSmsStep(m, now, 8); };
  GsmModem_QueueNewSms(m, 7);
  Exchange("AT+CMGR=7", "\r\n+CMS ERROR: 321\r\n");
  EXPECT_EQ(r, kGsmReadFailed);
  // The index has to leave the queue although nothing was read, or NextSmsIndex would keep
  // offering the same empty slot.
  EXPECT_FALSE(GsmModem_HasSms(m));
  EXPECT_FALSE(m->busy) << "the modem is free again";
}

TEST_F(GsmModemTest, ReadIsRefusedWhileAnotherActivityHoldsTheModem) {
  Ready();
  drive();  // the listener holds it
  EXPECT_EQ(GsmModem_ReadSmsStep(m, now, 1), kGsmReadTaken);
  // Index 0 means no message, which is why indexes are handed out plus one. It is reported even
  // while the modem is taken.
  EXPECT_EQ(GsmModem_ReadSmsStep(m, now, 0), kGsmReadNoIndex);
}

TEST_F(GsmModemTest, CloseInTheMiddleOfAReadEndsIt) {
  Ready();
  GsmModem_QueueNewSms(m, 3);
  drive = [&] { GsmModem_ReadSmsStep(m, now, 4); };
  EXPECT_EQ(Command(), "AT+CMGR=3");
  EXPECT_TRUE(m->busy);
  GsmModem_Close();
  EXPECT_EQ(GsmModem_Get(), nullptr);
  EXPECT_FALSE(ComPort_IsInUse(kPort));
  // The new driver must start without the broken-off read and without the queued index 3.
  m = GsmModem_Open(kPort);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(m->busy);
  EXPECT_FALSE(GsmModem_HasSms(m));
}

TEST_F(GsmModemTest, OpenOnAnotherPortWhileOpenIsRefused) {
  // Opening the same port again gives the existing driver, not a second one.
  EXPECT_EQ(GsmModem_Open(kPort), m);
  EXPECT_EQ(GsmModem_Open(kPort + 1), nullptr);
  EXPECT_EQ(GsmModem_Open(-1), nullptr);
}

}  // namespace
