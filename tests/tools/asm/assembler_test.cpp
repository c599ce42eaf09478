/*
 * Tests the assembler and disassembler as a pair, mostly by round trip: an image becomes text, the
 * text becomes an image again, and both the bytes and a second text must match. Images come from
 * text or straight from the image builder, which can also make images that statements alone cannot
 * express. Other tests compare encoded words, run programs on a database, pass images to the
 * runtime's own checks, and pin the line and wording of diagnostics. Small helpers turn each
 * unexpected diagnostic into a test failure.
 */
#include "tools/asm/assembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "kernel/opcodes.h"
#include "platform/host/vmmem.h"
#include "support/asmapp.h"
#include "support/sampleimages.h"
#include "tools/asm/disassembler.h"

namespace z9asm {
namespace {

// Diagnostics are recorded as failures without ending the test, so callers still assert that the
// image is not empty before they use it.
std::vector<uint8_t> Build(const std::string& text) {
  std::vector<Diag> diags;
  auto image = AssembleImage(text, diags);
  for (const Diag& d : diags) ADD_FAILURE() << FormatDiag("text", d);
  return image;
}

// Returns the instruction words of one program before they are laid out in an image. A program
// index past the end gives an empty list, so the comparison fails instead of reading outside.
std::vector<uint16_t> Code(const std::string& text, size_t program = 0) {
  std::vector<Diag> diags;
  AppModel m = Assemble(text, diags);
  for (const Diag& d : diags) ADD_FAILURE() << FormatDiag("text", d);
  return program < m.programs.size() ? m.programs[program].words : std::vector<uint16_t>{};
}

// Lines of a text that give bytes the statements do not.
bool HasPatchLines(const std::string& text) {
  // The leading newline ties the match to the start of a line, so a function or class that is
  // merely named "patch" does not count.
  return text.find("\npatch ") != std::string::npos || text.find("\nimagesize ") != std::string::npos;
}

// Image -> text -> image gives the same bytes, and the text is stable. An
// image the assembler built needs no patch lines.
void ExpectRoundTrip(const std::vector<uint8_t>& image, bool statementsAlone = true) {
  // A failed ASSERT leaves only this helper, not the calling test, which then carries on with its
  // next statement.
  std::string text, err;
  ASSERT_TRUE(DisassembleImage(image, text, err)) << err;
  if (statementsAlone) {
    EXPECT_FALSE(HasPatchLines(text)) << text;
    EXPECT_EQ(text.find("; not assembled"), std::string::npos) << text;
  }
  std::vector<Diag> diags;
  auto again = AssembleImage(text, diags);
  for (const Diag& d : diags) ADD_FAILURE() << FormatDiag("disassembly", d) << "\n" << text;
  // Equal bytes show that the text lost nothing. The second text, made from the rebuilt image,
  // shows that the output does not change from one pass to the next.
  EXPECT_EQ(again, image) << text;
  std::string text2;
  ASSERT_TRUE(DisassembleImage(again, text2, err)) << err;
  EXPECT_EQ(text2, text);
}

// The round trip, runtime check, truncation and corruption tests all share this text, so an edit
// must keep it free of diagnostics and acceptable to the runtime. It mixes automatic and fixed
// indexes, values at the edge of their range such as DINT -2147483648, partly filled arrays,
// forward and backward jumps, and a raw instruction word.
const char* kFull = R"(
; every part of the text form
app "FULL"
cycletime 20000
start stop
depth 8
appid 0x1234 7
codeid 99
headerwords 1 2 3
var flag   : BOOL = true
var small  : SINT = -5
var bytes  : USINT[4] = {1, 2, 3}
var i      : INT = -300
var u      : UINT @7 = 65535
var d      : DINT = -2147483648
var r      : REAL = 1.5
var ud     : UDINT = 4000000000
var arr    : DINT[3] = 7
var l      : LINT = -9000000000
var lr     : LREAL = 0.1
var ul     : ULINT = #0xFFFFFFFFFFFFFFFF
var t      : TIME = t#1m30s
var s      : STRING(12) = "hi \"there\""
var s2     : STRING(3)
var spare  : DINT @20
capacity DINT 40
kept DINT 5
timers 4
step s_init
step s_run
transition t_go
function MYFUNC
class TON 3
class PID 9 noreport
instance tmr TON 100
instance pid PID
instance edge #2 7
stringbuffer 300
heap 4096
programreserve 6
instancememory 64 16
iminit 8 "01020304"
data io "0600000001000000"

program main
start:  ADD_DINT d, d, arr[1]
        ADD_REAL r, r, r
        LDI_32 r, 2.25
        LDI_32 d, -1
        LDI_64 lr, 3
        LDI_64 l, -2
        LDI_TIME t, t#2s
        LDI_STRING s, "abc"
        LDI_8 flag, 1
        CONVERT d, r, DINT, REAL
        GT_STRING flag, s, s2
        JMPT flag, start
        JMPFA flag, done
        CASE d, [start, done, start]
        CALL sub
        CALL_SF 80, [flag, s, d, d, #0, 5]
        CALL_CF MYFUNC, [d, r], DINT
        CALL_FB tmr, [flag, t]
        SFC_STEP s_run, 0, 2, done
        SFC_TRANS 0, t_go, [s_init, s_run]
        STX_DINT_LK arr, d, d
        RANGE d, 0, 10
        word 0x1234
done:   RET
END_PROGRAM

program sub kind 2
        LOOP
again:  LOOP_BACK d
        JMP again
        RET
END_PROGRAM

list MAIN main
list @@B sub
)";

TEST(Assembler, FullTextRoundTrips) {
  auto image = Build(kFull);
  ASSERT_FALSE(image.empty());
  ExpectRoundTrip(image);
}

// Settings the runtime accepts that the text form must carry back: a call
// depth limit above 1000, one TIME slot without TIME variables, and STRING
// capacities listed past the highest STRING index in use.
TEST(Assembler, SettingsTheRuntimeAcceptsRoundTrip) {
  const char* texts[] = {
      "app \"DEEP\"\ndepth 65535\nprogram p\nRET\nEND_PROGRAM\nlist \"\" p\n",
      "app \"ONETIME\"\ncapacity TIME 1\nprogram p\nRET\nEND_PROGRAM\nlist \"\" p\n",
      "app \"CAPS\"\nvar s : STRING(8) @1\nstringcaps 20 3\nprogram p\nRET\nEND_PROGRAM\nlist \"\" p\n",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto image = Build(text);
    ASSERT_FALSE(image.empty());
    ExpectRoundTrip(image);
  }
  // Capacity 1 is accepted above only because that text declares no TIME variable; with one
  // declared, the same line must give a diagnostic.
  std::vector<Diag> diags;
  AssembleImage("app \"BAD\"\nvar t : TIME @1\ncapacity TIME 1\n", diags);
  EXPECT_FALSE(diags.empty()) << "a TIME variable still needs a slot above it";
}

// The runtime's own reader takes what the assembler builds.
uint16_t RuntimeCheck(const std::vector<uint8_t>& image) {
  // The checks take an image that lives in VM memory, so the bytes are copied there first. The
  // result is 0 only if both the image check and the database creation succeed; otherwise it is
  // the first code that was not 0. The database exists only after a successful creation, so it is
  // freed only then.
  VmAddr a = VmMem_Alloc(static_cast<uint32_t>(image.size()));
  std::memcpy(VmMem_Ptr(a), image.data(), image.size());
  const auto* code = VmMem_As<const Z9CodeImage>(a);
  uint16_t rc = Z9Code_CheckImage(code);
  if (rc == 0) {
    Z9Database* db = nullptr;
    uint32_t size = 0;
    rc = Z9Db_Create(code, &db, &size);
    if (rc == 0) Z9Db_Free(db);
  }
  VmMem_Free(a);
  return rc;
}

TEST(Assembler, RuntimeAcceptsTheImages) {
  EXPECT_EQ(RuntimeCheck(Build(kFull)), 0);
  EXPECT_EQ(RuntimeCheck(Build("program p\n RET\nEND_PROGRAM\n")), 0);
  // Even an empty text must give a complete image that the runtime accepts.
  EXPECT_EQ(RuntimeCheck(Build("")), 0);
}

TEST(Assembler, SampleAssemblesAndRoundTrips) {
  // The source directory is built into the path, so the test does not depend on the working
  // directory.
  std::ifstream f(std::string(Z9_SOURCE_DIR) + "/samples/counter.z9s");
  ASSERT_TRUE(f);
  std::stringstream ss;
  ss << f.rdbuf();
  auto image = Build(ss.str());
  ASSERT_FALSE(image.empty());
  ExpectRoundTrip(image);
}

TEST(Assembler, EncodesOperands) {
  // DINT and REAL share the 32-bit index space, counted from 1: a is 1, b takes 2 to 5, so b[3] is
  // 5 and r is 6. BOOL and STRING count separately, which is why x and s are 1 again.
  const char* text = R"(
var a : DINT
var b : DINT[4]
var r : REAL
var x : BOOL
var s : STRING(5)
program p
top:  ADD_DINT a, b, b[3]
      LDI_32 r, 1
      LDI_32 a, -2
      LDI_STRING s, "ok"
      JMPT x, top
      JMPA end_
      CASE a, [top, end_]
end_: RET
END_PROGRAM
)";
  // Immediates of 32 bits are stored high word first, and a whole number loaded into a REAL is
  // converted, so 1 becomes 0x3F80, 0. Jump distances are in bytes and relative ones count from
  // the next instruction: JMPT ends at byte 40, so reaching top at 0 takes -40. JMPA takes bytes
  // 40 to 43 and CASE 44 to 53, which puts end_ at 54.
  std::vector<uint16_t> want = {
      8, 1, 2, 5,             // ADD_DINT a=1, b=2, b[3]=5
      271, 6, 0x3F80, 0,      // LDI_32 r=6 (REAL 1.0)
      271, 1, 0xFFFF, 0xFFFE, // LDI_32 a, -2
      408, 1, 2, 'o', 'k',    // LDI_STRING
      65, 1, static_cast<uint16_t>(-40),  // JMPT back to 0 from byte 40
      528, 54,                // JMPA end_ (byte 54)
      543, 1, 2, 0, 54,       // CASE
      68};
  EXPECT_EQ(Code(text), want);
}

// Programs in the text form run on a database built from their image.
TEST(Assembler, ProgramsRunOnTheVm) {
  z9test::AsmApp app(R"(
var a    : DINT = 7
var zero : DINT = 0
var q    : DINT
var r    : REAL
var sel  : DINT = 1
var path : DINT
var s    : STRING(6) = "abcd"
var t    : STRING(4) = "efgh"
var arr  : DINT[3] = {10, 20, 30}
var k    : DINT = 2
var e    : DINT
program p
        DIV_DINT q, a, zero
        LDI_32   r, 2.5
        CONCAT   s, s, t
        LDX_DINT e, arr, k
        CASE     sel, [c0, c1]
        LDI_32   path, 99
        RET
c0:     LDI_32   path, 100
        RET
c1:     LDI_32   path, 101
        RET
END_PROGRAM
)");
  ASSERT_TRUE(app.Ok()) << app.Error();
  EXPECT_EQ(app.Run("p"), 1);
  // Division by zero does not stop the program: the result becomes the largest DINT and one error
  // event is queued, whose argument is the index of the divisor.
  EXPECT_EQ(app.Get<int32_t>("q"), 2147483647);
  EXPECT_EQ(app.St()->errorCount, 1);
  EXPECT_EQ(Z9Db_Table<Z9ErrorEvent>(app.Db(), Z9DB_ERRORS)[0].argument, app.Index("zero"));
  EXPECT_EQ(app.Get<float>("r"), 2.5f);
  // The joined text "abcdefgh" has 8 characters and is cut to the 6 that s can hold.
  EXPECT_EQ(app.Str("s"), "abcdef");
  // The run-time index counts from 0, so k = 2 picks the third element, 30.
  EXPECT_EQ(app.Get<int32_t>("e"), 30);
  // A selector of 1 takes the second label. The value 99 would mean that CASE fell through, 100
  // that it counted from 1.
  EXPECT_EQ(app.Get<int32_t>("path"), 101);
}

TEST(Assembler, EveryOpcodeRoundTrips) {
  // One instruction per opcode with raw operands, lists of two entries.
  std::string text = "program p\n";
  // Numbers without an opcode description are skipped, so gaps in the numbering are allowed and a
  // newly described opcode is covered without a change here.
  for (uint16_t op = 1; op <= kZ9Op_Max; op++) {
    const Z9OpInfo* info = Z9Op_Info(op);
    if (!info) continue;
    text += std::string("  ") + info->mnemonic;
    // Raw operands take their position as value, so the numbers differ and two operands that
    // change places show up in the round trip.
    for (int k = 0; k < info->nfixed; k++) {
      text += k ? ", " : " ";
      // The operand that holds a count is written as a list instead, and the assembler derives the
      // count from its two entries. The position counts from 1, so a value of 0 matches no
      // operand.
      if (k + 1 == info->countAt) text += "[#3, #4]";
      else if (info->fixed[k] == Z9Opnd::TypeCode) text += "DINT";
      else if (info->fixed[k] == Z9Opnd::Rel || info->fixed[k] == Z9Opnd::Abs) text += "#0";
      else text += "#" + std::to_string(k + 1);
    }
    if (info->tailKind != Z9Opnd::None) text += ", #2";
    text += "\n";
  }
  text += "END_PROGRAM\n";
  auto image = Build(text);
  ASSERT_FALSE(image.empty());
  ExpectRoundTrip(image);
}

// The line counts from 1, and the message is a fragment that the diagnostic must contain.
struct ErrorCase {
  const char* text;
  int line;
  const char* message;
};

TEST(Assembler, ErrorsCarryTheirLine) {
  const ErrorCase cases[] = {
      {"var a : DINT\nprogram p\n  ADD_DINT a, a\nEND_PROGRAM\n", 3, "takes 3 operands, found 2"},
      {"program p\n  FROB 1\nEND_PROGRAM\n", 2, "unknown mnemonic 'FROB'"},
      {"var a : DINT\nvar x : BOOL\nprogram p\n  ADD_DINT a, x, a\nEND_PROGRAM\n", 4, "'x' is a 8-bit variable"},
      {"program p\n  JMP nowhere\nEND_PROGRAM\n", 2, "unknown label 'nowhere'"},
      {"var a : DINT\nvar a : REAL\n", 2, "declared twice"},
      {"var a : FLOAT\n", 1, "unknown type 'FLOAT'"},
      {"var s : STRING(3) = \"toolong\"\n", 1, "longer than its capacity 3"},
      {"var x : BOOL = 2\n", 1, "does not fit"},
      {"var a : DINT[2]\nprogram p\n  MOV_DINT a[2], a\nEND_PROGRAM\n", 3, "element 2 outside 'a'"},
      {"program p\n  RET\n", 1, "has no 'END_PROGRAM'"},
      {"\n\nEND_PROGRAM\n", 3, "outside a program"},
      {"var a : DINT @3\nvar b : DINT[2] @2\n", 2, "overlaps"},
      {"program p\nl: RET\nl: RET\nEND_PROGRAM\n", 3, "label 'l' defined twice"},
      {"list MAIN nothere\n", 1, "program 'nothere' not defined"},
      {"var a : DINT\nprogram p\n  LDI_32 a, \"x\"\nEND_PROGRAM\n", 3, "expected a 32-bit number"},
      {"var s : STRING(4)\nprogram p\n  LDI_STRING s, 5\nEND_PROGRAM\n", 3, "is a [list] or a \"text\""},
      {"frobnicate 3\n", 1, "unknown directive 'frobnicate'"},
      {"var a : DINT = 0x\n", 1, "bad number"},
      {"var t : TIME = t#5y\n", 1, "bad TIME unit"},
      {"app \"ABCDEFGHIJKLMNOP\"\n", 1, "longer than 15"},
      {"var d : DINT\ncapacity DINT 1\n", 2, "capacity of 32-bit below 2"},
      {"instance x NOCLASS\n", 1, "class 'NOCLASS' not declared"},
      {"var a : DINT\nvar t : TIME @65535\n", 2, "no capacity left above the highest TIME index"},
      {"app \"A\\0B\"\n", 1, "application name with a NUL"},
      {"\nclass \"A\\x00B\"\n", 2, "class name with a NUL"},
      {"function \"\\0\"\n", 1, "function name with a NUL"},
      {"program p\nRET\nEND_PROGRAM\nlist \"M\\0\" p\n", 4, "list name with a NUL"},
      {"imagesize 100000\n", 1, "imagesize above the"},
      {"patch 0x7FFFFFFF \"00\"\n", 1, "patch starts past the image's end"},
      {"patch 4 \"0G\"\n", 1, "expected 'patch OFFSET \"HEX BYTES\"'"},
      {"var a : DINT[2] @65535\nprogram p\n  ADD_DINT a, a, a\nEND_PROGRAM\n", 1, "runs past index 65535"},
      {"var s : STRING = \"abc\n", 1, "text not closed"},
      {"var s : STRING = \"abc\\\"\n", 1, "text not closed"},
      {"var s : STRING = \"ab\\\n", 1, "text not closed"},
      {"var s : STRING = \"\\x4\"\n", 1, "bad \\x escape"},
  };
  for (const ErrorCase& c : cases) {
    std::vector<Diag> diags;
    auto image = AssembleImage(c.text, diags);
    // One error anywhere means no image at all. Only the first diagnostic is compared, so a new
    // case must raise its intended error before any other.
    EXPECT_TRUE(image.empty()) << c.text;
    ASSERT_FALSE(diags.empty()) << c.text;
    EXPECT_EQ(diags[0].line, c.line) << c.text << " -> " << diags[0].message;
    EXPECT_NE(diags[0].message.find(c.message), std::string::npos) << c.text << " -> " << diags[0].message;
  }
}

TEST(Assembler, TextsReadTheirEscapes) {
  // Values with a NUL inside are built with an explicit length, since the plain constructor would
  // stop at the NUL. The case with \q shows that an unknown escape gives the character itself.
  const struct {
    const char* literal;
    std::string value;
  } cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("a\"b")", "a\"b"},
      {R"("\"")", "\""},
      {R"("x\\")", "x\\"},
      {R"("\n\t\r")", "\n\t\r"},
      {R"("\x41\x7f\x00z")", std::string("A\x7f\0z", 4)},
      {R"("\0;not a comment")", std::string("\0;not a comment", 15)},
      {R"("\q\"\"tail")", "q\"\"tail"},
  };
  for (const auto& c : cases) {
    std::vector<Diag> diags;
    // The comment after the literal shows that the text ends at its real closing quote: a
    // semicolon inside the quotes stays part of the value, and one after them starts a comment.
    AppModel m = Assemble(std::string("var s : STRING(40) = ") + c.literal + " ; comment\n", diags);
    for (const Diag& d : diags) ADD_FAILURE() << c.literal << ": " << d.message;
    ASSERT_EQ(m.inits.size(), 1u) << c.literal;
    EXPECT_EQ(m.inits[0].text, c.value) << c.literal;
  }
}

// Assembly goes on after a bad line, and the valid RET between the two bad ones must not add a
// diagnostic of its own.
TEST(Assembler, ReportsEveryBadLine) {
  std::vector<Diag> diags;
  AssembleImage("program p\n  FROB\n  RET\n  BLAH\nEND_PROGRAM\n", diags);
  ASSERT_EQ(diags.size(), 2u);
  EXPECT_EQ(diags[0].line, 2);
  EXPECT_EQ(diags[1].line, 4);
}

TEST(Disassembler, ImageWithEverySectionRoundTrips) {
  ExpectRoundTrip(z9test::RichImage());
}

// Names that occur twice cannot tell which entry is meant, and "true" or "t#1" would read as
// values if written bare. The text has to refer to such entries in another way or the rebuilt
// indexes would differ.
TEST(Disassembler, NamesTheTextCannotWriteBareRoundTrip) {
  z9img::ImageBuilder b;
  b.AddFunction("A-B");
  b.AddFunction("A-B");
  b.AddFunction("true");
  b.AddClass(1, "X Y");
  b.AddClass(2, "X Y");
  b.AddClass(3, "t#1");
  b.AddInstance(2, 5);
  b.AddInstance(1, 6);
  b.AddInstance(3, 7);
  uint16_t p = b.AddProgram({286, 2, 0, 1, 68});  // CALL_CF 2, [], BOOL; RET
  b.SetCycleList({p}, "cycle list");
  b.AddProgramList("@@B", {p, p});
  ExpectRoundTrip(b.Build());
}

// The top byte is widened before the shift, because shifting it by 24 as an int could reach the
// sign bit. Nothing checks the range: all four bytes must lie inside the vector.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
void PutLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Images the round trip once failed on. Each gives the same bytes back; those
// the builder lays out itself need no patch lines, the others get the bytes
// the statements do not give from them.
struct TripCase {
  const char* what;
  // Lambdas without captures convert to this plain function pointer, so each case carries its own
  // construction code.
  std::vector<uint8_t> (*make)();
  bool accepted;         // the runtime takes the image
  bool statementsAlone;  // no patch lines needed
};

// Completes and builds the image, so a case must make its builder settings before this call and
// its byte changes on the result.
std::vector<uint8_t> WithCounter(z9img::ImageBuilder& b) {
  b.AddDint();
  b.AddProgram({8, 1, 1, 1, 68});  // ADD_DINT d1, d1, d1; RET
  return b.Build();
}

const TripCase kTripCases[] = {
    {"empty, repeated and odd names", [] {
       z9img::ImageBuilder b;
       b.AddFunction("");
       b.AddFunction("");
       b.AddFunction("a \"b\" \\c");
       b.AddClass(1, "");
       b.AddClass(2, "");
       b.AddClass(3, "tab\there");
       b.AddClass(4, "\xFF\x01;x");
       b.AddClass(5, "X Y");
       b.AddClass(5, "x y");
       for (uint16_t c = 1; c <= 5; c++) b.AddInstance(c, c);
       uint16_t p = b.AddProgram({68});
       b.SetCycleList({p}, "");
       b.AddProgramList("", {p});
       b.AddProgramList("two words", {p});
       return b.Build();
     }, true, true},
    {"names that are words of the text form", [] {
       z9img::ImageBuilder b;
       b.AddFunction("noreport");
       b.AddFunction("patch");
       b.AddClass(1, "noreport");
       b.AddClass(2, "kind");
       b.AddClass(3, "imagesize");
       b.AddClass(4, "t#1s");
       b.AddClass(5, "12");
       for (uint16_t c = 1; c <= 5; c++) b.AddInstance(c, c);
       return WithCounter(b);
     }, true, true},
    {"a checksum other than the sum of the bytes", [] {
       z9img::ImageBuilder b;
       b.SetChecksum(0x12345678);
       return WithCounter(b);
     }, true, true},
    {"bytes the format leaves unread", [] {
       z9img::ImageBuilder b;
       b.SetName("AB");
       auto image = WithCounter(b);
       // These changes hit bytes that no statement describes, so only patch lines can carry them.
       // The name "AB" has its NUL at offset 2, which puts offset 5 behind the end of the name.
       PutLe32(image, 0x18, 0xDEADBEEF);            // unused header words
       PutLe32(image, 0x34, 7);
       image[Le32(image, 0x08) + 5] = 'Z';          // after the name's NUL
       image[Le32(image, 0x20) + 12 * 2 + 8] = 9;   // an unread type-count word
       return image;
     }, true, false},
    {"a class's report word other than 0 or 1", [] {
       // The text form can only switch reporting off with a word, so a value of 5 has to come from
       // a patch.
       z9img::ImageBuilder b;
       b.AddClass(1, "C", 5);
       b.AddInstance(1, 1);
       return WithCounter(b);
     }, true, false},
    {"bytes after the size the image declares", [] {
       z9img::ImageBuilder b;
       auto image = WithCounter(b);
       // Appending leaves the declared size as it was. The zeros before the final 9 check that a
       // run of zeros inside the extra bytes keeps its length.
       image.insert(image.end(), {1, 2, 3, 0, 0, 0, 0, 0, 9});
       return image;
     }, true, false},
    {"two extension words naming one section", [] {
       z9img::ImageBuilder b;
       b.SetExtensionLevel(21);
       b.SetExtensionSection(13, {0, 0, 0, 0});
       b.SetExtensionSection(14, {0, 0, 0, 0});
       auto image = WithCounter(b);
       uint32_t ext = Le32(image, 0x28);
       // Word 14 now holds the offset of word 13, and the section that word 14 named before is no
       // longer reached through it.
       PutLe32(image, ext + 4 * 14, Le32(image, ext + 4 * 13));
       return image;
     }, true, false},
    {"a capacity below the highest index in use", [] {
       z9img::ImageBuilder b;
       b.AddVars(z9img::VarClass::Bit32, 5);
       // A capacity of 3 covers indexes 0 to 2, too few for five variables. A capacity statement
       // this low is an error in the text form, hence the patch.
       b.SetCapacity(z9img::VarClass::Bit32, 3);
       b.AddProgram({68});
       return b.Build();
     }, true, false},
    {"an initial text longer than its capacity", [] {
       z9img::ImageBuilder b;
       uint16_t s = b.AddString(2);
       // Five characters go into a STRING of capacity 2, which the assembler refuses as an initial
       // value in a var statement.
       b.AddInitRecord(z9img::VarClass::String, s, {'a', 'b', 'c', 'd', 'e'});
       return WithCounter(b);
     }, true, false},
    {"a table directory running into the next part", [] {
       z9img::ImageBuilder b;
       b.SetExtensionLevel(21);
       b.SetExtensionSection(16, {0, 0, 0, 0});
       auto image = WithCounter(b);
       uint32_t dir = Le32(image, Le32(image, 0x28) + 4 * 16);
       image[dir + 2] = 1;  // one signal table, its offset in the bytes after
       return image;
     }, true, false},
};

TEST(Disassembler, ImagesTheTextOnceMissedRoundTrip) {
  for (const TripCase& c : kTripCases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> image = c.make();
    EXPECT_EQ(RuntimeCheck(image) == 0, c.accepted);
    ExpectRoundTrip(image, c.statementsAlone);
    std::string text, err;
    ASSERT_TRUE(DisassembleImage(image, text, err)) << err;
    // The round trip helper does not look for patch lines when they are allowed. This check
    // demands them in exactly those cases, so a case that no longer needs them is noticed.
    EXPECT_EQ(HasPatchLines(text), !c.statementsAlone) << text;
  }
}

// Index 65535 needs a capacity of 65536, which no longer fits in 16 bits. A count kept in a 16-bit
// variable on the way would wrap to 0 and change the image.
TEST(Disassembler, HighestIndexesOfEveryClass) {
  z9img::ImageBuilder b;
  for (auto cls : {z9img::VarClass::Bit8, z9img::VarClass::Bit32}) {
    b.SetCapacity(cls, 65536);
    b.SetHighestUsed(cls, 65535);
    b.SetHighestKept(cls, 65535);
  }
  b.SetSfcCounts(65536, 2);
  b.AddProgram({8, 65535, 65535, 1, 68});  // ADD_DINT d65535, d65535, d1
  ExpectRoundTrip(b.Build());
}

TEST(Disassembler, RefusesTruncatedImagesCleanly) {
  auto image = Build(kFull);
  ASSERT_FALSE(image.empty());
  // Cuts are taken every 7 bytes. Below 68 bytes a refusal is required; for longer cuts either
  // answer passes, as long as the call returns.
  for (size_t n = 0; n < image.size(); n += 7) {
    std::vector<uint8_t> cut(image.begin(), image.begin() + n);
    std::string text, err;
    // No crash and no read outside; short images are refused.
    bool ok = DisassembleImage(cut, text, err);
    if (n < 68) {
      EXPECT_FALSE(ok);
    }
  }
}

TEST(Disassembler, CorruptOffsetsAreRefused) {
  auto image = Build(kFull);
  for (uint32_t field = 0x04; field < 0x3C; field += 4) {
    if (field == 0x18 || field == 0x34) continue;  // words the format leaves unread
    auto bad = image;
    // Values are little-endian, so the byte at +3 is the highest and the field becomes at least
    // 0x7F000000. The loop also covers the declared size at 0x1C, which must be refused in the
    // same way.
    bad[field + 3] = 0x7F;  // offset far outside the image
    std::string text, err;
    EXPECT_FALSE(DisassembleImage(bad, text, err)) << "header field " << field;
  }
}

}  // namespace
}  // namespace z9asm
