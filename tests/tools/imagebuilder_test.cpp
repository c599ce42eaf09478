// The builder's output read back by hand from the image format, without the
// runtime's reader.
#include "tools/imagebuilder/imagebuilder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

using z9img::Bytes;
using z9img::ImageBuilder;
using z9img::Layout;
using z9img::VarClass;

// Multi-byte fields are read low byte first, and U32 is built from two U16 reads. The vector index
// is unchecked, so `at` has to leave room for the whole field.
uint16_t U16(const Bytes& b, uint32_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }
uint32_t U32(const Bytes& b, uint32_t at) { return U16(b, at) | (uint32_t{U16(b, at + 2)} << 16); }
// Copies up to the first zero byte, so it suits only fields that end in a NUL; the counted text of
// a STRING variable is compared by length instead.
std::string Str(const Bytes& b, uint32_t at) { return reinterpret_cast<const char*>(&b[at]); }

TEST(ImageBuilder, HeaderSignatureAndApplication) {
  ImageBuilder b;
  b.SetName("PUMPS").SetIdentity(11, 22).SetCodeIdentity(33).SetCycleTime(5000).SetStartStopped(true);
  b.SetHeaderWords(1, 2, 3);
  Layout l;
  Bytes img = b.Build(&l);
  EXPECT_EQ(U32(img, 0) & 0xF, 1u);
  EXPECT_EQ(U32(img, 0x3C), 33u);
  uint32_t sig = U32(img, 4);
  EXPECT_EQ(Str(img, sig), "Z9RTI");
  EXPECT_EQ(Str(img, sig + 16), "1.00");
  uint32_t app = U32(img, 8);
  EXPECT_EQ(app, l.appHeader);
  EXPECT_EQ(Str(img, app), "PUMPS");
  // The three header words land apart: 1 and 2 here side by side, 3 only at +0x22 as a 16-bit
  // field.
  EXPECT_EQ(U32(img, app + 0x10), 1u);
  EXPECT_EQ(U32(img, app + 0x14), 2u);
  EXPECT_EQ(U32(img, app + 0x18), 5000u);
  // The stored size counts the four checksum bytes at the end too.
  EXPECT_EQ(U32(img, app + 0x1C), img.size());
  EXPECT_EQ(U16(img, app + 0x20), 1);
  EXPECT_EQ(U16(img, app + 0x22), 3);
  EXPECT_EQ(U32(img, app + 0x24), 11u);
  EXPECT_EQ(U32(img, app + 0x28), 22u);
  // Default checksum: the sum of every byte before it.
  uint32_t sum = 0;
  // Writing `i + 4 < size` leaves the last four bytes out without a subtraction that could wrap on
  // a tiny image.
  for (size_t i = 0; i + 4 < img.size(); ++i) sum += img[i];
  EXPECT_EQ(U32(img, static_cast<uint32_t>(img.size()) - 4), sum);
  EXPECT_EQ(U32(b.SetChecksum(0xC0DE).Build(), static_cast<uint32_t>(img.size()) - 4), 0xC0DEu);
}

TEST(ImageBuilder, VariablesRowsAndInitialValues) {
  ImageBuilder b;
  // Numbers start at 1 in each storage class. DINT and REAL share the 32-bit class, so the REAL
  // gets 3, while TIME, STRING and BOOL each begin again at 1.
  EXPECT_EQ(b.AddDint(-2), 1);
  EXPECT_EQ(b.AddDint(0), 2);  // no record for a zero value
  EXPECT_EQ(b.AddReal(1.0f), 3);
  EXPECT_EQ(b.AddTime(250), 1);
  EXPECT_EQ(b.AddString(8, "hello"), 1);
  EXPECT_EQ(b.AddBool(true), 1);
  Layout l;
  Bytes img = b.Build(&l);
  // Each class has a 12-byte row, which puts the 32-bit one at 2 * 12 = 24 and TIME at 4 * 12 =
  // 48.
  uint32_t rows = U32(img, 0x20);
  EXPECT_EQ(U16(img, rows + 24), 3);      // 32-bit: capacity - 1
  EXPECT_EQ(U16(img, rows + 26), 3);      // highest in use
  EXPECT_EQ(U16(img, rows + 48), 2);      // TIME keeps a spare slot
  EXPECT_EQ(U16(img, rows + 50), 1);
  // The directory holds one 4-byte offset per class in the same order, so 32-bit is at +8 and
  // STRING at +20; the offset at +24 leads to the capacities.
  uint32_t dir = U32(img, 0x24);
  uint32_t v32 = U32(img, dir + 8);
  // 32-bit records take 8 bytes, index first and value at +4. Index 3 follows index 1 directly
  // because the zero DINT was left out.
  EXPECT_EQ(U16(img, v32), 1);
  EXPECT_EQ(U32(img, v32 + 4), 0xFFFFFFFEu);
  EXPECT_EQ(U16(img, v32 + 8), 3);
  EXPECT_EQ(U32(img, v32 + 12), 0x3F800000u);
  EXPECT_EQ(U16(img, v32 + 16), 0);       // end
  uint32_t v8 = U32(img, dir);
  EXPECT_EQ(U16(img, v8), 1);
  EXPECT_EQ(img[v8 + 2], 1);
  uint32_t s = U32(img, dir + 20);
  EXPECT_EQ(U16(img, s), 1);
  EXPECT_EQ(img[s + 2], 5);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&img[s + 3]), 5), "hello");
  EXPECT_EQ(U16(img, s + 10), 0);         // odd length: 5 + 5 bytes
  uint32_t caps = U32(img, dir + 24);
  EXPECT_EQ(img[caps], 8);
  EXPECT_EQ(img[caps + 1], 0);
}

TEST(ImageBuilder, ProgramsListsAndBlocks) {
  ImageBuilder b;
  uint16_t p1 = b.AddProgram({0x1111, 0x2222}, 0);
  uint16_t p2 = b.AddProgram({0x3333}, 3);
  b.SetCallDepth(4).SetCycleList({p2, p1}, "CYC").AddProgramList("@@E", {p1});
  b.AddClass(7, "TON");
  EXPECT_EQ(b.AddInstance(7, 0xABC), 1);
  EXPECT_EQ(b.AddFunction("F1"), 1);
  Layout l;
  Bytes img = b.Build(&l);
  uint32_t ph = U32(img, 0x30);
  EXPECT_EQ(U16(img, ph), 1);
  EXPECT_EQ(U16(img, ph + 2), 4);
  // Program entries are 12 bytes: code offset, code length in bytes (two words make 4), then the
  // second AddProgram argument at +8. A zero offset after the last entry ends the table.
  uint32_t pl = U32(img, 0x38);
  EXPECT_EQ(U32(img, pl), l.programCode[0]);
  EXPECT_EQ(U32(img, pl + 4), 4u);
  EXPECT_EQ(U16(img, U32(img, pl)), 0x1111);
  EXPECT_EQ(U16(img, pl + 12 + 8), 3);
  EXPECT_EQ(U32(img, pl + 24), 0u);
  // A list record starts with two distances counted from its own start: to the next record and to
  // its program numbers. The name follows at +4, and a zero closes the numbers.
  uint32_t r = U32(img, 0x14);
  EXPECT_EQ(Str(img, r + 4), "CYC");
  EXPECT_EQ(U16(img, r + U16(img, r + 2)), p2);
  EXPECT_EQ(U16(img, r + U16(img, r + 2) + 4), 0);
  uint32_t r2 = r + U16(img, r);
  EXPECT_EQ(Str(img, r2 + 4), "@@E");
  EXPECT_EQ(U16(img, r2 + U16(img, r2)), 0);  // chain end
  uint32_t cl = U32(img, 0x10);
  EXPECT_EQ(U16(img, cl + 2), 1);
  EXPECT_EQ(U16(img, cl + 4), 7);
  EXPECT_EQ(Str(img, cl + 8), "TON");
  uint32_t il = U32(img, 0x1C);
  EXPECT_EQ(U16(img, il), 1);
  EXPECT_EQ(U16(img, il + 16 + 2), 7);
  EXPECT_EQ(U32(img, il + 16 + 4), 0xABCu);
  EXPECT_EQ(U16(img, il + 24 + 2), 0);
  uint32_t fl = U32(img, 0x0C);
  EXPECT_EQ(U16(img, fl), 1);
  EXPECT_EQ(Str(img, fl + 8), "F1");
}

TEST(ImageBuilder, ExtensionsAndIo) {
  ImageBuilder b;
  b.SetHeapSize(512);
  b.SetTextTables({{1, {std::string("ab"), std::nullopt}}});
  b.AddIoRecord({6, 3, 1, 0, 4, 9401, {7}});
  Layout l;
  Bytes img = b.Build(&l);
  uint32_t ext = U32(img, 0x28);
  // The heap size sits at +72, which is word 72 / 4 = 18.
  EXPECT_EQ(U32(img, ext), 16u);         // lowest level reading word 18
  EXPECT_EQ(U32(img, ext + 72), 512u);
  uint32_t td = U32(img, ext + 60);
  EXPECT_EQ(td, l.extSections[15]);
  EXPECT_EQ(U16(img, td + 2), 1);
  // A table holds its id, its entry count and then offsets relative to the table itself. The text
  // starts with its length, 2 for "ab", and the absent entry has offset 0.
  uint32_t t = U32(img, td + 4);
  EXPECT_EQ(U32(img, t), 1u);
  EXPECT_EQ(U32(img, t + 4), 2u);
  EXPECT_EQ(img[t + U32(img, t + 8)], 2);
  EXPECT_EQ(U32(img, t + 12), 0u);
  uint32_t io = U32(img, 0x2C);
  // The size comes first: 16 fixed bytes plus 4 for the single parameter. A size of 0 ends the
  // records.
  EXPECT_EQ(U16(img, io), 20);
  EXPECT_EQ(U16(img, io + 2), 6);
  EXPECT_EQ(U32(img, io + 12), 9401u);
  EXPECT_EQ(U32(img, io + 16), 7u);
  EXPECT_EQ(U16(img, io + 20), 0);
  // An explicit level is kept even when it hides words.
  Bytes low = b.SetExtensionLevel(4).Build();
  EXPECT_EQ(U32(low, U32(low, 0x28)), 4u);
  // Boundaries are sorted and inside the image.
  std::vector<uint32_t> bounds = l.Boundaries();
  EXPECT_TRUE(std::is_sorted(bounds.begin(), bounds.end()));
  EXPECT_LT(bounds.back(), img.size());
}

}  // namespace

TEST(ImageBuilder, IoRecordRealAndTextParameters) {
  using z9img::AppendIoText;
  using z9img::IoParamReal;
  std::vector<int32_t> p{IoParamReal(1.5f)};
  AppendIoText(&p, "10.0.0.1", 16);
  AppendIoText(&p, "abcdef", 3);
  // One real, 16 / 4 = 4 words for the first text and one word for the 3-byte text make six.
  ASSERT_EQ(p.size(), 6u);
  EXPECT_EQ(static_cast<uint32_t>(p[0]), 0x3FC00000u);
  EXPECT_EQ(static_cast<uint32_t>(p[1]), 0x302E3031u);  // "10.0"
  EXPECT_EQ(static_cast<uint32_t>(p[2]), 0x312E302Eu);  // ".0.1"
  EXPECT_EQ(p[3], 0);
  EXPECT_EQ(p[4], 0);
  EXPECT_EQ(static_cast<uint32_t>(p[5]), 0x00636261u);  // cut to 3 bytes
  Bytes rec = z9img::EncodeIoRecord({6, 1, 2, 0, 1, 16, p});
  EXPECT_EQ(rec.size(), 16u + 24u);
}
