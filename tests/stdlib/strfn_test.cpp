// STRING functions called by assembled applications: tables of cases per
// function with positions 0, 1 and past the end, truncation at the output's
// capacity, outputs that are also inputs, locked outputs, and array
// arguments cut to the table that holds them.
#include "stdlib/strfn.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/vmstring.h"
#include "platform/bytes.h"
#include "support/asmapp.h"

namespace {

// Variables every case may use; `cap` is the capacity of the output o.
std::string Decls(int cap) {
  // The capacity goes into the declaration text of o alone; a and b stay at 80 and c3 at 3. A case
  // that needs a short input therefore takes c3. The array bytes has 8 elements, words 3 and
  // dwords 2, which the element counts in the calls refer to.
  return "var o : STRING(" + std::to_string(cap) +
         ")\nvar a : STRING(80)\nvar b : STRING(80)\nvar c3 : STRING(3)\n"
         "var r : DINT\nvar x : DINT\nvar y : DINT\nvar i : INT\n"
         "var bytes : USINT[8]\nvar zt : BOOL\nvar lp : BOOL\n"
         "var words : INT[3]\nvar dwords : DINT[2]\n";
}

// Assembles a program whose whole body is one system function call, then lets a test fill the
// variables by name, run it and read them back. Variables keep their values between runs, so a
// test may change one input and call Run again.
class StrApp {
 public:
  // The extra text lands between the declarations and the program, where a directive such as
  // "capacity B8 12" belongs; it must end with its own line break, since none is added.
  StrApp(int cap, const std::string& call, const std::string& extra = "")
      : app_(Decls(cap) + extra + "program main\n  CALL_SF " + call + "\n  RET\nEND_PROGRAM\n") {
    // An EXPECT is used because the fatal ASSERT macros return from the function, which a
    // constructor does not allow. A case with a bad call string therefore reports the assembler's
    // message and still goes on.
    EXPECT_TRUE(app_.Ok()) << app_.Error();
  }
  void Text(const char* name, const std::string& v) {
    Z9VMStr_AssignText(app_.Db(), app_.Index(name), v.data(), v.size());
  }
  // Elements beyond the end of v keep what they held, which is zero in a new application. Nothing
  // here checks the size, so v must have no more than the 8 elements declared for bytes.
  void Bytes(const std::vector<uint8_t>& v) {
    for (size_t k = 0; k < v.size(); k++) app_.Set<uint8_t>("bytes", v[k], static_cast<uint16_t>(k));
  }
  // Builds the string character by character, so zero bytes count like any other and padding or
  // terminators can be compared exactly.
  std::string BytesOut(size_t n) const {
    std::string s;
    for (size_t k = 0; k < n; k++) s += static_cast<char>(app_.Get<uint8_t>("bytes", static_cast<uint16_t>(k)));
    return s;
  }
  // The lock byte is found by the variable's index alone, and the bit tells which width of
  // variable is meant, so the bit must fit the type: Z9LOCK_STRING for o, Z9LOCK_32BIT for r,
  // Z9LOCK_16BIT for i. ORing it in keeps locks already set in the same byte.
  void Lock(const char* name, uint8_t bit) { Z9Db_Table(app_.Db(), Z9DB_LOCKS)[app_.Index(name)] |= bit; }
  void Run() {
    app_.Run("main");
    // Only the low four bits of the state are compared. Without this check, a call that stopped
    // the program could pass a case that expects its output to stay as it was.
    EXPECT_NE(app_.St()->state & 0x000F, Z9ST_ERROR_STOP) << "the call stopped the program";
  }
  z9test::AsmApp& App() { return app_; }
  std::string Str(const char* name) const { return app_.Str(name); }
  int32_t Dint(const char* name) const { return app_.Get<int32_t>(name); }

 private:
  z9test::AsmApp app_;
};

// A text-valued function: o := f(a, b, x, y).
struct TextCase {
  // Also becomes the test's name through the lambda at the end of the table, so it must be unique
  // there and hold only letters, digits and underscores, as GoogleTest demands.
  const char* note;
  // The function number and operand list, pasted behind CALL_SF. The order of the operands decides
  // what x and y mean in the case.
  const char* call;
  // Capacity of o only; a case that writes to a or b is bounded by their 80 instead.
  int cap;
  const char* a;
  const char* b;
  // For 42, 46 and 48, x is the length and y the position; for 44, x is the position; for 45 and
  // 49, x is the length; for 41 and 90, x is the number to convert.
  int32_t x, y;
  const char* want;  // of the variable named `out`
  // Names the variable to compare. Cases whose output is also an input set it to a or b; the
  // others leave it out and get o.
  const char* out = "o";
};

class TextFunctions : public ::testing::TestWithParam<TextCase> {};

TEST_P(TextFunctions, GiveTheText) {
  const TextCase& t = GetParam();
  StrApp app(t.cap, t.call);
  // Gives the output a previous text, so that a case expecting an empty string shows that the
  // function wrote one and did not just leave o alone.
  app.Text("o", "old");
  app.Text("a", t.a);
  app.Text("b", t.b);
  // c3 receives the same text as a, so a call can swap a for c3 to get a first input with little
  // spare room.
  app.Text("c3", t.a);
  app.App().Set<int32_t>("x", t.x);
  app.App().Set<int32_t>("y", t.y);
  app.Run();
  EXPECT_EQ(app.Str(t.out), t.want);
  // The length is in byte 1 and the characters start at byte 2, so the terminator of "AB" is
  // expected at buf[4]. The text comparison before does not look at that byte.
  uint8_t* buf = Z9VMStr_Ptr(app.App().Db(), app.App().Index(t.out));
  EXPECT_EQ(buf[2 + buf[1]], 0) << "NUL after the text";
}

// GoogleTest finds this overload by the argument's type and prints the note with a failing case;
// its fallback would dump the bytes of the struct, pointers included.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.note; }

// Positions count from 1, and 0 or less acts as 1, down to INT_MIN, where subtracting 1 would
// overflow. Replace cuts the remaining text to the capacity before it inserts: "ABCDEF" less its
// first character is "BCDEF", cut to "BCDE" at capacity 4, so no room is left for "XY"; "ABC"
// leaves "BC" and room for two of "XYZ", giving "XYBC". Insert is also limited by its first
// input's capacity: c3 holding "AB" has room for one character, giving "AXB". Hex texts have whole
// bytes, 291 being "0123", and come out empty when they do not fit.
INSTANTIATE_TEST_SUITE_P(
    Table, TextFunctions,
    ::testing::Values(
        TextCase{"MidTwoFromThree", "46, [o, a, x, y]", 80, "ABCDEF", "", 2, 3, "CD"},
        TextCase{"MidFromZero", "46, [o, a, x, y]", 80, "ABCDEF", "", 2, 0, "AB"},
        TextCase{"MidFromOne", "46, [o, a, x, y]", 80, "ABCDEF", "", 2, 1, "AB"},
        TextCase{"MidPastTheEnd", "46, [o, a, x, y]", 80, "ABCDEF", "", 2, 9, ""},
        TextCase{"MidMostNegativePosition", "46, [o, a, x, y]", 80, "ABCDEF", "", 2, INT_MIN, "AB"},
        TextCase{"MidNegativeLength", "46, [o, a, x, y]", 80, "ABCDEF", "", -1, 2, ""},
        TextCase{"MidCutToCapacity", "46, [o, a, x, y]", 2, "ABCDEF", "", 5, 2, "BC"},
        TextCase{"MidIntoItsInput", "46, [a, a, x, y]", 80, "ABCDEF", "", 3, 2, "BCD", "a"},
        TextCase{"Left", "45, [o, a, x]", 80, "ABC", "", 2, 0, "AB"},
        TextCase{"LeftNegative", "45, [o, a, x]", 80, "ABC", "", -1, 0, ""},
        TextCase{"LeftMoreThanLength", "45, [o, a, x]", 80, "ABC", "", 9, 0, "ABC"},
        TextCase{"LeftCutToCapacity", "45, [o, a, x]", 2, "ABC", "", 3, 0, "AB"},
        TextCase{"Right", "49, [o, a, x]", 80, "ABCDE", "", 2, 0, "DE"},
        TextCase{"RightNegative", "49, [o, a, x]", 80, "ABCDE", "", -3, 0, ""},
        TextCase{"RightIntoItsInput", "49, [a, a, x]", 80, "ABCDE", "", 3, 0, "CDE", "a"},
        TextCase{"DeleteFromOne", "42, [o, a, x, y]", 80, "ABCDEF", "", 2, 1, "CDEF"},
        TextCase{"DeleteFromZero", "42, [o, a, x, y]", 80, "ABCDEF", "", 2, 0, "CDEF"},
        TextCase{"DeletePastTheEnd", "42, [o, a, x, y]", 80, "ABCDEF", "", 2, 9, "ABCDEF"},
        TextCase{"DeleteNegativeLength", "42, [o, a, x, y]", 80, "ABCDEF", "", -1, 2, "ABCDEF"},
        TextCase{"DeleteToTheEnd", "42, [o, a, x, y]", 80, "ABCDEF", "", 10, 5, "ABCD"},
        TextCase{"DeleteCutToCapacity", "42, [o, a, x, y]", 3, "ABCDEF", "", 1, 1, "BCD"},
        TextCase{"InsertIntoFullRoom", "44, [o, c3, b, x]", 80, "AB", "XYZ", 2, 0, "AXB"},
        TextCase{"InsertAtOne", "44, [o, a, b, x]", 80, "AB", "XY", 1, 0, "XYAB"},
        TextCase{"InsertAtZero", "44, [o, a, b, x]", 80, "AB", "XY", 0, 0, "XYAB"},
        TextCase{"InsertPastTheEnd", "44, [o, a, b, x]", 80, "AB", "XY", 9, 0, "ABXY"},
        TextCase{"InsertCutToCapacity", "44, [o, a, b, x]", 3, "AB", "XY", 1, 0, "XYA"},
        TextCase{"InsertIntoItself", "44, [a, a, a, x]", 80, "AB", "", 2, 0, "AABB", "a"},
        TextCase{"Replace", "48, [o, a, b, x, y]", 80, "ABCDEF", "XY", 2, 3, "ABXYEF"},
        TextCase{"ReplaceAtZero", "48, [o, a, b, x, y]", 80, "ABCDEF", "XY", 1, 0, "XYBCDEF"},
        TextCase{"ReplacePastTheEnd", "48, [o, a, b, x, y]", 80, "ABC", "XY", 1, 9, "ABCXY"},
        TextCase{"ReplaceNegativeLength", "48, [o, a, b, x, y]", 80, "ABC", "XY", -1, 2, "AXYBC"},
        TextCase{"ReplaceCutToCapacity", "48, [o, a, b, x, y]", 4, "ABCDEF", "XY", 1, 1, "BCDE"},
        TextCase{"ReplaceInsertFillsTheRoom", "48, [o, a, b, x, y]", 4, "ABC", "XYZ", 1, 1, "XYBC"},
        TextCase{"ReplaceIntoItsFirstInput", "48, [a, a, b, x, y]", 80, "ABCDEF", "XY", 2, 3, "ABXYEF", "a"},
        TextCase{"ReplaceIntoItsSecondInput", "48, [b, a, b, x, y]", 80, "ABCDEF", "XY", 2, 3, "ABXYEF", "b"},
        TextCase{"FromCode", "41, [o, x]", 80, "", "", 65, 0, "A"},
        TextCase{"FromCodeLowByte", "41, [o, x]", 80, "", "", 0x142, 0, "B"},
        TextCase{"HexOfZero", "90, [o, x]", 80, "", "", 0, 0, "00"},
        TextCase{"HexOf26", "90, [o, x]", 80, "", "", 26, 0, "1A"},
        TextCase{"HexOf291", "90, [o, x]", 80, "", "", 291, 0, "0123"},
        TextCase{"HexOfMinusOne", "90, [o, x]", 80, "", "", -1, 0, "FFFFFFFF"},
        TextCase{"HexOfHighByte", "90, [o, x]", 8, "", "", 0x12000000, 0, "12000000"},
        TextCase{"HexIntoCapacitySix", "90, [o, x]", 6, "", "", -1, 0, ""}),
    [](const ::testing::TestParamInfo<TextCase>& i) { return std::string(i.param.note); });

// A number-valued function: r (or i) := f(a, b, x).
struct NumberCase {
  const char* note;
  const char* call;
  const char* a;
  const char* b;
  int32_t x;
  // Holds results of both widths; for a 16-bit output it is narrowed before the comparison, so -1
  // stands for the bit pattern 0xFFFF.
  int32_t want;
  // Selects the variable that is read back: i as a 16-bit number when true, r as a 32-bit number
  // otherwise. It must agree with the first operand of the call.
  bool intOut = false;
};

class NumberFunctions : public ::testing::TestWithParam<NumberCase> {};

TEST_P(NumberFunctions, GiveTheNumber) {
  const NumberCase& t = GetParam();
  StrApp app(80, t.call);
  app.Text("a", t.a);
  app.Text("b", t.b);
  app.App().Set<int32_t>("x", t.x);
  // A starting value that no case expects, so a result of 0 in r must have been written by the
  // call.
  app.App().Set<int32_t>("r", 12345);
  app.Run();
  if (t.intOut) EXPECT_EQ(app.App().Get<int16_t>("i"), static_cast<int16_t>(t.want));
  else EXPECT_EQ(app.Dint("r"), t.want);
}

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.note; }

// Character codes are unsigned, so "\xE9" gives 233 and not a negative number. Find answers the
// first match counted from 1, with 0 for no match or an empty search text: "BC" in "ABCABC" is 2,
// not 5. Hex reading stops at the first character that is no hex digit, so "7fZ" is 0x7F = 127 and
// "0x1F" is 0. More than eight digits lose the leading ones: "123456789" leaves 0x23456789 =
// 591751049.
INSTANTIATE_TEST_SUITE_P(
    Table, NumberFunctions,
    ::testing::Values(NumberCase{"CharCodeAtOne", "40, [r, a, x]", "ABC", "", 1, 65},
                      NumberCase{"CharCodeAtZero", "40, [r, a, x]", "ABC", "", 0, 0},
                      NumberCase{"CharCodeAtLast", "40, [r, a, x]", "ABC", "", 3, 67},
                      NumberCase{"CharCodePastTheEnd", "40, [r, a, x]", "ABC", "", 4, 0},
                      NumberCase{"CharCodeMostNegative", "40, [r, a, x]", "ABC", "", INT_MIN, 0},
                      NumberCase{"CharCodeHigh", "40, [r, a, x]", "\xE9", "", 1, 0xE9},
                      NumberCase{"Find", "43, [r, a, b]", "ABCABC", "CA", 0, 3},
                      NumberCase{"FindEmpty", "43, [r, a, b]", "AB", "", 0, 0},
                      NumberCase{"FindLonger", "43, [r, a, b]", "AB", "ABC", 0, 0},
                      NumberCase{"FindAbsent", "43, [r, a, b]", "ABCABC", "CB", 0, 0},
                      NumberCase{"FindAtTheEnd", "43, [r, a, b]", "ABCABC", "BC", 0, 2},
                      NumberCase{"Len", "47, [r, a]", "ABCD", "", 0, 4},
                      NumberCase{"LenEmpty", "47, [r, a]", "", "", 0, 0},
                      NumberCase{"LenInt", "205, [i, a]", "ABCDE", "", 0, 5, true},
                      NumberCase{"HexText", "89, [r, a]", "7fZ", "", 0, 127},
                      NumberCase{"HexTextNineDigits", "89, [r, a]", "123456789", "", 0, 591751049},
                      NumberCase{"HexTextNoPrefix", "89, [r, a]", "0x1F", "", 0, 0},
                      NumberCase{"HexTextEmpty", "89, [r, a]", "", "", 0, 0},
                      NumberCase{"HexTextAllF", "89, [r, a]", "ffffffff", "", 0, -1},
                      NumberCase{"Crc16", "93, [i, a]", "123456789", "", 0, 0x4B37, true},
                      NumberCase{"Crc16Empty", "93, [i, a]", "", "", 0, -1, true}),
    [](const ::testing::TestParamInfo<NumberCase>& i) { return std::string(i.param.note); });

// A locked output: the whole call does nothing, arrays included.
TEST(StrLocks, LockedOutputsStayAndNothingIsCopied) {
  {
    StrApp app(80, "46, [o, a, x, y]");
    app.Text("o", "keep");
    app.Text("a", "ABCDEF");
    app.App().Set<int32_t>("x", 2);
    app.Lock("o", Z9LOCK_STRING);
    app.Run();
    EXPECT_EQ(app.Str("o"), "keep");
  }
  {
    // Without the lock, r would become 6 and bytes would start with "AB". The zeros are the
    // starting values, so they show that neither the count nor the array was written.
    StrApp app(80, "137, [r, a, bytes, 8]");
    app.Text("a", "ABCDEF");
    app.Lock("r", Z9LOCK_32BIT);
    app.Run();
    EXPECT_EQ(app.Dint("r"), 0);
    EXPECT_EQ(app.BytesOut(2), std::string(2, '\0'));
  }
  {
    // The lock is on the count r, not on the text, yet a must keep "HELLO"; an unlocked call would
    // have made it "XYZ".
    StrApp app(80, "138, [r, bytes, 3, a, x]");
    app.Bytes({'X', 'Y', 'Z'});
    app.Text("a", "HELLO");
    app.App().Set<int32_t>("x", 3);
    app.Lock("r", Z9LOCK_32BIT);
    app.Run();
    EXPECT_EQ(app.Str("a"), "HELLO");
  }
  {
    StrApp app(80, "205, [i, a]");
    app.Text("a", "ABC");
    app.Lock("i", Z9LOCK_16BIT);
    app.Run();
    EXPECT_EQ(app.App().Get<int16_t>("i"), 0);
  }
}

// --- Arrays -----------------------------------------------------------------

TEST(StrArrays, TextToBytesAndBack) {
  StrApp app(80, "137, [r, a, bytes, 8]");
  app.Text("a", "ABC");
  app.Run();
  EXPECT_EQ(app.Dint("r"), 3);
  EXPECT_EQ(app.BytesOut(4), std::string("ABC\0", 4));
  // Ten characters meet an array of 8 elements: the count given in the call is the limit, and r
  // reports the 8 copied rather than the length of the text.
  app.Text("a", "ABCDEFGHIJ");
  app.Run();
  EXPECT_EQ(app.Dint("r"), 8);
  EXPECT_EQ(app.BytesOut(8), "ABCDEFGH");
}

TEST(StrArrays, BytesToTextLeavesOnlyTheBytes) {
  StrApp app(80, "138, [r, bytes, 3, a, x]");
  app.Bytes({'X', 'Y', 'Z', 'Q'});
  app.Text("a", "HELLO");
  // x asks for 9 bytes but the call states an array of 3, so the smaller number wins and 'Q' in
  // the fourth element must not appear.
  app.App().Set<int32_t>("x", 9);
  app.Run();
  EXPECT_EQ(app.Dint("r"), 3);
  EXPECT_EQ(app.Str("a"), "XYZ");
  // This place held an 'L' of "HELLO". A terminator here shows that the shorter text was closed
  // and the old tail is not reachable through the character pointer.
  EXPECT_EQ(Z9VMStr_Chars(app.App().Db(), app.App().Index("a"))[3], '\0');
  app.App().Set<int32_t>("x", 2);
  app.Run();
  EXPECT_EQ(app.Str("a"), "XY");
  app.App().Set<int32_t>("x", -5);  // a negative count copies nothing
  app.Run();
  EXPECT_EQ(app.Dint("r"), 0);
  EXPECT_EQ(app.Str("a"), "");
}

TEST(StrArrays, BytesToTextCutToCapacity) {
  // Three limits meet here, 8 elements, 5 requested and a capacity of 3, and the smallest decides.
  StrApp app(80, "138, [r, bytes, 8, c3, x]");
  app.Bytes({'1', '2', '3', '4', '5'});
  app.App().Set<int32_t>("x", 5);
  app.Run();
  EXPECT_EQ(app.Dint("r"), 3);
  EXPECT_EQ(app.Str("c3"), "123");
}

// A count beyond the variable table is cut to the elements the table holds.
TEST(StrArrays, CountBeyondTheTableIsCut) {
  // The text of 40 characters is longer than the 12 elements of the table, so only the table's end
  // can limit the copy. The count is measured from the first element of bytes: were its index 0, r
  // would be 12, which is more than the 8 elements declared.
  StrApp app(80, "137, [r, a, bytes, 60000]", "capacity B8 12\n");
  app.Text("a", std::string(40, 'Z'));
  app.Run();
  EXPECT_EQ(app.Dint("r"), 12 - app.App().Index("bytes"));
  // The index lies outside the table altogether, so not one element is left and the count must be
  // 0.
  StrApp far(80, "137, [r, a, #500, 4]");
  far.Text("a", "ABCD");
  far.Run();
  EXPECT_EQ(far.Dint("r"), 0);
}

TEST(StrArrays, WordsAndDoubleWords) {
  StrApp w(80, "141, [r, a, words, 3]");
  w.Text("a", "ABCDE");
  w.Run();
  // Five characters make two whole words; the odd 'E' is not stored and the third word stays 0.
  // The first character goes into the low byte, so "AB" is 0x4241.
  EXPECT_EQ(w.Dint("r"), 2);
  EXPECT_EQ(w.App().Get<int16_t>("words", 0), 0x4241);
  EXPECT_EQ(w.App().Get<int16_t>("words", 1), 0x4443);
  EXPECT_EQ(w.App().Get<int16_t>("words", 2), 0);

  StrApp ws(80, "142, [r, words, 3, c3, x]");
  ws.App().Set<int16_t>("words", 0x4241, 0);
  ws.App().Set<int16_t>("words", 0x4443, 1);
  ws.App().Set<int32_t>("x", 3);
  ws.Run();
  EXPECT_EQ(ws.Dint("r"), 1);  // capacity 3 holds one word
  EXPECT_EQ(ws.Str("c3"), "AB");

  StrApp d(80, "139, [r, a, dwords, 2]");
  d.Text("a", "ABCDEFGHIJ");
  d.Run();
  // Ten characters fill two groups of four, and "IJ" is dropped because it does not fill a third.
  EXPECT_EQ(d.Dint("r"), 2);
  EXPECT_EQ(d.App().Get<int32_t>("dwords", 0), 0x44434241);
  EXPECT_EQ(d.App().Get<int32_t>("dwords", 1), 0x48474645);

  StrApp ds(80, "140, [r, dwords, 2, a, x]");
  ds.App().Set<int32_t>("dwords", 0x44434241, 0);
  ds.App().Set<int32_t>("dwords", 0x00474645, 1);
  ds.App().Set<int32_t>("x", 5);
  ds.Run();
  EXPECT_EQ(ds.Dint("r"), 2);
  // The zero in the top byte of the second element counts as a character, so the text is 8 long.
  // The explicit size is needed, as a plain literal would end at the zero.
  EXPECT_EQ(ds.Str("a"), std::string("ABCDEFG\0", 8));
}

// BYTES_TO_STR_AT and STR_TO_BYTES_AT: [r, bytes, 8, a, x = POS, y = N, zt, lp].
struct AtCase {
  const char* note;
  // Either 159, which reads the array into a, or 160, which writes a into the array. It also
  // decides which of the two expected strings is compared.
  int number;
  std::vector<uint8_t> bytes;
  const char* text;
  // Unlike the positions of the text functions, pos counts from 0. The count n matters only when
  // both flags are false.
  int32_t pos, n;
  bool zt, lp;
  // The position after the item, or 0 when the call refuses. Reading "AB" and its zero from 0
  // gives 3; an unended text from 5 to the end gives 9, as if a terminator followed. A counted
  // read moves by the full count even when a zero ends the text earlier: 1 + 3 = 4 for "B".
  int32_t want;
  std::string wantText;   // a after 159
  std::string wantBytes;  // the 8 bytes after 160
};

class AtFunctions : public ::testing::TestWithParam<AtCase> {};

TEST_P(AtFunctions, GiveTheNextPosition) {
  const AtCase& t = GetParam();
  StrApp app(80, std::to_string(t.number) + ", [r, bytes, 8, a, x, y, zt, lp]");
  app.Bytes(t.bytes);
  app.Text("a", t.text);
  app.App().Set<int32_t>("x", t.pos);
  app.App().Set<int32_t>("y", t.n);
  app.App().Set<uint8_t>("zt", t.zt);
  app.App().Set<uint8_t>("lp", t.lp);
  // Neither a valid position nor 0, so a refused call must be seen to write its 0.
  app.App().Set<int32_t>("r", 777);
  app.Run();
  EXPECT_EQ(app.Dint("r"), t.want);
  if (t.number == 159) EXPECT_EQ(app.Str("a"), t.wantText);
  else EXPECT_EQ(app.BytesOut(8), t.wantBytes);
}

void PrintTo(const AtCase& c, std::ostream* os) { *os << c.note; }

const std::string kZ8(8, '\0');
// Takes exactly 8 bytes, so s must point to at least that many. The literals use octal escapes,
// which end before a letter: "\3ABC" is the byte 3 followed by ABC, whereas a hex escape would
// swallow the letters.
std::string B(const char* s) { return std::string(s, 8); }

// A counted item may end exactly at 8 but not beyond: 5 + 3 is accepted, 6 + 3 is refused. A
// length prefix counts too, so a length of 7 at position 1 would need 1 + 1 + 7 = 9 bytes. Refused
// reads keep "old" and refused writes leave all 8 bytes at zero. The array of x characters shows
// that the terminator at position 7 is really written.
INSTANTIATE_TEST_SUITE_P(
    Table, AtFunctions,
    ::testing::Values(
        AtCase{"ReadZeroTerminated", 159, {'A', 'B', 0, 'C'}, "old", 0, 0, true, false, 3, "AB", ""},
        AtCase{"ReadZeroTerminatedUnended", 159, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, "", 5, 0, true, false, 9, "FGH", ""},
        AtCase{"ReadZeroTerminatedPastTheEnd", 159, {}, "old", 8, 0, true, false, 0, "old", ""},
        AtCase{"ReadCounted", 159, {'A', 'B', 0, 'C'}, "old", 1, 3, false, false, 4, "B", ""},
        AtCase{"ReadCountedToTheEnd", 159, {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'}, "", 5, 3, false, false, 8, "FGH", ""},
        AtCase{"ReadCountedPastTheEnd", 159, {}, "old", 6, 3, false, false, 0, "old", ""},
        AtCase{"ReadCountedNegativePosition", 159, {}, "old", -1, 3, false, false, 0, "old", ""},
        AtCase{"ReadCountedNegativeCount", 159, {}, "old", 1, -1, false, false, 0, "old", ""},
        AtCase{"ReadLengthPrefixed", 159, {9, 2, 'H', 'I', 'J'}, "old", 1, 0, false, true, 4, "HI", ""},
        AtCase{"ReadLengthPrefixedTooLong", 159, {9, 7, 'H', 'I', 'J'}, "old", 1, 0, false, true, 0, "old", ""},
        AtCase{"ReadNoWay", 159, {'A'}, "old", 0, 0, false, false, 0, "old", ""},
        AtCase{"WriteCounted", 160, {}, "ABCDEF", 1, 4, false, false, 5, "", B("\0ABCD\0\0\0")},
        AtCase{"WriteCountedPads", 160, {}, "AB", 0, 4, false, false, 4, "", B("AB\0\0\0\0\0\0")},
        AtCase{"WriteCountedPastTheEnd", 160, {}, "AB", 5, 4, false, false, 0, "", kZ8},
        AtCase{"WriteCountedNegativePosition", 160, {}, "AB", -2, 4, false, false, 0, "", kZ8},
        AtCase{"WriteZeroTerminated", 160, {'x', 'x', 'x', 'x', 'x', 'x', 'x', 'x'}, "ABC", 4, 0, true, false, 8, "", B("xxxxABC\0")},
        AtCase{"WriteZeroTerminatedNoRoom", 160, {}, "ABCD", 4, 0, true, false, 0, "", kZ8},
        AtCase{"WriteLengthPrefixed", 160, {}, "ABC", 0, 0, false, true, 4, "", B("\3ABC\0\0\0\0")},
        AtCase{"WriteNoWay", 160, {}, "ABC", 0, 0, false, false, 0, "", kZ8}),
    [](const ::testing::TestParamInfo<AtCase>& i) { return std::string(i.param.note); });

}  // namespace

namespace {

// With instance memory an array's first operand names the DINT holding its
// byte offset; the count is cut to the bytes left after that offset.
TEST(StrArrays, InstanceMemoryArrayIsCutToItsEnd) {
  z9test::AsmApp app(
      "var r : DINT\nvar off : DINT\nvar a : STRING(20)\ninstancememory 16 0\n"
      "program main\n  CALL_SF 137, [r, a, off, 10]\n  RET\nEND_PROGRAM\n");
  ASSERT_TRUE(app.Ok()) << app.Error();
  app.Set<int32_t>("r", 0);
  // Of the 16 bytes, 4 are left after offset 12, so the requested 10 are cut to "ABCD". The result
  // goes to offset 0, clear of the array.
  app.Set<int32_t>("off", 12);
  Z9VMStr_AssignText(app.Db(), app.Index("a"), "ABCDEFGHIJ", 10);
  app.Run("main");
  const uint8_t* im = Z9Db_Table(app.Db(), Z9DB_INSTMEM);
  EXPECT_EQ(z9::LoadLE32(im), 4u);  // r's value is the offset of the result
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(im + 12), 4), "ABCD");
  app.Set<int32_t>("off", 16);  // at the end: nothing
  app.Run("main");
  EXPECT_EQ(z9::LoadLE32(im), 0u);
  // A negative offset lies before the memory and must give a count of 0 like the offset at its
  // end.
  app.Set<int32_t>("off", -4);
  app.Run("main");
  EXPECT_EQ(z9::LoadLE32(im), 0u);
}

}  // namespace
