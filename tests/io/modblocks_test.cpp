// The module blocks inside cycles of an assembled application, against an
// in-memory line: the frame (checks, registration, online output, falling
// edge), each family's commands, parsing and formatting, the counters and
// the GPS block.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>

#include "io/modblocks_gps.h"
#include "io/remotecounter.h"
#include "tests/io/modblock_fixture.h"

namespace {

using rs485test::ModBlockTest;

// Base for the tests below: Serve scripts the modules' replies, and Commands and Sent look back
// over what the driver has put on the line since its log was last taken. Tests that need an exact
// moment use CycleUntilSent instead, which looks at new frames only.
class ModBlocks : public ModBlockTest {
 protected:
  // Replies by module address and command (the lead character and what
  // follows the address); "" for none. Status reads answer "no timeout".
  void Serve(std::function<std::string(const std::string& addr, const std::string& cmd)> f) {
    // The function is copied into the line because requests arrive during later cycles, long after
    // Serve has returned. Locals that a test's lambda captures by reference are read at each
    // request, so assigning to them changes the next reply.
    line.answer = [this, f](const std::string& req) {
      // The broadcast "~**" carries no module address, so it is dropped before the address is cut
      // out.
      if (req.size() < 3 || req == "~**") return std::string();
      std::string addr = req.substr(1, 2);
      // The two address digits are removed so that a test can match one command for all modules:
      // "#014" becomes address "01" and command "#4".
      std::string cmd = req.substr(0, 1) + req.substr(3);
      // The status read is answered here before f is asked, so the lambdas in the tests need no
      // case for it.
      if (cmd == "~0") return line.Reply("!" + addr + "00");
      std::string body = f(addr, cmd);
      // An empty body bypasses line.Reply and stays an empty string, which is how a silent module
      // is expressed.
      return body.empty() ? body : line.Reply(body);
    };
  }
  // Every command of module `addr` seen so far, without the address.
  std::vector<std::string> Commands(const std::string& addr) {
    std::vector<std::string> out;
    // Frames starting with '~' are left out, so an empty result means the module's own commands
    // stopped, whatever status reads went out.
    for (const std::string& s : line.sent)
      if (s.size() >= 3 && s.substr(1, 2) == addr && s[0] != '~') out.push_back(s.substr(0, 1) + s.substr(3));
    return out;
  }
  bool Sent(const std::string& addr, const std::string& cmd) {
    for (const std::string& c : Commands(addr))
      if (c == cmd) return true;
    return false;
  }
};

// --- Frame -------------------------------------------------------------------

TEST_F(ModBlocks, PortAndAddressAreChecked) {
  // Each block breaks one rule: i0 has address 0, i1 address 256, i2 port 38, and i3 port 4, for
  // which the image declares no line. All eight inputs of block k land in x[k], so a single parsed
  // bit would show.
  Start(R"(var a0 : DINT = 0
var a1 : DINT = 1
var a256 : DINT = 256
var c0 : DINT = 0
var c38 : DINT = 38
var c4 : DINT = 4
var x : BOOL[4]
var on1 : BOOL[4]
class D_9226
instance i0 D_9226
instance i1 D_9226
instance i2 D_9226
instance i3 D_9226)",
        R"(        CALL_FB i0, [on, com, a0, on1[0], x[0], x[0], x[0], x[0], x[0], x[0], x[0], x[0]]
        CALL_FB i1, [on, com, a256, on1[1], x[1], x[1], x[1], x[1], x[1], x[1], x[1], x[1]]
        CALL_FB i2, [on, c38, a1, on1[2], x[2], x[2], x[2], x[2], x[2], x[2], x[2], x[2]]
        CALL_FB i3, [on, c4, a1, on1[3], x[3], x[3], x[3], x[3], x[3], x[3], x[3], x[3]])");
  // This reply would set inputs if any block were polled, so x staying FALSE is a real result and
  // not just a quiet line.
  Serve([](const std::string&, const std::string&) { return std::string(">FF00"); });
  Cycles(100);
  EXPECT_EQ(Port().moduleCount, 0);
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(Bool("x", i));
  for (const std::string& s : line.sent) EXPECT_EQ(s, "~**");
  // The line did open, so the missing module traffic comes from the refused blocks and not from a
  // closed port.
  EXPECT_TRUE(Bool("lineopen"));
}

TEST_F(ModBlocks, DigitalOutputsGoOutAsDigits) {
  Start(R"(var a1 : DINT = 1
var a2 : DINT = 2
var o : BOOL[13]
var s : BOOL[7]
var ok : BOOL[2]
class D_9220
class D_9235
instance m1 D_9220
instance m2 D_9235)",
        "        CALL_FB m1, [on, com, a1, " + Elems("o", 13) + ", ok[0]]\n        CALL_FB m2, [on, com, a2, " +
            Elems("s", 7) + ", ok[1]]");
  SetBool("o", true, 0);
  SetBool("o", true, 12);
  for (int i = 0; i < 7; ++i) SetBool("s", true, i);
  Serve([](const std::string&, const std::string&) { return std::string(">"); });
  // Outputs are packed with output 0 as the lowest bit: o[0] and o[12] give 0x0001 + 0x1000 =
  // 1001, in four digits for 13 outputs. The seven outputs of the second module give 7F in two
  // digits.
  ASSERT_TRUE(CycleUntilSent("@011001"));
  ASSERT_TRUE(CycleUntilSent("@027F"));
  Cycles(5);
  EXPECT_TRUE(Bool("ok", 0));
  EXPECT_TRUE(Bool("ok", 1));
  // Outputs follow the program in the module's next pass.
  SetBool("o", false, 12);
  ASSERT_TRUE(CycleUntilSent("@010001"));
}

TEST_F(ModBlocks, DigitalInputsAndTheFallingEdge) {
  Start(R"(var a1 : DINT = 1
var a2 : DINT = 2
var en1 : BOOL = true
var i : BOOL[8]
var w : BOOL[32]
var ok : BOOL[2]
class D_9226
class D_9125
instance m1 D_9226
instance m2 D_9125)",
        "        CALL_FB m1, [en1, com, a1, ok[0], " + Elems("i", 8) + "]\n        CALL_FB m2, [on, com, a2, ok[1], " +
            Elems("w", 32) + "]");
  // Held in a local that the lambda reads by reference, so the test can swap module 1's reply
  // while the application runs.
  std::string reply1 = ">A500";
  Serve([&](const std::string& a, const std::string&) { return a == "01" ? reply1 : std::string(">80000001"); });
  Cycles(40);
  ASSERT_TRUE(Bool("ok", 0));
  // The first two digits carry the inputs, lowest bit first: A5 is 1010 0101, so inputs 0, 2, 5
  // and 7 are TRUE. The 32-input module uses all eight digits, and 80000001 sets inputs 31 and 0.
  const bool want[8] = {1, 0, 1, 0, 0, 1, 0, 1};
  for (int k = 0; k < 8; ++k) EXPECT_EQ(Bool("i", k), want[k]) << k;
  EXPECT_TRUE(Bool("w", 0));
  EXPECT_TRUE(Bool("w", 31));
  for (int k = 1; k < 31; ++k) EXPECT_FALSE(Bool("w", k)) << k;
  // A reply that is not hexadecimal changes no input.
  reply1 = ">G500";
  Cycles(40);
  EXPECT_TRUE(Bool("i", 0));
  EXPECT_TRUE(Bool("i", 7));
  // EN falls: online and inputs FALSE; the module is skipped.
  SetBool("en1", false);
  // One cycle is enough: the falling edge clears the operands in the block call itself, without
  // waiting for the line.
  Cycle();
  EXPECT_FALSE(Bool("ok", 0));
  for (int k = 0; k < 8; ++k) EXPECT_FALSE(Bool("i", k));
  // Empties the log so that the check below sees only frames sent after the block was disabled.
  line.Take();
  Cycles(40);
  EXPECT_TRUE(Commands("01").empty());
  SetBool("en1", true);
  reply1 = ">A500";
  Cycles(40);
  EXPECT_TRUE(Bool("ok", 0));
  EXPECT_TRUE(Bool("i", 0));
}

TEST_F(ModBlocks, InputsAndOutputsOfOneModule) {
  Start(R"(var a1 : DINT = 1
var o : BOOL[8]
var i : BOOL[4]
var ok : BOOL
class D_9222
instance m1 D_9222)",
        "        CALL_FB m1, [on, com, a1, " + Elems("o", 8) + ", ok, " + Elems("i", 4) + "]");
  SetBool("o", true, 1);
  SetBool("o", true, 7);
  // The inputs are in the second pair of digits: 0A sets inputs 1 and 3. The first pair is 0F on
  // purpose, because reading the wrong pair would set all four.
  Serve([](const std::string&, const std::string& c) { return c == "@" ? std::string(">0F0A") : std::string(">"); });
  // o[1] and o[7] give 0x02 + 0x80 = 82.
  ASSERT_TRUE(CycleUntilSent("@0182"));
  Cycles(20);
  EXPECT_FALSE(Bool("i", 0));
  EXPECT_TRUE(Bool("i", 1));
  EXPECT_FALSE(Bool("i", 2));
  EXPECT_TRUE(Bool("i", 3));
}

TEST_F(ModBlocks, OnlineStaysFalseUntilPolledAndTwoBlocksShareAnAddress) {
  Start(R"(var a1 : DINT = 1
var x : BOOL[16]
var ok : BOOL[2]
class D_9226
instance m1 D_9226
instance m2 D_9226)",
        "        CALL_FB m1, [on, com, a1, ok[0], " + Elems("x", 8) + "]\n        CALL_FB m2, [on, com, a1, ok[1], x[8], "
        "x[9], x[10], x[11], x[12], x[13], x[14], x[15]]");
  Serve([](const std::string&, const std::string&) { return std::string(">0100"); });
  Cycle();
  Cycle();
  // Two cycles have registered the blocks, but online waits for an accepted reply, not for
  // registration.
  EXPECT_FALSE(Bool("ok", 0));
  Cycles(40);
  // Blocks are registered one by one and not merged by address, so the two blocks on address 1
  // take two entries and each gets its own online output.
  EXPECT_EQ(Port().moduleCount, 2);
  EXPECT_TRUE(Bool("ok", 0));
  EXPECT_TRUE(Bool("ok", 1));
  EXPECT_GE(Commands("01").size(), 4u);
}

TEST_F(ModBlocks, BlockCalledAfterTheRegistrationPassStaysUnregistered) {
  Start(R"(var a1 : DINT = 1
var a2 : DINT = 2
var late : BOOL = false
var x : BOOL[16]
var ok : BOOL[2]
class D_9226
instance m1 D_9226
instance m2 D_9226)",
        "        CALL_FB m1, [on, com, a1, ok[0], " + Elems("x", 8) +
            "]\n        JMPF late, skip\n        CALL_FB m2, [on, com, a2, ok[1], x[8], x[9], x[10], x[11], x[12], "
            "x[13], x[14], x[15]]\nskip:   NOP");
  Serve([](const std::string&, const std::string&) { return std::string(">FF00"); });
  // This is the registration pass, since Start leaves FirstCycleFlag at 1 and Cycle clears it
  // afterwards. JMPF skips m2 while late is FALSE, so m2 misses the pass.
  Cycle();
  SetBool("late", true);
  Cycles(40);
  EXPECT_TRUE(Bool("ok", 0));
  EXPECT_FALSE(Bool("ok", 1));
  EXPECT_FALSE(Bool("x", 8));
  EXPECT_TRUE(Commands("02").empty());
  // The next registration pass takes it in.
  OnlineChange();
  // late is still TRUE, so m2 was called during the registration pass that OnlineChange ran.
  Cycles(40);
  EXPECT_TRUE(Bool("ok", 1));
  EXPECT_TRUE(Bool("x", 8));
}

TEST_F(ModBlocks, FiftyFirstModuleIsIgnored) {
  std::string decls = "var a : DINT[51]\nvar x : BOOL[8]\nvar ok : BOOL[51]\nclass D_9226\n";
  std::string body;
  for (int k = 0; k < 51; ++k) {
    decls += "instance m" + std::to_string(k) + " D_9226\n";
    body += "        CALL_FB m" + std::to_string(k) + ", [on, com, a[" + std::to_string(k) + "], ok[" +
            std::to_string(k) + "], " + Elems("x", 8) + "]\n";
  }
  Start(decls, body);
  // The array has no initial values in the declarations, so the addresses 1 to 51 are written once
  // the image is loaded.
  for (int k = 0; k < 51; ++k) SetDint("a", k + 1, k);
  Serve([](const std::string&, const std::string&) { return std::string(">0000"); });
  // The addresses were 0 in the registration pass; set them and register.
  OnlineChange();
  Cycles(300);
  // Blocks are taken in call order until 50 entries are filled: m0 to m49 with addresses 1 to 50.
  // m50 finds no room and stays offline, while the others keep working.
  EXPECT_EQ(Port().moduleCount, 50);
  EXPECT_TRUE(Bool("ok", 49));
  EXPECT_FALSE(Bool("ok", 50));
  EXPECT_TRUE(Commands("33").empty());  // address 51
}

// --- Analog inputs -------------------------------------------------------------

TEST_F(ModBlocks, AnalogInputsWaitForTheirRangeCodes) {
  Start(R"(var a1 : DINT = 1
var v : REAL[8]
var ok : BOOL
class D_9209
instance m1 D_9209)",
        "        CALL_FB m1, [on, com, a1, ok, " + Elems("v", 8) + "]");
  bool configured = false;
  Serve([&](const std::string&, const std::string& c) {
    // Silence on "$2" holds back the range code while data reads are still answered, which
    // separates a missing configuration from a missing module.
    if (c == "$2") return configured ? std::string("!01080600") : std::string();
    // Eight channels of four digits: 4000 for channel 0 and 28 zeros for the other seven.
    return ">4000" + std::string(28, '0');
  });
  Cycles(60);
  EXPECT_EQ(Real("v", 0), 0.0f);  // no configuration yet: nothing parsed
  configured = true;
  Cycles(400);
  EXPECT_TRUE(Bool("ok"));
  // With range code 08, 4000 is half of the 8000 span and comes out as 5.0, so full scale is 10.
  // The tolerance covers a divisor of either 7FFF or 8000.
  EXPECT_NEAR(Real("v", 0), 5.0f, 1e-3);
  EXPECT_EQ(Real("v", 1), 0.0f);
}

TEST_F(ModBlocks, TemperaturesInFahrenheit) {
  Start(R"(var a1 : DINT = 1
var unit : DINT = 2
var v : REAL[8]
var ok : BOOL
class D_9213
instance m1 D_9213)",
        "        CALL_FB m1, [on, com, a1, unit, ok, " + Elems("v", 8) + "]");
  Serve([&](const std::string& a, const std::string& c) {
    // The module repeats the command without its lead character and then adds the type code, so
    // each channel's question gets a reply naming that channel.
    if (c.rfind("$8C", 0) == 0) return "!" + a + c.substr(1) + "0F";
    return ">0000" + std::string("7FFF") + std::string(24, '0');
  });
  Cycles(200);
  ASSERT_TRUE(Bool("ok"));
  // Unit 2 converts the scaled reading: 0 degrees Celsius becomes 32 degrees Fahrenheit.
  EXPECT_FLOAT_EQ(Real("v", 0), 32.0f);
  // The reading 7FFF is replaced by the marker 9999.9, which is not converted; as a Celsius value
  // it would have become about 18031.8.
  EXPECT_FLOAT_EQ(Real("v", 1), 9999.9f);
}

TEST_F(ModBlocks, DataLoggerFields) {
  Start(R"(var a1 : DINT = 1
var v : REAL[3]
var ok : BOOL
class D_9402
instance m1 D_9402)",
        "        CALL_FB m1, [on, com, a1, ok, v[0], v[1], v[2]]");
  // A nonzero start value shows that the block writes the operand even when its field is refused:
  // 7.0 must be overwritten with the instance's 0.0.
  SetReal("v", 7.0f, 2);
  // Three fields of seven characters each. The third contains an 'x' and is refused on its own,
  // while the two before it are still taken.
  Serve([](const std::string&, const std::string&) { return std::string(">+023.45-001.50+0x2.00"); });
  Cycles(40);
  ASSERT_TRUE(Bool("ok"));
  EXPECT_FLOAT_EQ(Real("v", 0), 23.45f);
  EXPECT_FLOAT_EQ(Real("v", 1), -1.5f);
  EXPECT_FLOAT_EQ(Real("v", 2), 0.0f);  // the instance's value, never accepted
}

TEST_F(ModBlocks, CombinedModuleAnalogOutputCounts) {
  Start(R"(var a1 : DINT = 1
var ao : REAL[2]
var dout : BOOL[2]
var v : REAL[6]
var di : BOOL[2]
var ok : BOOL
class D_9119
instance m1 D_9119)",
        "        CALL_FB m1, [on, com, a1, ao[0], ao[1], dout[0], dout[1], ok, " + Elems("v", 6) + ", di[0], di[1]]");
  SetReal("ao", 10.0f, 0);
  SetBool("dout", true, 1);
  Serve([](const std::string& a, const std::string& c) {
    if (c.rfind("$8C", 0) == 0) return "!" + a + c.substr(1) + "08";
    if (c.rfind("$9", 0) == 0) return "!" + a + "320";  // type '2'
    if (c == "#") return ">" + std::string(24, '0');
    if (c == "@DI") return std::string("!01000") + "3";
    return std::string(c[0] == '#' ? ">" : "!01");
  });
  // The frame is '#', address 01, channel digit 0 and the value. For this type the output goes out
  // as a count, and 10.0 is the full count FFFF.
  ASSERT_TRUE(CycleUntilSent("#010FFFF"));
  // Sent searches the whole log, so the digital outputs must have gone out by the time the analog
  // output appeared. dout[1] alone is bit 1, hence 02.
  ASSERT_TRUE(Sent("01", "@DO02"));
  Cycles(40);
  EXPECT_TRUE(Bool("di", 0));
  EXPECT_TRUE(Bool("di", 1));
}

TEST_F(ModBlocks, ExcitationGoesOutOnChangeAndEveryThousandCalls) {
  Start(R"(var a1 : DINT = 1
var ex : REAL = 2.5
var dout : BOOL[2]
var v : REAL[2]
var di : BOOL[2]
var ok : BOOL
class D_9104
instance m1 D_9104)",
        "        CALL_FB m1, [on, com, a1, ex, dout[0], dout[1], ok, v[0], v[1], di[0], di[1]]");
  Serve([](const std::string& a, const std::string& c) {
    if (c == "@CA") return "!" + a;
    if (c.rfind("$8C", 0) == 0) return "!" + a + c.substr(1) + "08";
    if (c == "#") return std::string(">40000000");
    if (c == "@DI") return std::string("!010000") + "2";
    return "!" + a;
  });
  int sent = 0;
  for (int i = 0; i < 3000; ++i) {
    size_t before = line.sent.size();
    Cycle();
    for (size_t k = before; k < line.sent.size(); ++k)
      if (line.sent[k] == "$017+02.500") ++sent;
    // Halfway through, the value changes. The count of 2.5 frames therefore covers about 1500
    // calls, which leaves room for the first frame and the periodic resend.
    if (i == 1500) SetReal("ex", 3.0f);
  }
  EXPECT_TRUE(Bool("ok"));
  EXPECT_NEAR(Real("v", 0), 5.0f, 1e-3);
  EXPECT_FALSE(Bool("di", 0));
  EXPECT_TRUE(Bool("di", 1));
  EXPECT_GE(sent, 2);  // the first configured call and the resend after 1000 calls
  // The upper limit is what shows that an unchanged value is not sent on every pass.
  EXPECT_LE(sent, 3);
  EXPECT_TRUE(Sent("01", "$7+03.000"));
}

// --- Analog outputs -----------------------------------------------------------

TEST_F(ModBlocks, AnalogOutputsByChannelTypeAfterTheConfiguration) {
  Start(R"(var a1 : DINT = 1
var ao : REAL[4]
var ow : BOOL[4]
var ok : BOOL
class D_9118_OPW
instance m1 D_9118_OPW)",
        "        CALL_FB m1, [on, com, a1, " + Elems("ao", 4) + ", ok, " + Elems("ow", 4) + "]");
  SetReal("ao", 12.3456f, 0);
  SetReal("ao", -3.2f, 1);
  SetReal("ao", std::numeric_limits<float>::quiet_NaN(), 2);
  SetReal("ao", 2.0f, 3);
  bool configured = false;
  Serve([&](const std::string& a, const std::string& c) {
    if (c.rfind("$9", 0) == 0) {
      if (!configured) return std::string();
      // One type per channel, picked by the channel digit that follows "$9": channel 0 has type 0,
      // channels 1 and 2 type 3, and channel 3 type 1.
      const char types[] = "0331";
      return "!" + a + types[c[2] - '0'] + "0";
    }
    // The last two digits are a bit mask over the channels: 05 sets bits 0 and 2, so ow[0] and
    // ow[2] become TRUE.
    if (c == "$B") return std::string("!0005");
    return std::string(">");
  });
  Cycles(60);
  // Until the types are known no '#' frame may go out, because the limits of a value depend on its
  // channel's type.
  for (const std::string& c : Commands("01")) EXPECT_TRUE(c == "$B" || c.rfind("$9", 0) == 0) << c;
  configured = true;
  // The value 2.0 is below the low limit of type 1 and is raised to 4.
  ASSERT_TRUE(CycleUntilSent("#013+04.000"));
  EXPECT_TRUE(Sent("01", "#2-10.000"));  // NaN: the low limit
  // Digits beyond the third decimal are cut off, not rounded: 12.3456 would round to 12.346.
  EXPECT_TRUE(Sent("01", "#0+12.345"));
  EXPECT_TRUE(Sent("01", "#1-03.200"));
  Cycles(20);
  EXPECT_TRUE(Bool("ow", 0));
  EXPECT_FALSE(Bool("ow", 1));
  EXPECT_TRUE(Bool("ow", 2));
}

TEST_F(ModBlocks, FourChannelOutputsWithInputsReadTheirTypes) {
  Start(R"(var a1 : DINT = 1
var ao : REAL[4]
var di : BOOL[5]
var ok : BOOL
class D_9217
instance m1 D_9217)",
        "        CALL_FB m1, [on, com, a1, " + Elems("ao", 4) + ", ok, " + Elems("di", 5) + "]");
  SetReal("ao", 7.5f, 0);
  Serve([](const std::string& a, const std::string& c) {
    if (c == "$2") return "!" + a + "320600";
    // The first pair of digits holds the inputs: 11 sets bits 0 and 4.
    if (c == "@") return std::string(">1100");
    return std::string(">");
  });
  ASSERT_TRUE(CycleUntilSent("#010+07.500"));
  Cycles(20);
  EXPECT_TRUE(Bool("di", 0));
  EXPECT_TRUE(Bool("di", 4));
  EXPECT_FALSE(Bool("di", 1));
}

TEST_F(ModBlocks, SingleChannelOutputsSendTheirOutputsAndInput) {
  Start(R"(var a1 : DINT = 1
var unit : DINT = 0
var dout : BOOL[2]
var v : REAL
var di : BOOL
var ok : BOOL
class D_9202
instance m1 D_9202)",
        "        CALL_FB m1, [on, com, a1, unit, dout[0], dout[1], ok, v, di]");
  SetBool("dout", true, 0);
  Serve([](const std::string& a, const std::string& c) {
    if (c == "$2") return "!" + a + "080600";
    if (c == "#") return std::string(">4000");
    if (c == "@DI") return std::string("!010000") + "1";
    return "!" + a;
  });
  // dout[0] is bit 0 and gives 01.
  ASSERT_TRUE(CycleUntilSent("@01DO01"));
  Cycles(20);
  EXPECT_TRUE(Bool("ok"));
  EXPECT_TRUE(Bool("di"));
  EXPECT_NEAR(Real("v"), 5.0f, 1e-3);
}

// --- Counters -------------------------------------------------------------------

class Counters : public ModBlocks {
 protected:
  // Starts an eight-channel and a four-channel counter that are served the same readings. The
  // second has its own enable, so a test can switch it off while the first goes on.
  void StartCounters() {
    Start(R"(var a1 : DINT = 1
var a2 : DINT = 2
var en2 : BOOL = true
var ok : BOOL[2]
class D_9145_CNT8
class D_9145_CNT4
instance c8 D_9145_CNT8
instance c4 D_9145_CNT4)",
          R"(        CALL_FB c8, [on, com, a1, ok[0]]
        CALL_FB c4, [en2, com, a2, ok[1]])");
    Serve([this](const std::string& a, const std::string& c) {
      // Acknowledged even while offline is set: that flag silences the readings, not this command.
      if (c == "@SC00") return "!" + a;
      if (c != "#") return std::string();
      if (offline) return std::string();
      std::string s = ">";
      char t[9];
      // Eight readings of eight hexadecimal digits each, so the buffer needs nine characters with
      // the terminating zero.
      for (uint32_t v : readings) {
        std::snprintf(t, sizeof t, "%08X", v);
        s += t;
      }
      return s;
    });
  }
  int64_t Total(int address, int model, int ch) {
    // Starts at -1 so that a failed lookup cannot pass for a total of 0.
    int64_t t = -1;
    EXPECT_TRUE(RemoteCounter_Get(3, address, model, ch, &t));
    return t;
  }
  // Reading 0 starts 16 counts below the 32-bit wrap. The lambda formats the array at each
  // request, so changing an element moves that hardware count.
  uint32_t readings[8] = {0xFFFFFFF0u, 100, 200, 300, 400, 500, 600, 700};
  bool offline = false;
};

TEST_F(Counters, WrapResetAndStoppedChannels) {
  StartCounters();
  Cycles(40);
  ASSERT_TRUE(Bool("ok", 0));
  ASSERT_TRUE(RemoteCounter_SetRunning(3, 1, 9145, 0, true));
  ASSERT_TRUE(RemoteCounter_SetRunning(3, 1, 9145, 1, true));
  bool running = false;
  ASSERT_TRUE(RemoteCounter_IsRunning(3, 1, 9145, 0, &running));
  EXPECT_TRUE(running);
  readings[0] = 0x10;  // wraps: +32
  readings[1] = 95;    // a module reset to a lower count: -5
  readings[2] = 260;   // not running: no change
  Cycles(40);
  // The difference to the previous reading is taken modulo 2^32 and treated as signed: 0x10 -
  // 0xFFFFFFF0 = 0x20 = +32, and 95 - 100 = -5.
  EXPECT_EQ(Total(1, 9145, 0), 32);
  EXPECT_EQ(Total(1, 9145, 1), -5);
  EXPECT_EQ(Total(1, 9145, 2), 0);
  ASSERT_TRUE(RemoteCounter_SetRunning(3, 1, 9145, 2, true));
  readings[2] = 270;  // counts from where the module stood
  Cycles(40);
  // The reference kept following the reading while the channel was stopped, so the 60 counts from
  // 200 to 260 are lost and only 260 to 270 is added.
  EXPECT_EQ(Total(1, 9145, 2), 10);
  ASSERT_TRUE(RemoteCounter_Preset(3, 1, 9145, 2, 1000));
  EXPECT_EQ(Total(1, 9145, 2), 1000);
  // Other models, channels and addresses are not found.
  int64_t t;
  EXPECT_FALSE(RemoteCounter_Get(3, 1, 9238, 0, &t));
  EXPECT_FALSE(RemoteCounter_Get(3, 1, 9145, 8, &t));
  EXPECT_FALSE(RemoteCounter_Get(3, 3, 9145, 0, &t));
  EXPECT_FALSE(RemoteCounter_Get(4, 1, 9145, 0, &t));
  EXPECT_FALSE(RemoteCounter_Get(38, 1, 9145, 0, &t));
}

TEST_F(Counters, FourChannelsCountEveryOtherReading) {
  StartCounters();
  Cycles(40);
  for (int ch = 0; ch < 4; ++ch) ASSERT_TRUE(RemoteCounter_SetRunning(3, 2, 9145, ch, true));
  // Channel n of this module uses reading 2 * n, so all eight readings move first and the odd ones
  // are moved alone afterwards.
  for (uint32_t& r : readings) r += 3;
  Cycles(40);
  EXPECT_EQ(Total(2, 9145, 0), 3);  // reading 0
  EXPECT_EQ(Total(2, 9145, 1), 3);  // reading 2
  EXPECT_EQ(Total(2, 9145, 3), 3);  // reading 6
  readings[1] += 50;                // odd readings are not counted
  readings[3] += 50;
  Cycles(40);
  EXPECT_EQ(Total(2, 9145, 1), 3);
  // The lookup accepts channel 4 on this module too; nothing counts into it, so its total stays 0.
  EXPECT_EQ(Total(2, 9145, 4), 0);
}

TEST_F(Counters, RebasedAfterTheModuleWasAwayAndKeptOverAChange) {
  StartCounters();
  Cycles(40);
  ASSERT_TRUE(RemoteCounter_SetRunning(3, 1, 9145, 3, true));
  readings[3] += 7;
  Cycles(40);
  ASSERT_EQ(Total(1, 9145, 3), 7);
  // Offline for longer than 2000 ms: the first new reading re-bases.
  offline = true;
  // The loop ends as soon as online drops; the limit only keeps a failure from running forever.
  for (int i = 0; i < 2000 && Bool("ok", 0); ++i) Cycle(10);
  ASSERT_FALSE(Bool("ok", 0));
  // A further 3000 ms, which takes the absence past the 2000 ms limit.
  Cycles(300, 10);
  readings[3] += 1000;
  offline = false;
  for (int i = 0; i < 4000 && !Bool("ok", 0); ++i) Cycle(10);
  ASSERT_TRUE(Bool("ok", 0));
  Cycles(40);
  // The 1000 counts made while the module was away are not added. The first reading after its
  // return becomes the reference, and the next 2 counts give 9.
  EXPECT_EQ(Total(1, 9145, 3), 7);
  readings[3] += 2;
  Cycles(40);
  EXPECT_EQ(Total(1, 9145, 3), 9);
  // An on-line change keeps the totals and the run flags.
  OnlineChange();
  Cycles(60);
  readings[3] += 1;
  // The total goes from 9 to 10, so the run flag survived as well as the total; a stopped channel
  // would have stayed at 9.
  Cycles(40);
  EXPECT_EQ(Total(1, 9145, 3), 10);
  // EN falls: totals 0, run flags kept.
  SetBool("en2", false);
  Cycle();
  EXPECT_EQ(Total(2, 9145, 0), 0);
}

TEST_F(ModBlocks, TwoChannelFrequencyAndStatusCounter) {
  Start(R"(var a1 : DINT = 1
var a2 : DINT = 2
var dout : BOOL[2]
var f : DINT[2]
var st : BOOL[3]
var ok : BOOL[2]
class D_9144_FREQ
class D_9238
instance fq D_9144_FREQ
instance c3 D_9238)",
        R"(        CALL_FB fq, [on, com, a1, dout[0], dout[1], ok[0], f[0], f[1]]
        CALL_FB c3, [on, com, a2, ok[1], st[0], st[1], st[2]])");
  SetBool("dout", true, 1);
  Serve([](const std::string& a, const std::string& c) {
    if (c == "#0") return std::string(">000003E8");
    if (c == "#1") return std::string(">FFFFFFFF");
    if (c == "#2") return std::string(">00000002");
    if (c == "$S3") return "!" + a + "05";
    return "!" + a;
  });
  ASSERT_TRUE(CycleUntilSent("@01DO02"));
  Cycles(40);
  EXPECT_EQ(Dint("f", 0), 1000);
  // The eight digits are stored as a signed DINT, so FFFFFFFF reads as -1.
  EXPECT_EQ(Dint("f", 1), -1);
  // 05 sets bits 0 and 2 of the status outputs.
  EXPECT_TRUE(Bool("st", 0));
  EXPECT_FALSE(Bool("st", 1));
  EXPECT_TRUE(Bool("st", 2));
  EXPECT_TRUE(Bool("ok", 1));
}

// --- GPS ------------------------------------------------------------------------

TEST(GpsRules, ZoneOffsets) {
  struct Case {
    GpsDateTime utc;
    int h, m;
    GpsDateTime local;
  };
  // The cases carry over into the year, month, day and hour in both directions. They include 29
  // February in 2024 against 28 February in 2023, and a negative offset of minutes alone.
  const Case cases[] = {
      {{2024, 12, 31, 23, 30, 0}, 1, 0, {2025, 1, 1, 0, 30, 0}},
      {{2024, 3, 1, 0, 20, 0}, -1, 0, {2024, 2, 29, 23, 20, 0}},
      {{2024, 4, 30, 22, 0, 0}, 3, 0, {2024, 5, 1, 1, 0, 0}},
      {{2023, 3, 1, 0, 20, 0}, -1, 0, {2023, 2, 28, 23, 20, 0}},
      {{2024, 6, 10, 10, 50, 0}, 0, 30, {2024, 6, 10, 11, 20, 0}},
      {{2024, 1, 1, 0, 10, 0}, 0, -30, {2023, 12, 31, 23, 40, 0}},
      {{2024, 6, 10, 10, 0, 0}, 1000, 0, {2024, 6, 11, 9, 0, 0}},  // held to 23 hours
  };
  for (const Case& c : cases) {
    GpsDateTime t = c.utc;
    Gps_AddZoneOffset(&t, c.h, c.m);
    EXPECT_EQ(t.year, c.local.year);
    EXPECT_EQ(t.month, c.local.month);
    EXPECT_EQ(t.day, c.local.day);
    EXPECT_EQ(t.hour, c.local.hour);
    EXPECT_EQ(t.minute, c.local.minute);
  }
  GpsDateTime big{2024, 6, 10, 10, 0, 0};
  Gps_AddZoneOffset(&big, 0x7FFFFFFF, 0x7FFFFFFF);  // no overflow
  // The minute offset is held to 59 just as the hours are held to 23, so 10:00 becomes minute 59
  // instead of overflowing.
  EXPECT_EQ(big.minute, 59);
  // The results seen here: 0 for an impossible time, 1 for an impossible date, 3 for a valid time
  // right at midnight, and 2 for any other valid one.
  EXPECT_EQ(Gps_CheckDateTime({2024, 1, 1, 12, 60, 0}), 0);
  EXPECT_EQ(Gps_CheckDateTime({2024, 13, 1, 12, 0, 0}), 1);
  EXPECT_EQ(Gps_CheckDateTime({2024, 1, 1, 23, 59, 0}), 3);
  EXPECT_EQ(Gps_CheckDateTime({2024, 1, 1, 0, 0, 59}), 3);
  EXPECT_EQ(Gps_CheckDateTime({2024, 1, 1, 12, 0, 0}), 2);
  EXPECT_EQ(Gps_DaysInMonth(2024, 0), -1);
  EXPECT_EQ(Gps_DaysInMonth(2100, 2), 28 + (2100 % 4 == 0));
}

class Gps : public ModBlocks {
 protected:
  void StartGps() {
    Start(R"(var a1 : DINT = 1
var a2 : DINT = 2
var setclk : BOOL = true
var zh : DINT = 1
var zm : DINT = 0
var dout : BOOL
var ok : BOOL[2]
var valid : BOOL[2]
var dt : DINT[14]
var pv : BOOL[2]
var lat : REAL[2]
var lon : REAL[2]
class D_9403
instance g1 D_9403
instance g2 D_9403)",
          R"(        CALL_FB g1, [on, com, a1, setclk, zh, zm, dout, ok[0], valid[0], dt[0], dt[1], dt[2], dt[3], dt[4], dt[5], dt[6], pv[0], lat[0], lon[0]]
        CALL_FB g2, [on, com, a2, setclk, zh, zm, dout, ok[1], valid[1], dt[7], dt[8], dt[9], dt[10], dt[11], dt[12], dt[13], pv[1], lat[1], lon[1]])");
    // fix1, fix2 and date are read at each request, so a test may change them before or after
    // StartGps.
    Serve([this](const std::string& a, const std::string& c) {
      if (c == "#") return "!" + (a == "01" ? fix1 : fix2);
      if (c == "$D") return "!" + a;
      if (c == "#4") return "!" + std::string("00") + date;
      return std::string(">");
    });
  }
  // Reply of "#": time hhmmss at 2..7, latitude at 13..20 with its
  // hemisphere at 23, longitude at 25..33 with 36, fix at 38, count at 40.
  static std::string Fix(const char* hms, char fix, char ns = 'N') {
    // Positions count from the character after '!', which the lambda in StartGps puts in front.
    // The last field is at 40, hence 41 characters.
    std::string s(41, ' ');
    s.replace(2, 6, hms);
    s.replace(13, 8, "4807.038");
    s[23] = ns;
    s.replace(25, 9, "01131.000");
    s[36] = 'E';
    s[38] = fix;
    s[40] = '5';
    return s;
  }
  std::string fix1 = Fix("103000", '1');
  std::string fix2 = Fix("103000", '0');
  std::string date = "150624";  // 15 June 2024
};

TEST_F(Gps, TimePositionAndTheControllerClock) {
  StartGps();
  int64_t offsetBefore = HostTime_OffsetMs();
  Cycles(2000, 20);  // the clock is set at a date request after the date was read
  ASSERT_TRUE(Bool("ok", 0));
  EXPECT_TRUE(Bool("valid", 0));
  EXPECT_EQ(Dint("dt", 0), 2024);
  EXPECT_EQ(Dint("dt", 1), 6);
  EXPECT_EQ(Dint("dt", 2), 15);
  // The fix gives 10:30 UTC and zh is 1.
  EXPECT_EQ(Dint("dt", 3), 11);  // UTC + 1 h
  EXPECT_EQ(Dint("dt", 4), 30);
  EXPECT_EQ(Dint("dt", 6), 5);
  EXPECT_TRUE(Bool("pv", 0));
  // The position arrives as degrees and minutes: 4807.038 is 48 + 7.038 / 60 = 48.1173, and
  // 01131.000 is 11 + 31 / 60 = 11.5167.
  EXPECT_NEAR(Real("lat", 0), 48.1173f, 1e-4);
  EXPECT_NEAR(Real("lon", 0), 11.5166f, 1e-4);
  // The clock: set through the offset, never the host's clock.
  HostLocalTime now = HostTime_LocalNow();
  EXPECT_EQ(now.year, 2024);
  EXPECT_EQ(now.month, 6);
  EXPECT_EQ(now.day, 15);
  EXPECT_EQ(now.hour, 11);
  EXPECT_EQ(now.weekday, 6);  // 15 June 2024 is a Saturday
  EXPECT_NE(HostTime_OffsetMs(), offsetBefore);
  // Module 2 has no fix: no position, and its time never sets the clock.
  EXPECT_FALSE(Bool("pv", 1));
  EXPECT_EQ(Real("lat", 1), 0.0f);
}

TEST_F(Gps, ClockSetOnlyWhenOffByMoreThanFiveSeconds) {
  EXPECT_TRUE(Gps_SetClockIfOff({2024, 6, 15, 11, 30, 10}));
  // Three seconds off: refused, and the clock stays at second 10. The next call depends on that,
  // because second 16 is 6 s away from 10 but would be only 3 s away from 13.
  EXPECT_FALSE(Gps_SetClockIfOff({2024, 6, 15, 11, 30, 13}));
  EXPECT_TRUE(Gps_SetClockIfOff({2024, 6, 15, 11, 30, 16}));
  EXPECT_TRUE(Gps_SetClockIfOff({2024, 6, 15, 11, 31, 16}));
}

TEST_F(Gps, InvalidTimeAndPerModuleDateRequests) {
  fix1 = Fix("106000", '1');  // minute 60
  StartGps();
  Cycles(400);
  ASSERT_TRUE(Bool("ok", 0));
  EXPECT_FALSE(Bool("valid", 0));
  // With an invalid time all six date and time outputs are 0, although the module is online and
  // has a fix.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(Dint("dt", k), 0) << k;
  // Module 2's time is valid: its date is asked every 30 s, module 1's
  // every 3 s; neither changes the other's period.
  EXPECT_TRUE(Bool("valid", 1));
  line.Take();
  // In 10 s a 3 s period gives at least three requests and a 30 s period at most one. The log was
  // emptied first, so requests made during startup do not count.
  Cycles(2000);  // 10 s
  int dates1 = 0, dates2 = 0;
  for (const std::string& s : line.sent) {
    if (s == "#014") ++dates1;
    if (s == "#024") ++dates2;
  }
  EXPECT_GE(dates1, 3);
  EXPECT_LE(dates2, 1);
}

}  // namespace
