// Data tables, text tables and signals of a code image read by the table
// functions of an application built with the image builder: columns applied
// to variables of several types, locked and skipped entries, out-of-range
// tables and columns, text table selection and lookup, signal values.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/life_fixture.h"
#include "kernel/vmstring.h"
#include "tools/imagebuilder/imagebuilder.h"

namespace {

using z9img::Bytes;
using z9img::ImageBuilder;

// Instruction words of the hand-written program. A call is followed by the function number, the
// number of operands and then the operands, the result first.
constexpr uint16_t kCallSf = 285, kRet = 68;

// Gives the n low bytes of v, lowest first: Le(1000, 4) is E8 03 00 00. n may be at most 8, as a
// shift by 64 is undefined.
Bytes Le(uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// One length byte and then the characters, without a terminator, so s can have at most 255
// characters.
Bytes Text(const std::string& s) {
  Bytes b(1 + s.size());
  b[0] = static_cast<uint8_t>(s.size());
  std::memcpy(b.data() + 1, s.data(), s.size());
  return b;
}
Bytes RealBytes(float v) { return Le(std::bit_cast<uint32_t>(v), 4); }

// An application whose one program applies data table `tab`'s column `col`
// (result in `ok`), selects text table `sel` (result in `selOk`), reads text
// `n` into `text` and signal `sig` at `t` into `value`, every cycle.
struct TableApp {
  lifetest::App app;
  // Indexes handed out by the image builder, not values. Variables of different widths live in
  // different tables, so an index means something only together with the accessor for its type.
  uint16_t ok, selOk, tab, col, sel, n, sig, dint, locked, skipped, sint, real, lreal, str, text, t, value;
  uint16_t selCall = 0;

  explicit TableApp(bool select) {
    ImageBuilder b;
    b.SetName("TABLES");
    ok = b.AddBool();
    selOk = b.AddBool();
    locked = b.AddBool();
    sint = b.AddSint();
    tab = b.AddDint();
    col = b.AddDint();
    sel = b.AddDint();
    n = b.AddDint();
    sig = b.AddDint();
    // dint, skipped and value start at -1, which no table entry or signal case produces, so an
    // untouched variable can be recognised.
    dint = b.AddDint(-1);
    skipped = b.AddDint(-1);
    real = b.AddReal();
    value = b.AddReal(-1);
    lreal = b.AddLreal();
    str = b.AddString(4);
    text = b.AddString(8);
    t = b.AddTime();
    using E = ImageBuilder::DataEntry;
    // One table with two columns. Each entry names a type, a variable and its data, one value
    // after the other: for dint, column 0 is 10 and column 1 is 20. Texts carry their own length,
    // so the second of str starts after the 3 bytes of "ab". The last entry has no data and names
    // dint again; dint must still end up with its column's value.
    b.SetDataTables({
        {2,
         {E{2, dint, 0, Cat({Le(10, 4), Le(20, 4)})},
          E{1, locked, 0, Bytes{1, 1}},
          E{0x80 | 2, skipped, 0, Cat({Le(7, 4), Le(8, 4)})},
          E{10, sint, 0, Bytes{0xFE, 0x05}},
          E{3, real, 0, Cat({RealBytes(1.5f), RealBytes(-2.25f)})},
          E{13, lreal, 0, Cat({Le(std::bit_cast<uint64_t>(0.5), 8), Le(std::bit_cast<uint64_t>(1e300), 8)})},
          E{5, str, 0, Cat({Text("ab"), Text("wxyz-cut")})},
          E{7, dint, 0, Bytes{}}}},
    });
    // Each text table starts with the number of its first text. The first covers 5 to 7 with
    // nothing at 6, the second only 1.
    b.SetTextTables({{5, {std::string("five"), std::nullopt, std::string("seven")}},
                     {1, {std::string("one")}}});
    // The bytes are the number of points and then a time and a REAL for each: 0.0 at 0 and 10.0 at
    // 1000.
    b.SetSignalTables({Cat({Le(2, 4), Le(0, 4), RealBytes(0), Le(1000, 4), RealBytes(10)})});
    std::vector<uint16_t> code;
    // The selection comes first in the program, so the text read later in the same cycle already
    // uses the chosen table.
    if (select) code = {kCallSf, 175, 2, selOk, sel};
    for (uint16_t w : {kCallSf, uint16_t{158}, uint16_t{3}, ok, tab, col, kCallSf, uint16_t{176},
                       uint16_t{2}, text, n, kCallSf, uint16_t{177}, uint16_t{3}, value, sig, t, kRet})
      code.push_back(w);
    b.SetCycleList({b.AddProgram(code)});
    EXPECT_EQ(app.Cold(b.Build()), 0);
  }
  Z9Database* Db() { return app.Db(); }
  std::string Str(uint16_t i) { return std::string(Z9VMStr_Chars(Db(), i), Z9VMStr_Length(Db(), i)); }
  // REAL and DINT values share the 32-bit table, so the raw bits are fetched as a DINT and
  // reinterpreted, not converted.
  float Real(uint16_t i) { return std::bit_cast<float>(static_cast<uint32_t>(app.Dint(i))); }
  double Lreal(uint16_t i) {
    double v;
    // Each value takes 8 bytes; memcpy reads it without relying on the table being aligned for a
    // double.
    std::memcpy(&v, Z9Db_Table(Db(), Z9DB_VAR64) + 8 * i, 8);
    return v;
  }
  int8_t Sint(uint16_t i) { return static_cast<int8_t>(Z9Db_Table(Db(), Z9DB_VAR8)[i]); }
  void Lock(uint16_t i, uint8_t bit) { Z9Db_Table(Db(), Z9DB_LOCKS)[i] |= bit; }
};

TEST(DataTableApply, AColumnReachesEveryEntryOfItsType) {
  TableApp a(false);
  a.Lock(a.locked, Z9LOCK_8BIT);
  a.app.SetDint(a.col, 1);
  a.app.Cycle();
  EXPECT_EQ(a.app.Bool(a.ok), 1);
  EXPECT_EQ(a.app.Dint(a.dint), 20);
  EXPECT_EQ(a.Sint(a.sint), 5);
  EXPECT_FLOAT_EQ(a.Real(a.real), -2.25f);
  EXPECT_DOUBLE_EQ(a.Lreal(a.lreal), 1e300);
  EXPECT_EQ(a.Str(a.str), "wxyz");  // cut to the capacity of 4
  EXPECT_EQ(a.app.Bool(a.locked), 0) << "a locked variable is skipped";
  EXPECT_EQ(a.app.Dint(a.skipped), -1) << "an entry marked 0x80 is skipped";

  // The same application applies the other column, so "ab" must shorten the "wxyz" left by the
  // first cycle, and the byte 0xFE must be read with its sign as -2.
  a.app.SetDint(a.col, 0);
  a.app.Cycle();
  EXPECT_EQ(a.app.Dint(a.dint), 10);
  EXPECT_EQ(a.Sint(a.sint), -2);
  EXPECT_EQ(a.Str(a.str), "ab");
}

TEST(DataTableApply, OutOfRangeTablesAndColumnsWriteNothing) {
  // Data tables and columns count from 0. With one table of two columns, table 1 and column 2 are
  // the first numbers out of range.
  struct Case { int32_t tab, col; } cases[] = {{0, 2}, {1, 0}, {-1, 0}, {0, -1}};
  for (const Case& k : cases) {
    TableApp a(false);
    a.app.SetDint(a.tab, k.tab);
    a.app.SetDint(a.col, k.col);
    // The result starts as TRUE, so a FALSE afterwards was written by the call.
    a.app.SetBool(a.ok, true);
    a.app.Cycle();
    EXPECT_EQ(a.app.Bool(a.ok), 0) << k.tab << "," << k.col;
    EXPECT_EQ(a.app.Dint(a.dint), -1) << k.tab << "," << k.col;
  }
}

TEST(DataTableApply, ALockedOutputDoesNothing) {
  TableApp a(false);
  a.Lock(a.ok, Z9LOCK_8BIT);
  a.app.Cycle();
  EXPECT_EQ(a.app.Dint(a.dint), -1);
}

TEST(TextTables, TheFirstTableIsSelectedAtStartAndTextsAreFoundByNumber) {
  // 4 and 8 lie just outside the numbers 5 to 7 of the first table, and 6 is the gap inside it.
  // All three must replace "old" by an empty text instead of leaving it.
  struct Case { int32_t n; const char* want; } cases[] = {
      {5, "five"}, {6, ""}, {7, "seven"}, {4, ""}, {8, ""}, {-5, ""}};
  for (const Case& k : cases) {
    TableApp a(false);
    Z9VMStr_AssignText(a.Db(), a.text, "old", 3);
    a.app.SetDint(a.n, k.n);
    a.app.Cycle();
    EXPECT_EQ(a.Str(a.text), k.want) << k.n;
  }
}

TEST(TextTables, SelectionChangesOnlyForATableThatExists) {
  TableApp a(true);
  // Text tables count from 1 here, unlike data tables, so 2 is the last one and both 0 and 3 are
  // refused.
  a.app.SetDint(a.sel, 2);
  a.app.SetDint(a.n, 1);
  a.app.Cycle();
  EXPECT_EQ(a.app.Bool(a.selOk), 1);
  EXPECT_EQ(a.Str(a.text), "one");
  for (int32_t bad : {0, 3, -1}) {
    a.app.SetDint(a.sel, bad);
    a.app.Cycle();
    EXPECT_EQ(a.app.Bool(a.selOk), 0) << bad;
    EXPECT_EQ(a.Str(a.text), "one") << "table 2 stays selected after " << bad;
  }
}

TEST(SignalValueFunction, InterpolatesTheSignalAndAnswersZeroWithoutIt) {
  // Signals count from 1 as well. A quarter of the way from 0 to 1000 gives 2.5; numbers 0 and 2
  // name no signal and must turn the starting -1 into 0.
  struct Case { int32_t sig; uint32_t t; float want; } cases[] = {
      {1, 0, 0.0f}, {1, 250, 2.5f}, {1, 1000, 10.0f}, {2, 500, 0.0f}, {0, 500, 0.0f}};
  for (const Case& k : cases) {
    TableApp a(false);
    a.app.SetDint(a.sig, k.sig);
    a.app.SetTime(a.t, k.t);
    a.app.Cycle();
    EXPECT_FLOAT_EQ(a.Real(a.value), k.want) << k.sig << " at " << k.t;
  }
}

}  // namespace
