// Array functions called by assembled applications: dynamic arrays at the
// ends of their number and index ranges, overlapping copies, packing into
// and out of byte arrays, bit-string shifts and the element count.
#include "stdlib/arrfn.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/resources.h"
#include "support/asmapp.h"

namespace {

// Each test assembles a program around one CALL_SF, sets its operands through named variables,
// runs it and compares the output and the memory around it. ArrApp does the assembling, gives
// typed and raw access, and checks on each run that the call did not end in an error stop. The
// programs share the declarations below, so operand texts in the tables can name the same
// variables. Copy, pack and shift cases get a new application each, while the dynamic array tests
// carry their arrays from step to step and depend on that order.
const char* kDecls =
    "var o : DINT = 77\nvar ok : BOOL\nvar id : DINT\nvar n : DINT\nvar ix : DINT\nvar v : DINT\n"
    "var sp : DINT\nvar dp : DINT\nvar sw : BOOL\nvar rd : BOOL\nvar rot : BOOL\nvar bit : BOOL\n"
    "var d : DINT[6]\nvar bytes : USINT[8]\nvar b5 : USINT[5]\nvar w : INT[2]\n";

class ArrApp {
 public:
  explicit ArrApp(const std::string& programs) : app_(std::string(kDecls) + programs) {
    // ASSERT cannot be used in a constructor, so a source that does not assemble is reported here
    // and the test body still runs.
    EXPECT_TRUE(app_.Ok()) << app_.Error();
  }
  // The call text is the function number followed by the operand list, with the output first.
  // Programs made here can be joined into one source and run separately by name, which is how
  // create, write and read come to work on the same arrays.
  static std::string Prog(const char* name, const std::string& call) {
    return std::string("program ") + name + "\n  CALL_SF " + call + "\n  RET\nEND_PROGRAM\n";
  }
  void Run(const char* p) {
    app_.Run(p);
    // Only the low four bits are compared. Bad operands have to be answered through the output, so
    // even the refused cases in the tables must pass this check.
    EXPECT_NE(app_.St()->state & 0x000F, Z9ST_ERROR_STOP) << "the call stopped the program";
  }
  void SetD(const char* name, int32_t v) { app_.Set<int32_t>(name, v); }
  int32_t D(const char* name, uint16_t k = 0) const { return app_.Get<int32_t>(name, k); }
  bool Ok() const { return app_.Get<uint8_t>("ok") != 0; }
  // The memory bytes of an array from its first element on.
  void Bytes(const char* name, const std::vector<uint8_t>& b) {
    // Writes straight into the variable's memory, with the length taken from the vector. There is
    // no bound check: b must not be longer than the declared array, or the variables behind it are
    // overwritten.
    std::memcpy(app_.Var(name), b.data(), b.size());
  }
  std::vector<uint8_t> BytesOf(const char* name, size_t n) const {
    const uint8_t* p = static_cast<const uint8_t*>(app_.Var(name));
    return std::vector<uint8_t>(p, p + n);
  }
  // The lock table is indexed by variable number and the bit selects the width class, so the bit
  // must match the variable's type. OR keeps locks already set for other classes under the same
  // number.
  void Lock(const char* name, uint8_t bit) { Z9Db_Table(app_.Db(), Z9DB_LOCKS)[app_.Index(name)] |= bit; }
  z9test::AsmApp& App() { return app_; }

 private:
  z9test::AsmApp app_;
};

std::string DynProgs() {
  return ArrApp::Prog("create", "60, [o, id, n]") + ArrApp::Prog("write", "62, [o, id, ix, v]") +
         ArrApp::Prog("read", "61, [o, id, ix]");
}

// The steps run on one application, so later rows rely on arrays made by earlier ones. Write
// answers 1 when stored, 2 when there is no such array and 3 when the index is outside it; a
// failed read answers 0.
TEST(ArrFn, DynamicArraysAtTheEndsOfTheirRanges) {
  ArrApp app(DynProgs());
  struct Step {
    const char* note;
    const char* prog;
    int32_t id, n, ix, v;
    int32_t want;  // o after the call
  };
  // Array 126 has count 3, so index 2 is the last one and index 3 is refused. The second create
  // asks for 9 elements; that index 3 still gives 3 afterwards proves the old count survived, and
  // reading -5 proves the old contents did.
  const Step steps[] = {
      {"create 126 (the last number)", "create", 126, 3, 0, 0, 77},
      {"write element 2", "write", 126, 0, 2, -5, 1},
      {"read element 2", "read", 126, 0, 2, 0, -5},
      {"read element 0 (zeroed)", "read", 126, 0, 0, 0, 0},
      {"write index COUNT", "write", 126, 0, 3, 1, 3},
      {"write a negative index", "write", 126, 0, -1, 1, 3},
      {"read index COUNT", "read", 126, 0, 3, 0, 0},
      {"create 127 fails", "create", 127, 3, 0, 0, 0},
      {"write array 127", "write", 127, 0, 0, 1, 2},
      {"write a never created array", "write", 5, 0, 0, 1, 2},
      {"write array -1 (key 0)", "write", -1, 0, 0, 1, 2},
      {"write the most positive number", "write", INT32_MAX, 0, 0, 1, 2},
      {"read a never created array", "read", 5, 0, 0, 0, 0},
      {"create 126 again keeps the old", "create", 126, 9, 0, 0, 0},
      {"old element kept", "read", 126, 0, 2, 0, -5},
      {"old count kept", "write", 126, 0, 3, 1, 3},
      {"create with count 0", "create", 0, 0, 0, 0, 3},
      {"no array 0", "write", 0, 0, 0, 1, 2},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.note);
    // 77 is no expected answer of write or read, so a call that leaves o alone is noticed even
    // where 0 is wanted. Create starts from 0 and must leave it there; whether it worked shows in
    // the steps that follow.
    app.SetD("o", std::string(s.prog) == "create" ? 0 : 77);
    app.SetD("id", s.id);
    app.SetD("n", s.n);
    app.SetD("ix", s.ix);
    app.SetD("v", s.v);
    app.Run(s.prog);
    if (std::string(s.prog) != "create") {
      EXPECT_EQ(app.D("o"), s.want);
    } else {
      EXPECT_EQ(app.D("o"), 0) << "create writes no output";
    }
  }
}

// A locked output must not hold back the side effect of a write: the element is stored although
// its result cannot be delivered.
TEST(ArrFn, DynamicWriteStoresButKeepsALockedOutput) {
  ArrApp app(DynProgs());
  app.SetD("id", 1);
  app.SetD("n", 2);
  app.Run("create");
  // The lock is set before the write, so o still holds the 77 of its declaration.
  app.Lock("o", Z9LOCK_32BIT);
  app.SetD("ix", 1);
  app.SetD("v", 42);
  app.Run("write");
  EXPECT_EQ(app.D("o"), 77);
  int32_t got = 0;
  // Since o cannot report the result, the stored element is fetched from the resource block
  // itself. Array 1 is found under block number 2, one above the array number, which is also why
  // array -1 is called key 0 in the step table.
  EXPECT_EQ(Z9Res_ReadBlock(app.App().Db(), 2, 1, 4, &got), 1);
  EXPECT_EQ(got, 42);
  app.Run("read");
  EXPECT_EQ(app.D("o"), 77) << "a locked read output skips the call";
}

// ARRAY_COPY of DINT d[6] within itself or the USINT bytes.
struct CopyCase {
  const char* note;
  const char* call;
  int32_t sp, dp, n;
  bool want;
  std::vector<int32_t> d;  // d afterwards
};

TEST(ArrFn, ArrayCopyTable) {
  // Copying four elements from 0 to 1 must give 1,1,2,3,4,6; a plain ascending loop would spread
  // the first element and give 1,1,1,1,1,6. With SP -1 and N 2 the sum is 1, which looks in range
  // if only the end is tested. The counts of 60000 would admit DP 1000, so that refusal cannot
  // come from the count operands.
  const CopyCase cases[] = {
      {"up by one without smearing", "95, [ok, 2, d, 6, d, 6, sp, dp, n]", 0, 1, 4, true, {1, 1, 2, 3, 4, 6}},
      {"down by one", "95, [ok, 2, d, 6, d, 6, sp, dp, n]", 1, 0, 4, true, {2, 3, 4, 5, 5, 6}},
      {"onto itself", "95, [ok, 2, d, 6, d, 6, sp, dp, n]", 0, 0, 6, true, {1, 2, 3, 4, 5, 6}},
      {"N = 0", "95, [ok, 2, d, 6, d, 6, sp, dp, n]", 0, 1, 0, false, {1, 2, 3, 4, 5, 6}},
      {"to the end", "95, [ok, 2, d, 6, d, 6, sp, dp, n]", 0, 4, 2, true, {1, 2, 3, 4, 1, 2}},
      {"past the destination", "95, [ok, 2, d, 6, d, 6, sp, dp, n]", 0, 5, 2, false, {1, 2, 3, 4, 5, 6}},
      {"past the source", "95, [ok, 2, d, 6, d, 6, sp, dp, n]", 5, 0, 2, false, {1, 2, 3, 4, 5, 6}},
      {"negative N", "95, [ok, 2, d, 6, d, 6, sp, dp, n]", 0, 0, -1, false, {1, 2, 3, 4, 5, 6}},
      {"negative start", "95, [ok, 2, d, 6, d, 6, sp, dp, n]", -1, 0, 1, false, {1, 2, 3, 4, 5, 6}},
      {"SP + N wraps 32 bits", "95, [ok, 2, d, 6, d, 6, sp, dp, n]", -1, 0, 2, false, {1, 2, 3, 4, 5, 6}},
      {"counts beyond the table", "95, [ok, 2, d, 60000, d, 60000, sp, dp, n]", 0, 1000, 4, false, {1, 2, 3, 4, 5, 6}},
      {"STRING type", "95, [ok, 5, d, 6, d, 6, sp, dp, n]", 0, 1, 1, false, {1, 2, 3, 4, 5, 6}},
      {"unknown type", "95, [ok, 99, d, 6, d, 6, sp, dp, n]", 0, 1, 1, false, {1, 2, 3, 4, 5, 6}},
      {"REAL elements", "95, [ok, 3, d, 6, d, 6, sp, dp, n]", 2, 0, 1, true, {3, 2, 3, 4, 5, 6}},
  };
  for (const CopyCase& c : cases) {
    SCOPED_TRACE(c.note);
    ArrApp app(ArrApp::Prog("p", c.call));
    for (int k = 0; k < 6; ++k) app.App().Set<int32_t>("d", k + 1, static_cast<uint16_t>(k));
    // ok starts as the opposite of the expected answer, so a call that never writes it fails the
    // case.
    app.App().Set<uint8_t>("ok", c.want ? 0 : 1);
    app.SetD("sp", c.sp);
    app.SetD("dp", c.dp);
    app.SetD("n", c.n);
    app.Run("p");
    EXPECT_EQ(app.Ok(), c.want);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(app.D("d", static_cast<uint16_t>(k)), c.d[k]) << k;
  }
}

TEST(ArrFn, ArrayCopyBetweenByteArrays) {
  ArrApp app(ArrApp::Prog("p", "95, [ok, 14, bytes, 8, b5, 5, sp, dp, n]"));
  app.Bytes("bytes", {1, 2, 3, 4, 5, 6, 7, 8});
  // Both ranges end exactly at their arrays' ends, 5 + 3 = 8 and 2 + 3 = 5, so a bound that is off
  // by one would refuse this copy. The first two bytes of b5 keep their 0.
  app.SetD("sp", 5);
  app.SetD("dp", 2);
  app.SetD("n", 3);
  app.Run("p");
  EXPECT_TRUE(app.Ok());
  EXPECT_EQ(app.BytesOf("b5", 5), (std::vector<uint8_t>{0, 0, 6, 7, 8}));
}

// VAR_TO_BYTES / BYTES_TO_VAR of DINT v at POS (sp) of a byte array.
struct PackCase {
  const char* note;
  const char* call;
  int32_t pos;
  bool swap;
  // The position just behind the value, or 0 when nothing was moved. A success is at least 1, so 0
  // is unambiguous: a DINT at 2 gives 2 + 4 = 6.
  int32_t want;
  std::vector<uint8_t> bytes;  // bytes afterwards
};

TEST(ArrFn, VarToBytesTable) {
  // The value is 1, stored low byte first as 1,0,0,0 and reversed to 0,0,0,1 with the swap. In
  // five bytes a DINT at 2 would need 2 + 4 = 6, so nothing is written, not even the part that
  // fits.
  const PackCase cases[] = {
      {"DINT at 2", "104, [o, 2, bytes, 8, v, sp, sw]", 2, false, 6, {9, 9, 1, 0, 0, 0, 9, 9}},
      {"DINT at 2 swapped", "104, [o, 2, bytes, 8, v, sp, sw]", 2, true, 6, {9, 9, 0, 0, 0, 1, 9, 9}},
      {"DINT into 5 bytes at 2", "104, [o, 2, b5, 5, v, sp, sw]", 2, false, 0, {9, 9, 9, 9, 9}},
      {"DINT at the end", "104, [o, 2, bytes, 8, v, sp, sw]", 4, false, 8, {9, 9, 9, 9, 1, 0, 0, 0}},
      {"negative position", "104, [o, 2, bytes, 8, v, sp, sw]", -2, false, 0, {9, 9, 9, 9, 9, 9, 9, 9}},
      {"STRING type", "104, [o, 5, bytes, 8, v, sp, sw]", 0, false, 0, {9, 9, 9, 9, 9, 9, 9, 9}},
      {"USINT swapped", "104, [o, 14, bytes, 8, ok, sp, sw]", 7, true, 8, {9, 9, 9, 9, 9, 9, 9, 1}},
      {"count beyond the table", "104, [o, 2, bytes, 60000, v, sp, sw]", 10000, false, 0, {9, 9, 9, 9, 9, 9, 9, 9}},
  };
  for (const PackCase& c : cases) {
    SCOPED_TRACE(c.note);
    ArrApp app(ArrApp::Prog("p", c.call));
    // Filling with 9 makes a stray write visible on either side of the value.
    app.Bytes("bytes", std::vector<uint8_t>(8, 9));
    app.Bytes("b5", std::vector<uint8_t>(5, 9));
    app.App().Set<uint8_t>("ok", 1);
    app.SetD("v", 1);
    app.SetD("sp", c.pos);
    app.App().Set<uint8_t>("sw", c.swap);
    app.Run("p");
    EXPECT_EQ(app.D("o"), c.want);
    // The length of the expected bytes selects the array, so a b5 case must list exactly five.
    EXPECT_EQ(app.BytesOf(c.bytes.size() == 5 ? "b5" : "bytes", c.bytes.size()), c.bytes);
  }
}

TEST(ArrFn, BytesToVarTable) {
  const PackCase cases[] = {
      {"DINT from 2", "105, [o, 2, bytes, 8, v, sp, sw]", 2, false, 6, {}},
      {"DINT from 2 swapped", "105, [o, 2, bytes, 8, v, sp, sw]", 2, true, 6, {}},
      {"past the end", "105, [o, 2, bytes, 8, v, sp, sw]", 5, false, 0, {}},
      {"INT table variable", "105, [o, 11, bytes, 8, w, sp, sw]", 0, true, 2, {}},
  };
  // Runs parallel to cases and must keep its order. Bytes 3,4,5,6 from position 2 read as
  // 0x06050403, or 0x03040506 swapped; -7 means v was not touched.
  const int32_t wantV[] = {0x06050403, 0x03040506, -7, -7};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const PackCase& c = cases[i];
    SCOPED_TRACE(c.note);
    ArrApp app(ArrApp::Prog("p", c.call));
    app.Bytes("bytes", {1, 2, 3, 4, 5, 6, 7, 8});
    app.SetD("v", -7);
    app.SetD("sp", c.pos);
    app.App().Set<uint8_t>("sw", c.swap);
    app.Run("p");
    EXPECT_EQ(app.D("o"), c.want);
    EXPECT_EQ(app.D("v"), wantV[i]);
    // Only this case targets w: bytes 1,2 swapped give 0x0102, while v must stay as it was.
    if (i == 3) {
      EXPECT_EQ(app.App().Get<uint16_t>("w"), 0x0102);
    }
  }
}

// Unlike the dynamic read, whose locked output skips the call, a locked target still lets the
// position advance, here 1 + 4 = 5.
TEST(ArrFn, BytesToVarIntoALockedVariableAdvancesAndKeepsIt) {
  ArrApp app(ArrApp::Prog("p", "105, [o, 2, bytes, 8, v, sp, sw]"));
  app.Bytes("bytes", {1, 2, 3, 4, 5, 6, 7, 8});
  app.SetD("v", -7);
  app.SetD("sp", 1);
  app.Lock("v", Z9LOCK_32BIT);
  app.Run("p");
  EXPECT_EQ(app.D("o"), 5);
  EXPECT_EQ(app.D("v"), -7);
}

// BITS_SHIFT over the USINT bytes: [ok, T, A, POS = sp, NB = n, TIMES = ix, rd, rot, bit].
struct ShiftCase {
  const char* note;
  const char* call;
  std::vector<uint8_t> in;
  int32_t pos, nb, times;
  bool right, rot, bit, want;
  std::vector<uint8_t> out;
};

// The bytes form one bit string with the first byte most significant: 0x80,0x01 is 0x8001, and
// rotated left once it is 0x0003. UINT elements are taken in memory order too. POS counts elements
// but NB counts bytes, so POS 1 with NB 3 needs 2 + 3 = 5 of the four bytes in w and is refused.
// TIMES 0 succeeds, whereas NB 0 does not.
TEST(ArrFn, BitsShiftTable) {
  const char* u8 = "134, [ok, 14, bytes, 2, sp, n, ix, rd, rot, bit]";
  const char* u16 = "134, [ok, 15, w, 2, sp, n, ix, rd, rot, bit]";
  const ShiftCase cases[] = {
      {"rotate left once", u8, {0x80, 0x01}, 0, 2, 1, false, true, false, true, {0x00, 0x03}},
      {"shift left fills BIT", u8, {0x80, 0x01}, 0, 2, 1, false, false, true, true, {0x00, 0x03}},
      {"shift left fills 0", u8, {0x80, 0x01}, 0, 2, 1, false, false, false, true, {0x00, 0x02}},
      {"rotate right once", u8, {0x80, 0x01}, 0, 2, 1, true, true, false, true, {0xC0, 0x00}},
      {"shift right fills BIT", u8, {0x00, 0x01}, 0, 2, 1, true, false, true, true, {0x80, 0x00}},
      {"rotate right 16 times is the identity", u8, {0x12, 0x34}, 0, 2, 16, true, true, false, true, {0x12, 0x34}},
      {"second byte alone", u8, {0x80, 0x81}, 1, 1, 1, false, true, false, true, {0x80, 0x03}},
      {"TIMES 0 changes nothing", u8, {0x80, 0x01}, 0, 2, 0, false, true, false, true, {0x80, 0x01}},
      {"TIMES 256", u8, {0x80, 0x01}, 0, 2, 256, false, true, false, false, {0x80, 0x01}},
      {"negative TIMES", u8, {0x80, 0x01}, 0, 2, -1, false, true, false, false, {0x80, 0x01}},
      {"NB 0", u8, {0x80, 0x01}, 0, 0, 1, false, true, false, false, {0x80, 0x01}},
      {"past the array", u8, {0x80, 0x01}, 1, 2, 1, false, true, false, false, {0x80, 0x01}},
      {"negative POS", u8, {0x80, 0x01}, -1, 1, 1, false, true, false, false, {0x80, 0x01}},
      {"BOOL array", "134, [ok, 1, bytes, 2, sp, n, ix, rd, rot, bit]", {0x80, 0x01}, 0, 2, 1, false, true, false, false, {0x80, 0x01}},
      {"UINT elements in memory order", u16, {0x01, 0x80, 0x00, 0x00}, 0, 4, 1, false, true, false, true, {0x03, 0x00, 0x00, 0x00}},
      {"UINT POS counts elements", u16, {0x00, 0x00, 0x80, 0x01}, 1, 2, 1, false, true, false, true, {0x00, 0x00, 0x00, 0x03}},
      {"UINT bytes past the elements", u16, {0x00, 0x00, 0x80, 0x01}, 1, 3, 1, false, true, false, false, {0x00, 0x00, 0x80, 0x01}},
  };
  for (const ShiftCase& c : cases) {
    SCOPED_TRACE(c.note);
    ArrApp app(ArrApp::Prog("p", c.call));
    // This compares pointers, not text. A UINT case must use the u16 variable itself; any other
    // call string is taken to work on bytes.
    const char* arr = c.call == u16 ? "w" : "bytes";
    app.Bytes(arr, c.in);
    app.App().Set<uint8_t>("ok", c.want ? 0 : 1);
    app.SetD("sp", c.pos);
    app.SetD("n", c.nb);
    app.SetD("ix", c.times);
    app.App().Set<uint8_t>("rd", c.right);
    app.App().Set<uint8_t>("rot", c.rot);
    app.App().Set<uint8_t>("bit", c.bit);
    app.Run("p");
    EXPECT_EQ(app.Ok(), c.want);
    EXPECT_EQ(app.BytesOf(arr, c.out.size()), c.out);
  }
}

TEST(ArrFn, ArraySizeIsTheCountOperand) {
  // The last operand comes back unchanged although d has six elements. 65535 also shows that it is
  // widened without a sign, since otherwise o would be -1.
  ArrApp app(ArrApp::Prog("p", "161, [o, d, 6, 65535]"));
  app.Run("p");
  EXPECT_EQ(app.D("o"), 65535);
}

TEST(ArrFn, ElementSizes) {
  // Pairs of type code and element size in bytes. Size 0 is the answer for code 5, used as STRING
  // in the tables above, and for 0 and 18.
  const std::pair<uint16_t, uint32_t> sizes[] = {{1, 1}, {10, 1}, {14, 1}, {11, 2}, {15, 2}, {2, 4}, {3, 4},
                                                 {4, 4}, {16, 4}, {12, 8}, {13, 8}, {17, 8}, {5, 0}, {0, 0}, {18, 0}};
  for (auto [t, e] : sizes) EXPECT_EQ(Z9Arr_ElemSize(t), e) << t;
}

}  // namespace
