/*
 * Checks the STRING primitives against a small hand-built database block. StrDb lays out the
 * descriptor, the pointer table and the buffers; the tests then write texts by string index, run
 * one primitive and read the result back. A buffer holds its capacity in byte 0, the length in
 * byte 1, then the characters and a NUL, and a text that is too long is cut to the capacity. The
 * last test uses plain arrays as buffers, without a database.
 */
#include "kernel/vmstring.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/host/vmmem.h"

namespace {

// A database block with only what the STRING primitives read: descriptor 17
// (STRING pointers) and the STRING buffer, strings packed in index order.
class StrDb {
 public:
  // String i gets capacities[i - 1], since index 0 means no string. The block holds 640 bytes for
  // the descriptors, then one 4-byte pointer per index, then the buffers. For {5, 20} count is 3,
  // the pointers take bytes 640 to 651 and string 1 starts at 652.
  explicit StrDb(std::vector<uint8_t> capacities) {
    uint32_t count = capacities.size() + 1;
    uint32_t buf = 0;
    for (uint8_t c : capacities) buf += Z9VMStr_StorageSize(c);
    block_ = VmMem_Alloc(640 + 4 * count + buf);
    uint8_t* p = VmMem_As<uint8_t>(block_);
    VmAddr ptrs = block_ + 640, strings = ptrs + 4 * count;
    // Descriptors are 16 bytes each; this one gets the table address at +0, the entry size at +8
    // and the number of entries, index 0 included, at +14.
    z9::StoreLE32(p + 17 * 16, ptrs);
    z9::StoreLE16(p + 17 * 16 + 8, 4);
    z9::StoreLE16(p + 17 * 16 + 14, count);
    for (uint32_t i = 1; i < count; i++) {
      z9::StoreLE32(VmMem_Ptr(ptrs + 4 * i), strings);
      Z9VMStr_InitBuffer(VmMem_As<uint8_t>(strings), capacities[i - 1]);
      strings += Z9VMStr_StorageSize(capacities[i - 1]);
    }
  }
  ~StrDb() { VmMem_Free(block_); }
  Z9Database* db() { return VmMem_As<Z9Database>(block_); }
  void Set(uint16_t i, const std::string& s) { Z9VMStr_AssignText(db(), i, s.data(), s.size()); }
  // Index i must name an existing string, because its buffer is read directly. The NUL is checked
  // on each read, so every test that calls Get also covers the terminator.
  std::string Get(uint16_t i) {
    const uint8_t* b = Z9VMStr_Ptr(db(), i);
    EXPECT_EQ(b[2 + b[1]], 0) << "NUL after the text of string " << i;
    return std::string(Z9VMStr_Chars(db(), i), Z9VMStr_Length(db(), i));
  }

 private:
  VmAddr block_;
};

TEST(VmString, AssignTruncatesAndKeepsNul) {
  StrDb s({5, 20});
  uint8_t text[] = {10, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
  Z9VMStr_Assign(s.db(), 1, text);
  EXPECT_EQ(s.Get(1), "abcde");
  Z9VMStr_Assign(s.db(), 2, text);
  EXPECT_EQ(s.Get(2), "abcdefghij");

  // A literal starts with a 16-bit count, and each character then takes a 16-bit word with the
  // character in its low byte. The text above has a one-byte count and packed characters instead.
  uint8_t literal[] = {3, 0, 'x', 0, 'y', 0, 'z', 0};
  Z9VMStr_AssignLiteral(s.db(), 2, literal);
  EXPECT_EQ(s.Get(2), "xyz");
  Z9VMStr_Copy(s.db(), 1, 2);
  EXPECT_EQ(s.Get(1), "xyz");
  s.Set(2, "0123456789");
  Z9VMStr_Copy(s.db(), 1, 2);
  EXPECT_EQ(s.Get(1), "01234");
  Z9VMStr_Clear(s.db(), 1);
  EXPECT_EQ(s.Get(1), "");
  EXPECT_TRUE(Z9VMStr_IsEmpty(s.db(), 1));
  // Clearing drops the text but must leave the capacity, or later assignments would be cut too
  // short.
  EXPECT_EQ(Z9VMStr_Capacity(s.db(), 1), 5);
}

TEST(VmString, NoStringIndexesAreHarmless) {
  StrDb s({4});
  // With one string, 0 is the reserved index, 2 is the first past the table and 1000 lies far
  // outside. Length and Chars answer as for an empty text, so a caller gets "" and no null
  // pointer.
  for (uint16_t bad : {0, 2, 1000}) {
    EXPECT_EQ(Z9VMStr_Ptr(s.db(), bad), nullptr);
    Z9VMStr_Concat(s.db(), bad, 1, 1);
    EXPECT_EQ(Z9VMStr_Length(s.db(), bad), 0);
    EXPECT_STREQ(Z9VMStr_Chars(s.db(), bad), "");
  }
  s.Set(1, "ab");
  // As a source, index 0 counts as an empty text: "ab" plus nothing stays "ab".
  Z9VMStr_Concat(s.db(), 1, 1, 0);
  EXPECT_EQ(s.Get(1), "ab");
}

TEST(VmString, CapacityZero) {
  StrDb s({0, 5});
  s.Set(2, "abc");
  Z9VMStr_Copy(s.db(), 1, 2);
  EXPECT_EQ(s.Get(1), "");
  Z9VMStr_SetChar(s.db(), 1, 'x');
  EXPECT_EQ(s.Get(1), "");
  // SetChar replaces the whole text, so "abc" becomes "x"; with capacity 0 there is no room even
  // for that one character.
  Z9VMStr_SetChar(s.db(), 2, 'x');
  EXPECT_EQ(s.Get(2), "x");
}

// Operations: strings 1 and 2 are sources, 3 (capacity 6) the destination
// unless a case writes into a source.
struct OpCase {
  const char* name;
  void (*op)(Z9Database*, uint16_t dst);
  const char* a;
  const char* b;
  uint16_t dst;
  const char* want;
};

// Counts come before positions, and positions start at 0: Mid with 2, 1 takes "bc" from "abcd". A
// negative count acts as 0 and a negative position as the start. When the destination is also a
// source, the result must be as if both sources had been read first: "abcdefgh" + "xyz" into b
// gives 11 characters, cut to "abcdefghxy". Insert differs when s1 is full: nothing goes in, and
// its tail is not pushed out.
const OpCase kOps[] = {
    {"concat truncates", [](Z9Database* d, uint16_t t) { Z9VMStr_Concat(d, t, 1, 2); }, "abcd", "efgh", 3, "abcdef"},
    {"concat into a", [](Z9Database* d, uint16_t t) { Z9VMStr_Concat(d, t, 1, 2); }, "ab", "cd", 1, "abcd"},
    {"concat into b", [](Z9Database* d, uint16_t t) { Z9VMStr_Concat(d, t, 1, 2); }, "ab", "cd", 2, "abcd"},
    {"concat into b truncates", [](Z9Database* d, uint16_t t) { Z9VMStr_Concat(d, t, 1, 2); }, "abcdefgh", "xyz", 2, "abcdefghxy"},
    {"concat into a truncates", [](Z9Database* d, uint16_t t) { Z9VMStr_Concat(d, t, 1, 2); }, "abcdefgh", "xyz", 1, "abcdefghxy"},
    {"concat self truncates", [](Z9Database* d, uint16_t t) { Z9VMStr_Concat(d, t, 1, 1); }, "abcdefg", "", 1, "abcdefgabc"},
    {"concat self", [](Z9Database* d, uint16_t t) { Z9VMStr_Concat(d, t, 1, 1); }, "abc", "", 1, "abcabc"},
    {"left", [](Z9Database* d, uint16_t t) { Z9VMStr_Left(d, t, 1, 2); }, "abcd", "", 3, "ab"},
    {"left over", [](Z9Database* d, uint16_t t) { Z9VMStr_Left(d, t, 1, 9); }, "abcd", "", 3, "abcd"},
    {"left negative", [](Z9Database* d, uint16_t t) { Z9VMStr_Left(d, t, 1, -1); }, "abcd", "", 3, ""},
    {"right", [](Z9Database* d, uint16_t t) { Z9VMStr_Right(d, t, 1, 3); }, "abcd", "", 1, "bcd"},
    {"right negative", [](Z9Database* d, uint16_t t) { Z9VMStr_Right(d, t, 1, -3); }, "abcd", "", 3, ""},
    {"mid", [](Z9Database* d, uint16_t t) { Z9VMStr_Mid(d, t, 1, 2, 1); }, "abcd", "", 3, "bc"},
    {"mid past end", [](Z9Database* d, uint16_t t) { Z9VMStr_Mid(d, t, 1, 2, 10); }, "abcd", "", 3, ""},
    {"mid negative position", [](Z9Database* d, uint16_t t) { Z9VMStr_Mid(d, t, 1, 2, -5); }, "abcd", "", 3, "ab"},
    {"mid negative n", [](Z9Database* d, uint16_t t) { Z9VMStr_Mid(d, t, 1, -2, 1); }, "abcd", "", 3, ""},
    {"mid in place", [](Z9Database* d, uint16_t t) { Z9VMStr_Mid(d, t, 1, 9, 2); }, "abcd", "", 1, "cd"},
    {"delete", [](Z9Database* d, uint16_t t) { Z9VMStr_Delete(d, t, 1, 2, 1); }, "abcd", "", 3, "ad"},
    {"delete past end", [](Z9Database* d, uint16_t t) { Z9VMStr_Delete(d, t, 1, 9, 2); }, "abcd", "", 1, "ab"},
    {"delete negative n", [](Z9Database* d, uint16_t t) { Z9VMStr_Delete(d, t, 1, -1, 1); }, "abcd", "", 3, "abcd"},
    {"delete position clamped", [](Z9Database* d, uint16_t t) { Z9VMStr_Delete(d, t, 1, 1, 9); }, "abcd", "", 3, "abcd"},
    {"insert", [](Z9Database* d, uint16_t t) { Z9VMStr_Insert(d, t, 1, 2, 1); }, "ad", "bc", 1, "abcd"},
    {"insert limited by s1 room", [](Z9Database* d, uint16_t t) { Z9VMStr_Insert(d, t, 1, 2, 0); }, "abcdef", "xy", 3, "xyabcd"},
    {"insert into full s1", [](Z9Database* d, uint16_t t) { Z9VMStr_Insert(d, t, 1, 2, 2); }, "abcdefghij", "xy", 1, "abcdefghij"},
    {"insert self", [](Z9Database* d, uint16_t t) { Z9VMStr_Insert(d, t, 1, 1, 1); }, "ab", "", 1, "aabb"},
    {"insert position clamped", [](Z9Database* d, uint16_t t) { Z9VMStr_Insert(d, t, 1, 2, 7); }, "ab", "c", 3, "abc"},
};

TEST(VmString, OperationTable) {
  for (const OpCase& c : kOps) {
    // Fresh strings for each case, because some cases overwrite their own sources.
    StrDb s({10, 10, 6});
    s.Set(1, c.a);
    s.Set(2, c.b);
    c.op(s.db(), c.dst);
    EXPECT_EQ(s.Get(c.dst), c.want) << c.name;
  }
}

TEST(VmString, FindCompareCharAt) {
  StrDb s({10, 10});
  // Find answers a position counted from 1, and 0 for no match or an empty pattern. Compare
  // answers the difference of the first two bytes that differ, taken as unsigned, so 0xff against
  // 1 gives 254. If one text is the beginning of the other, the answer is just -1 or 1.
  struct { const char *a, *b; int find, cmp; } cases[] = {
      {"AB", "B", 2, -1},  {"AB", "", 0, 1},   {"A", "AB", 0, -1}, {"AB", "A", 1, 1},
      {"A", "a", 0, 65 - 97}, {"", "", 0, 0}, {"abcabc", "ca", 3, 'a' - 'c'},
      {"x\xff", "x\x01", 0, 0xff - 1},
  };
  for (auto& c : cases) {
    s.Set(1, c.a);
    s.Set(2, c.b);
    EXPECT_EQ(Z9VMStr_Find(s.db(), 1, 2), c.find) << c.a << " / " << c.b;
    EXPECT_EQ(Z9VMStr_Compare(s.db(), 1, 2), c.cmp) << c.a << " / " << c.b;
  }
  s.Set(1, "AB");
  EXPECT_EQ(Z9VMStr_CharAt(s.db(), 1, 1), 'B');
  // CharAt counts from 0, unlike Find, so 2 is already past the end of "AB".
  EXPECT_EQ(Z9VMStr_CharAt(s.db(), 1, 2), 0);
  EXPECT_EQ(Z9VMStr_CharAt(s.db(), 1, -1), 0);
}

TEST(VmString, NumberTexts) {
  StrDb s({20, 3});
  Z9VMStr_FromDint(s.db(), 1, -2147483647 - 1);
  EXPECT_EQ(s.Get(1), "-2147483648");
  // A TIME is printed as a signed number: 3000000000 - 4294967296 = -1294967296.
  Z9VMStr_FromTime(s.db(), 1, 3000000000u);
  EXPECT_EQ(s.Get(1), "-1294967296");
  Z9VMStr_FromUdint(s.db(), 1, 4294967295u);
  EXPECT_EQ(s.Get(1), "4294967295");
  Z9VMStr_FromUdint(s.db(), 1, 0);
  EXPECT_EQ(s.Get(1), "0");
  Z9VMStr_FromBool(s.db(), 1, true);
  EXPECT_EQ(s.Get(1), "1");
  Z9VMStr_FromReal(s.db(), 1, 1.5f);
  EXPECT_EQ(s.Get(1), "1.5");
  Z9VMStr_FromLreal(s.db(), 1, 1e300);
  EXPECT_EQ(s.Get(1), "1e+300");
  // Numbers are cut like any text: capacity 3 keeps the leading digits.
  Z9VMStr_FromDint(s.db(), 2, 123456);
  EXPECT_EQ(s.Get(2), "123");
  // Ten digits for the largest 32-bit value, plus the NUL.
  char buf[11];
  EXPECT_EQ(Z9VMStr_UdintToText(buf, 907), 3);
  EXPECT_STREQ(buf, "907");
}

TEST(VmString, TextToNumber) {
  StrDb s({20});
  // Parsing stops at the first character that does not fit, so "12x3" gives 12 and "2.5e3" gives 2
  // as an integer but 2500 as a real. DINT stops at its limits, whereas UDINT wraps: 99999999999 -
  // 23 * 4294967296 = 1215752191. Negative texts give 0 as UDINT.
  struct { const char* text; int32_t dint; uint32_t udint; double real; } cases[] = {
      {"12x3", 12, 12, 12.0},       {"", 0, 0, 0.0},
      {"  -42", -42, 0, -42.0},     {"99999999999", 2147483647, 1215752191, 99999999999.0},
      {"-99999999999", -2147483647 - 1, 0, -99999999999.0},
      {"2.5e3", 2, 2, 2500.0},      {"abc", 0, 0, 0.0},
  };
  for (auto& c : cases) {
    s.Set(1, c.text);
    EXPECT_EQ(Z9VMStr_ToDint(s.db(), 1), c.dint) << c.text;
    EXPECT_EQ(Z9VMStr_ToUdint(s.db(), 1), c.udint) << c.text;
    EXPECT_DOUBLE_EQ(Z9VMStr_ToLreal(s.db(), 1), c.real) << c.text;
    EXPECT_FLOAT_EQ(Z9VMStr_ToReal(s.db(), 1), static_cast<float>(c.real)) << c.text;
  }
}

TEST(VmString, BufferLevel) {
  // A buffer needs three bytes beyond its capacity: capacity, length and NUL.
  uint8_t a[3 + 4], b[3 + 8];
  Z9VMStr_InitBuffer(a, 4);
  Z9VMStr_InitBuffer(b, 8);
  Z9VMStr_SetRaw(b, "hello world", 11);
  EXPECT_EQ(std::string(Z9VMStr_BufChars(b)), "hello wo");
  Z9VMStr_CopyBuffer(a, b);
  EXPECT_EQ(std::string(Z9VMStr_BufChars(a)), "hell");
  EXPECT_EQ(Z9VMStr_BufLength(a), 4);
  // The high bytes 0x12 and 0x34 must not reach the text.
  uint8_t literal[] = {2, 0, 'o', 0x12, 'k', 0x34};
  Z9VMStr_LiteralToBuffer(a, literal);
  EXPECT_EQ(std::string(Z9VMStr_BufChars(a)), "ok");
  // A length byte above the capacity (a corrupt buffer) is read as the capacity.
  a[1] = 200;
  Z9VMStr_CopyBuffer(b, a);
  // b has room for 8, so the 4 can only come from the capacity of a.
  EXPECT_EQ(Z9VMStr_BufLength(b), 4);
}

}  // namespace
