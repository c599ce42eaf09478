/*
 * Checks what the functions of kernel/codeimage.h answer for images made by the image builder:
 * signature codes, header fields, section pointers, the status record and the refusal of damaged
 * images. A test builds an image as a byte vector, often with a Layout that records where the
 * sections landed. It then either places the bytes in a VmImage, for calls that take the size from
 * the VM block, or passes them through ValidateExact with an explicit size. The validation tests
 * start from one image that passes, change a copy at offsets taken from the Layout and expect
 * Z9_ERR_IMAGE_INVALID. The refusal detail is state kept between calls, so the test that reads it
 * clears it before each validation.
 */
#include "kernel/codeimage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "kernel/database.h"
#include "kernel/refusal.h"
#include "platform/bytes.h"
#include "support/sampleimages.h"
#include "support/vmimage.h"

namespace {

using z9img::Bytes;
using z9img::ImageBuilder;
using z9img::Layout;
using z9test::Get32;
using z9test::Put16;
using z9test::Put32;
using z9test::VmImage;

// Validation over a heap buffer of exactly the image's size, so that
// AddressSanitizer sees any read past its end.
uint16_t ValidateExact(const Bytes& img) {
  // An empty image still gets one byte, so the validator receives a real pointer together with
  // size 0. The copy below is skipped then, since data() of an empty vector may be null and memcpy
  // must not be given a null pointer.
  std::unique_ptr<uint8_t[]> buf(new uint8_t[img.size() ? img.size() : 1]);
  if (!img.empty()) std::memcpy(buf.get(), img.data(), img.size());
  // The size passed is that of the vector, not of the buffer, and not what the image says about
  // itself. A size word inside the image that disagrees with it therefore has to be noticed by the
  // validator.
  return Z9Code_Validate(reinterpret_cast<const Z9CodeImage*>(buf.get()), static_cast<uint32_t>(img.size()));
}

// The signature check tells its refusals apart: 2 for the version word, 3 for the signature text,
// 4 for the format text. The image check folds them all into 1, which is a different answer from
// Z9_ERR_IMAGE_INVALID for an image whose parts do not fit. Of the version words, 0x21 passes and
// 0x12 does not, so the low digit matters here and not the word as a whole.
TEST(CodeImageSignature, VersionAndTexts) {
  struct Case {
    const char* what;
    std::function<void(ImageBuilder&)> set;
    uint16_t signature;
  } cases[] = {
      {"plain image", [](ImageBuilder&) {}, 0},
      {"version 0x21 is format 1", [](ImageBuilder& b) { b.SetVersionWord(0x21); }, 0},
      {"version 0x12 is format 2", [](ImageBuilder& b) { b.SetVersionWord(0x12); }, 2},
      {"version 0 is refused", [](ImageBuilder& b) { b.SetVersionWord(0); }, 2},
      {"other signature", [](ImageBuilder& b) { b.SetSignatureText("Z9RTX"); }, 3},
      {"longer signature", [](ImageBuilder& b) { b.SetSignatureText("Z9RTI2"); }, 3},
      {"format differs in its 4th character", [](ImageBuilder& b) { b.SetFormatText("1.01"); }, 0},
      {"format differs in its 3rd character", [](ImageBuilder& b) { b.SetFormatText("1.10"); }, 4},
      {"signature wins over format", [](ImageBuilder& b) { b.SetSignatureText("X").SetFormatText("9"); }, 3},
  };
  // Each case sets up a fresh builder, so no setting carries over from the case before.
  for (const Case& c : cases) {
    ImageBuilder b;
    c.set(b);
    VmImage img(b.Build());
    EXPECT_EQ(Z9Code_CheckSignature(img.Code()), c.signature) << c.what;
    EXPECT_EQ(Z9Code_CheckImage(img.Code()), c.signature ? 1 : 0) << c.what;
  }
}

// These blocks must be refused as invalid rather than with one of the small codes 1 to 4: the text
// cannot be compared at all if it does not lie within the known bytes.
TEST(CodeImageSignature, ShortOrForeignBlocksAreInvalid) {
  Bytes img = ImageBuilder().Build();
  // A block that holds only the start of the header.
  VmImage tiny(Bytes(img.begin(), img.begin() + 8));
  EXPECT_EQ(Z9Code_CheckSignature(tiny.Code()), Z9_ERR_IMAGE_INVALID);
  EXPECT_EQ(Z9Code_CheckImage(tiny.Code()), Z9_ERR_IMAGE_INVALID);
  // Memory outside any VM block has no known size.
  EXPECT_EQ(Z9Code_CheckImage(reinterpret_cast<const Z9CodeImage*>(img.data())), Z9_ERR_IMAGE_INVALID);
  // A signature offset past the end.
  Bytes moved = img;
  // The offset itself is still inside the image, with just four bytes from there to the end. It is
  // the text that does not fit, so checking the start alone would not be enough.
  Put32(moved, Z9CODE_HDR_SIGNATURE, static_cast<uint32_t>(moved.size()) - 4);
  VmImage m(moved);
  EXPECT_EQ(Z9Code_CheckSignature(m.Code()), Z9_ERR_IMAGE_INVALID);
}

// Pointer answers are compared with the block's own base plus the offset the builder noted in the
// Layout, which proves that the accessors point into the image. The image check is an ASSERT
// because the reads below follow those pointers and would be meaningless on a refused image.
TEST(CodeImageAccessors, HeaderStatusAndCounts) {
  Layout l;
  VmImage img(z9test::RichImage(&l));
  const Z9CodeImage* c = img.Code();
  ASSERT_EQ(Z9Code_CheckImage(c), 0);
  EXPECT_STREQ(Z9Code_AppName(c), "RICH");
  EXPECT_EQ(Z9Code_AppId1(c), 0xA1B2C3D4u);
  EXPECT_EQ(Z9Code_AppId2(c), 7u);
  EXPECT_EQ(Z9Code_AppHeader(c), img.Bytes() + l.appHeader);
  EXPECT_EQ(Z9Code_ImageSize(c), l.size);
  // The checksum is the last four bytes of the image, stored low byte first.
  EXPECT_EQ(Z9Code_Checksum(c), z9::LoadLE32(img.Bytes() + l.size - 4));

  EXPECT_EQ(Z9Code_Count8Bit(c), 3u);   // BOOL, SINT + index 0
  EXPECT_EQ(Z9Code_Count16Bit(c), 3u);
  EXPECT_EQ(Z9Code_Count32Bit(c), 4u);
  EXPECT_EQ(Z9Code_Count64Bit(c), 3u);
  EXPECT_EQ(Z9Code_CountTime(c), 3u);   // one TIME slot reserved
  EXPECT_EQ(Z9Code_CountTimers(c), 3u);
  EXPECT_EQ(Z9Code_CountSteps(c), 4u);
  EXPECT_EQ(Z9Code_CountTransitions(c), 5u);
  EXPECT_EQ(Z9Code_LockFlagCount(c), 4u);
  uint32_t buf = 0;
  EXPECT_EQ(Z9Code_StringCount(c, &buf), 4u);
  EXPECT_EQ(buf, 13u + 7u + 23u);
  EXPECT_EQ(Z9Code_ProgramTotal(c), 3u);
  // Total and count differ on purpose: three programs are present, while the count also reflects
  // the reserve in extension word 19. At a level too low for that word the two are equal, as the
  // ExtensionLevels test shows.
  EXPECT_EQ(Z9Code_ProgramCount(c), 10u);  // extension word 19
  EXPECT_EQ(Z9Code_ProgramEntries(c), 3u);
  EXPECT_EQ(Z9Code_CallDepth(c), 8);
  EXPECT_EQ(Z9Code_CountOwnStacks(c), 2u);
  EXPECT_EQ(Z9Code_CallStackSize(c), 27u);  // (8 + 1) x (2 + 1)
  EXPECT_EQ(Z9Code_InstanceCount(c), 3u);
  EXPECT_EQ(Z9Code_FixedInstanceSize(c), 64u);
  EXPECT_EQ(z9::LoadLE16(Z9Code_InstanceList(c) + 2), 1);
  uint32_t n = 0;
  const uint8_t* cl = Z9Code_ClassList(c, &n);
  EXPECT_EQ(n, 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(cl + 4), "MYBLOCK");
  const uint8_t* fl = Z9Code_FunctionList(c, &n);
  EXPECT_EQ(n, 1u);
  EXPECT_STREQ(reinterpret_cast<const char*>(fl + 4), "MYFUNC");
  EXPECT_EQ(Z9Code_FunctionCount(c), 2u);
  EXPECT_EQ(Z9Code_NamedListCount(c), 3u);
  // Zero means that the entries were accepted; it is not a number of entries. The same call
  // answers 36 once an image has nine named lists.
  EXPECT_EQ(Z9Code_CountEntries(c), 0);
  EXPECT_EQ(Z9Code_IoConfig(c), img.Bytes() + l.ioConfig);
  EXPECT_EQ(Z9Code_Extension1(c), 0xE1u);
  EXPECT_TRUE(Z9Code_HasOption12(c));
  EXPECT_EQ(Z9Code_HeapSize(c), 256);
  EXPECT_EQ(Z9Code_InstanceMemorySize(c), 32u);
  EXPECT_EQ(Z9Code_InstanceMemoryKept(c), 16u);
  EXPECT_EQ(Z9Code_InitSection(c), img.Bytes() + l.initLists[7]);
  const uint8_t *partners = nullptr, *vars = nullptr;
  EXPECT_TRUE(Z9Code_BindingLists(c, &partners, &vars));
  EXPECT_EQ(partners, img.Bytes() + l.extSections[5]);
  EXPECT_EQ(vars, img.Bytes() + l.extSections[6]);
  EXPECT_EQ(Z9Code_ModbusConfig(c), img.Bytes() + l.extSections[2]);
  EXPECT_EQ(Z9Code_CodeBlocks(c), img.Bytes() + l.extSections[10]);
  EXPECT_EQ(Z9Code_DataTables(c), img.Bytes() + l.extSections[13]);
  EXPECT_EQ(Z9Code_CsvSection(c), img.Bytes() + l.extSections[14]);
}

// Follows one status record through its life: filled from the image, refreshed while it belongs to
// the same application, and left alone once it carries another application's name.
TEST(CodeImageAccessors, StatusRecord) {
  VmImage img(z9test::RichImage());
  const Z9CodeImage* c = img.Code();
  Z9Status s;
  // The record starts as garbage, so a field that the initialisation must set, such as a lock
  // count of 0, cannot pass by having been zero beforehand.
  std::memset(&s, 0xEE, sizeof s);
  EXPECT_EQ(Z9Code_InitStatus(c, &s), 0);
  EXPECT_STREQ(s.appName, "RICH");
  EXPECT_EQ(s.cycleTime, 10000u);
  EXPECT_EQ(s.appWord10, 0x10u);
  EXPECT_EQ(s.appWord14, 0x14u);
  EXPECT_EQ(s.appWord22, 0x22u);
  EXPECT_EQ(s.codeIdentity, 0x55AAu);
  EXPECT_EQ(s.checksum, Z9Code_Checksum(c));
  EXPECT_EQ(s.state, Z9ST_COLD_BITS | Z9ST_RUNNING | Z9ST_INSTMEM);
  EXPECT_EQ(s.options, Z9OPT_EXT21_BIT0 | Z9OPT_EXT21_BIT1);  // word 12 bit 0 set
  EXPECT_EQ(s.lockCount, 0u);
  EXPECT_TRUE(Z9Code_SameApplication(c, &s));

  // Spoils two fields while the name still matches. The refresh must restore both of them from the
  // image and answer 0.
  s.cycleTime = 1;
  s.checksum = 0;
  EXPECT_EQ(Z9Code_RefreshStatus(c, &s), 0);
  EXPECT_EQ(s.cycleTime, 10000u);
  EXPECT_EQ(s.checksum, Z9Code_Checksum(c));
  // With a foreign name the refresh answers 1 and must not write: the cycle time stays at the 1
  // set here instead of returning to 10000.
  std::strcpy(s.appName, "OTHER");
  s.cycleTime = 1;
  EXPECT_FALSE(Z9Code_SameApplication(c, &s));
  EXPECT_EQ(Z9Code_RefreshStatus(c, &s), 1);
  EXPECT_EQ(s.cycleTime, 1u);

  // Stopped start, option 12 absent, directory word 10 bits.
  ImageBuilder b;
  // The record is reused with the old contents, and state and options are compared as whole words,
  // so a bit left over from the first image would fail the test. The value 3 sets two option bits,
  // which appear as Z9OPT_NO_IO_WHEN_HELD and Z9OPT_INIT_BIT1.
  b.SetStartStopped(true).SetInitOptions(3);
  VmImage plain(b.Build());
  Z9Code_InitStatus(plain.Code(), &s);
  EXPECT_EQ(s.state, Z9ST_COLD_BITS);
  EXPECT_EQ(s.options, Z9OPT_NO_OPTION12 | Z9OPT_NO_IO_WHEN_HELD | Z9OPT_INIT_BIT1);
}

// The level in the extension directory decides which of its words may be read. A word above the
// level counts as absent even when the builder has put a value there, and the accessor then
// answers null, 0 or false.
TEST(CodeImageAccessors, ExtensionLevels) {
  // Level 4: public variables, but no instance memory, heap or program
  // reserve even though those words hold values.
  {
    ImageBuilder b;
    b.SetExtensionLevel(4).SetPublicVarList(Bytes{0});
    b.SetInstanceMemory(16, 0).SetHeapSize(100).SetProgramReserve(50);
    VmImage img(b.Build());
    const Z9CodeImage* c = img.Code();
    ASSERT_EQ(Z9Code_CheckImage(c), 0);
    EXPECT_NE(Z9Code_PublicVarList(c), nullptr);
    EXPECT_EQ(Z9Code_InstanceMemory(c), nullptr);
    EXPECT_EQ(Z9Code_InstanceMemorySize(c), 0u);
    EXPECT_EQ(Z9Code_HeapSize(c), 0);
    EXPECT_EQ(Z9Code_ProgramCount(c), Z9Code_ProgramTotal(c));
  }
  // Level 14: text and signal tables, no heap (word 18 needs 16).
  {
    ImageBuilder b;
    b.SetExtensionLevel(14).SetHeapSize(100);
    // Tables are numbered from 1 in the order given here, so 0 and 3 have none. The first table
    // covers the numbers 5 to 6; the second holds a single number, 1, without a text, and still
    // exists as a table.
    b.SetTextTables({{5, {std::string("five"), std::string("six")}}, {1, {std::nullopt}}});
    b.SetSignalTables({Bytes{0, 0, 0, 0}});
    VmImage img(b.Build());
    const Z9CodeImage* c = img.Code();
    ASSERT_EQ(Z9Code_CheckImage(c), 0);
    EXPECT_EQ(Z9Code_HeapSize(c), 0);
    EXPECT_EQ(Z9Code_TextTableCount(c), 1u);
    EXPECT_EQ(Z9Code_TextTable(c, 0), nullptr);
    EXPECT_EQ(Z9Code_TextTable(c, 3), nullptr);
    const uint8_t* t1 = Z9Code_TextTable(c, 1);
    ASSERT_NE(t1, nullptr);
    EXPECT_EQ(z9::LoadLE32(t1), 5u);
    EXPECT_EQ(z9::LoadLE32(t1 + 4), 6u);
    // A table starts with its first and last number, then has one 32-bit offset per text, counted
    // from the start of the table. The offset for 5 is at byte 8 and the one for 6 at byte 12. The
    // text is a length byte followed by the characters, so the string is built from that length
    // and not from a terminator.
    const uint8_t* six = t1 + z9::LoadLE32(t1 + 12);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(six + 1), six[0]), "six");
    EXPECT_NE(Z9Code_TextTable(c, 2), nullptr);
    EXPECT_NE(Z9Code_SignalTable(c, 1), nullptr);
    EXPECT_EQ(Z9Code_SignalTable(c, 2), nullptr);
  }
  // Level 0: nothing of the directory is read; a text directory of count 0
  // counts as none.
  {
    ImageBuilder b;
    // Word 1 is given the value 9 so that the answer 0 below can come only from the level and not
    // from an empty word.
    b.SetExtensionLevel(0).SetExtensionWord(1, 9);
    VmImage img(b.Build());
    EXPECT_EQ(Z9Code_Extension1(img.Code()), 0u);
    EXPECT_FALSE(Z9Code_HasOption12(img.Code()));
    EXPECT_EQ(Z9Code_TextTableCount(img.Code()), 0u);
    ImageBuilder e;
    e.SetTextTables({});
    VmImage img2(e.Build());
    EXPECT_EQ(Z9Code_TextTableCount(img2.Code()), 0u);
    EXPECT_EQ(Z9Code_TextTable(img2.Code(), 1), nullptr);
  }
  // Bindings need both lists.
  {
    ImageBuilder b;
    b.SetExtensionSection(z9img::kExtPartners, Bytes{0, 0});
    VmImage img(b.Build());
    // Both pointers start out non-null, so the null checks prove that a failed call clears them,
    // including the one for the list that is present.
    const uint8_t *p = img.Bytes(), *v = img.Bytes();
    EXPECT_FALSE(Z9Code_BindingLists(img.Code(), &p, &v));
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(v, nullptr);
  }
}

// A record is a 16-bit index, a length byte and the characters, rounded up to a multiple of four.
// Length 3 gives 2 + 1 + 3 = 6, so 8; length 4 gives 7, so 8; length 0 gives 3, so 4.
TEST(CodeImageAccessors, StringRecordLengths) {
  EXPECT_EQ(Z9Code_StringRecordSize(3), 8u);
  EXPECT_EQ(Z9Code_StringRecordSize(4), 8u);
  EXPECT_EQ(Z9Code_StringRecordSize(0), 4u);
  // The builder's records walk the same way: lengths 3, 4, 0 (an explicit
  // empty record), then the end.
  ImageBuilder b;
  b.AddString(10, "abc");
  b.AddString(10, "abcd");
  uint16_t e = b.AddString(10);
  b.AddInitRecord(z9img::VarClass::String, e, {});
  Layout l;
  VmImage img(b.Build(&l));
  ASSERT_EQ(Z9Code_CheckImage(img.Code()), 0);
  const uint8_t* p = Z9Code_InitValues(img.Code(), Z9CODE_INIT_STRING);
  uint32_t lens[3];
  for (uint32_t& len : lens) {
    // Byte 2 is the length, just after the index. Each step depends on the size computed before
    // it, so one wrong size would put the walk out of place and the index 0 that ends the list
    // would not be found at the end.
    len = Z9Code_StringRecordSize(p[2]);
    p += len;
  }
  EXPECT_EQ(lens[0], 8u);
  EXPECT_EQ(lens[1], 8u);
  EXPECT_EQ(lens[2], 4u);
  EXPECT_EQ(z9::LoadLE16(p), 0);
}

// No depth is set here, and the answer is 16. The stack size follows the rule seen with the rich
// image, (depth + 1) x (own stacks + 1): 34 = 17 x 2, so one own stack is counted.
TEST(CodeImageAccessors, CallDepthZeroMeansSixteen) {
  ImageBuilder b;
  b.AddProgram({0}, 0);
  b.AddProgram({0}, 2);
  VmImage img(b.Build());
  EXPECT_EQ(Z9Code_CallDepth(img.Code()), 16);
  EXPECT_EQ(Z9Code_CallStackSize(img.Code()), 34u);
}

// Eight lists are added by name, but the count is nine because the image already has one without
// them. The image check still passes; the limit is reported by Z9Code_CountEntries alone.
TEST(CodeImageAccessors, NineNamedListsAnswer36) {
  ImageBuilder b;
  uint16_t p = b.AddProgram({0});
  for (int i = 0; i < 8; ++i) b.AddProgramList("L" + std::to_string(i), {p});
  VmImage img(b.Build());
  ASSERT_EQ(Z9Code_CheckImage(img.Code()), 0);
  EXPECT_EQ(Z9Code_NamedListCount(img.Code()), 9u);
  EXPECT_EQ(Z9Code_CountEntries(img.Code()), 36);
}

// --- Validation: every corruption is refused, and nothing outside is read.

struct Corruption {
  // Describes the damage for the failure message. In ARefusalNamesThePartThatFailed it is also the
  // exact text expected from Z9Refusal_Detail, so the wording there cannot be changed freely.
  const char* what;
  // Changes the copy in place. The Layout describes the undamaged image, so its offsets stay
  // usable as long as the change does not cut away the bytes they point to.
  std::function<void(Bytes&, const Layout&)> apply;
};

// Close to the top of the 32-bit range, so that adding an offset can wrap: 0xFFFFFF00 + 0x100 is
// 0. A check that adds first and compares afterwards would take such a value for a small one.
constexpr uint32_t kFar = 0xFFFFFF00u;

// Reads low byte first and does no bounds check, so both bytes must lie inside the vector. The
// named-list cases use it to follow an offset that is counted from the start of its record.
uint16_t U16At(const Bytes& b, uint32_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// Sets the declared image size to the buffer's size after a cut.
void Cut(Bytes& b, const Layout& l, uint32_t size) {
  b.resize(size);
  // The size word is the last of the first 0x20 bytes of the application header. If the cut
  // removed any of those, there is no word left to correct, and writing it would run past the
  // vector.
  if (l.appHeader + 0x20 <= size) Put32(b, l.appHeader + 0x1C, size);
}

// The baseline for the tests below: a refusal of a damaged copy says something about the damage
// only if the undamaged image passes, both in an exact buffer and in a VM block.
TEST(CodeImageValidation, RichImagePasses) {
  Layout l;
  Bytes img = z9test::RichImage(&l);
  EXPECT_EQ(ValidateExact(img), 0);
  VmImage vm(img);
  EXPECT_EQ(Z9Code_CheckImage(vm.Code()), 0);
}

TEST(CodeImageValidation, TruncatedAtEverySectionBoundary) {
  Layout l;
  Bytes img = z9test::RichImage(&l);
  for (uint32_t cut : l.Boundaries()) {
    // The two extra positions leave one or two bytes of the next section, so that a field split by
    // the end of the image is tried as well as a section missing altogether.
    for (uint32_t at : {cut, cut + 1, cut + 2}) {
      // A cut at or behind the checksum takes away no section, so once the size word is made to
      // match there would be no missing section to find.
      if (at >= l.checksum) continue;
      Bytes b(img.begin(), img.begin() + at);
      EXPECT_EQ(ValidateExact(b), Z9_ERR_IMAGE_INVALID) << "cut at " << at;
      // The same cut with its size word made to match: the sections
      // themselves must be found outside.
      Cut(b, l, at);
      EXPECT_EQ(ValidateExact(b), Z9_ERR_IMAGE_INVALID) << "cut and resized at " << at;
    }
  }
  // The declared size is honoured even when the block is longer: a cut image
  // whose size word still says the old size.
  Bytes shorter(img.begin(), img.end() - 1);
  EXPECT_EQ(ValidateExact(shorter), Z9_ERR_IMAGE_INVALID);
  // Drops the checksum and 16 bytes before it, 20 bytes in all. That is more than a 16-byte line,
  // so the padding of the VM block cannot make up for them.
  VmImage vm(Bytes(img.begin(), img.begin() + l.checksum - 16));
  EXPECT_EQ(Z9Code_CheckImage(vm.Code()), Z9_ERR_IMAGE_INVALID);
}

// An image that declares more bytes than it has is refused, also when the
// missing bytes fall inside its VM block's alignment padding (which reads
// zero).
TEST(CodeImageValidation, DeclaredSizeBeyondTheBytesPresent) {
  // One byte past a 16-byte line leaves 15 bytes of padding. With 1009 bytes the block reaches
  // 1024: declaring 1010 or 1024 stays within the padding, and declaring 1025 goes beyond it.
  // These are the cases 1, 15 and 16 below.
  const Bytes exact = z9test::OnePastABlockLine(z9test::RichImage());
  const uint32_t size = static_cast<uint32_t>(exact.size());
  ASSERT_EQ(size % 16, 1u);
  const struct {
    uint32_t missing;
    uint16_t want;
  } cases[] = {{0, 0}, {1, Z9_ERR_IMAGE_INVALID}, {15, Z9_ERR_IMAGE_INVALID}, {16, Z9_ERR_IMAGE_INVALID}};
  for (const auto& c : cases) {
    Bytes b = exact;
    z9test::SetDeclaredSize(b, size + c.missing);
    EXPECT_EQ(ValidateExact(b), c.want) << c.missing << " bytes missing";
    VmImage vm(b);
    // The extent must be the number of bytes stored, not the rounded block size; otherwise the
    // cases with 1 and 15 missing bytes could not be told from a whole image.
    EXPECT_EQ(Z9Code_ImageExtent(vm.Code()), size);
    EXPECT_EQ(Z9Code_CheckImage(vm.Code()), c.want) << c.missing << " bytes missing";
    // Sizing the database tables must refuse the same images with the same code, so that no table
    // sizes are taken from an image that does not validate.
    Z9DbTable desc[Z9DB_TABLE_COUNT] = {};
    EXPECT_EQ(Z9Db_SizeTables(vm.Code(), desc), c.want) << c.missing << " bytes missing";
  }
}

TEST(CodeImageValidation, HeaderOffsetsPastTheEnd) {
  Layout l;
  Bytes img = z9test::RichImage(&l);
  const uint32_t words[] = {Z9CODE_HDR_SIGNATURE, Z9CODE_HDR_APPHEADER, Z9CODE_HDR_FUNCTIONS,
                            Z9CODE_HDR_CLASSES,   Z9CODE_HDR_NAMEDLISTS, Z9CODE_HDR_INSTANCES,
                            Z9CODE_HDR_TYPECOUNTS, Z9CODE_HDR_INITVALUES, Z9CODE_HDR_EXTENSIONS,
                            Z9CODE_HDR_IOCONFIG,  Z9CODE_HDR_PROGHEADER, Z9CODE_HDR_PROGLIST};
  for (uint32_t w : words) {
    // The four values try different mistakes: exactly at the end, just behind it, close enough to
    // the top that adding a length wraps round to a small number, and one that turns negative if
    // it is treated as signed.
    for (uint32_t v : {static_cast<uint32_t>(img.size()), static_cast<uint32_t>(img.size()) + 4,
                       0xFFFFFFF0u, 0x80000000u}) {
      Bytes b = img;
      Put32(b, w, v);
      EXPECT_EQ(ValidateExact(b), Z9_ERR_IMAGE_INVALID) << "header word " << w << " = " << v;
    }
  }
}

TEST(CodeImageValidation, CorruptedImagesAreRefused) {

  // Where a table has more than one limit, the case is arranged so that the intended check has to
  // catch it. Some raise a capacity first, and some cut the image and correct its size word, so
  // that an earlier check does not refuse the image for another reason.
  Corruption cases[] = {
      {"declared size beyond the file", [](Bytes& b, const Layout& l) { Put32(b, l.appHeader + 0x1C, l.size + 4); }},
      {"declared size below the header", [](Bytes& b, const Layout& l) { Put32(b, l.appHeader + 0x1C, 60); }},
      {"application name without NUL",
       [](Bytes& b, const Layout& l) { std::memset(&b[l.appHeader], 'A', 16); }},
      {"program code past the end",
       [](Bytes& b, const Layout& l) { Put32(b, l.progList + 4, l.size); }},
      {"program code offset past the end",
       [](Bytes& b, const Layout& l) { Put32(b, l.progList, l.size + 8); }},
      {"program code size wraps",
       [](Bytes& b, const Layout& l) { Put32(b, l.progList + 4, kFar); }},
      {"program list without terminator",
       [](Bytes& b, const Layout& l) {
         // Skips the three entries of 12 bytes each, then makes the first word of every later slot
         // non-zero up to the end of the image. A search for the closing zero therefore finds none
         // and must stop at the image size.
         for (uint32_t p = l.progList + 36; p + 4 <= l.size; p += 12) Put32(b, p, 64);
       }},
      {"function count above its capacity",
       [](Bytes& b, const Layout& l) { Put16(b, l.functions + 2, 2); }},
      {"function count too large", [](Bytes& b, const Layout& l) {
         // The capacity is raised above the count, so the count passes that comparison and must be
         // refused because so many entries cannot fit in the image.
         Put16(b, l.functions, 0xFFFF);
         Put16(b, l.functions + 2, 0xFFF0);
       }},
      {"function name without NUL",
       [](Bytes& b, const Layout& l) { std::memset(&b[l.functions + 8], 'F', 16); }},
      {"class count too large", [](Bytes& b, const Layout& l) { Put16(b, l.classes + 2, 0xFFFF); }},
      {"class name without NUL",
       [](Bytes& b, const Layout& l) { std::memset(&b[l.classes + 8], 'C', 16); }},
      {"more instances than the capacity",
       [](Bytes& b, const Layout& l) { Put16(b, l.instances, 1); }},
      {"instance list without terminator",
       [](Bytes& b, const Layout& l) {
         // The largest capacity is set first, so that the number of instances is not what stops
         // the walk. The loop then overwrites the word whose zero would end the list in each
         // 8-byte record.
         Put16(b, l.instances, 0xFFFF);
         for (uint32_t p = l.instances + 16 + 2; p + 2 <= l.size; p += 8) Put16(b, p, 1);
       }},
      {"named list record past the end",
       [](Bytes& b, const Layout& l) { Put16(b, l.namedListRecords[0], 0xFFF0); }},
      {"named list record too short",
       [](Bytes& b, const Layout& l) { Put16(b, l.namedListRecords[0], 2); }},
      {"named list chain without terminator",
       [](Bytes& b, const Layout& l) { Put16(b, l.namedListRecords.back(), static_cast<uint16_t>(l.size - l.namedListRecords.back())); }},
      {"named program list offset past the end",
       [](Bytes& b, const Layout& l) { Put16(b, l.namedListRecords[1] + 2, 0xFFFF); }},
      {"named list names program 4 of 3",
       [](Bytes& b, const Layout& l) { Put16(b, l.namedListRecords[1] + U16At(b, l.namedListRecords[1] + 2), 4); }},
      {"named list names program 0xFFFF",
       [](Bytes& b, const Layout& l) { Put16(b, l.namedListRecords[0] + U16At(b, l.namedListRecords[0] + 2), 0xFFFF); }},
      {"initial-value list past the end",
       [](Bytes& b, const Layout& l) { Put32(b, l.initDir + 8, kFar); }},
      {"initial-value list without terminator",
       [](Bytes& b, const Layout& l) {
         // An index of 0 ends a list of initial values. Writing 1 at every 8-byte step removes
         // that end, and the walk has to stop at the image size.
         for (uint32_t p = l.initLists[2]; p + 2 <= l.size; p += 8) Put16(b, p, 1);
       }},
      {"STRING record longer than the image",
       [](Bytes& b, const Layout& l) { b[l.initLists[5] + 2] = 255; Cut(b, l, l.initLists[5] + 40); }},
      {"capacity list without terminator",
       [](Bytes& b, const Layout& l) { std::memset(&b[l.initLists[6]], 7, l.size - l.initLists[6]); }},
      {"capacity list shorter than the STRINGs in use",
       [](Bytes& b, const Layout& l) { b[l.initLists[6] + 2] = 0; }},
      {"initial-value section past the end",
       [](Bytes& b, const Layout& l) { Put32(b, l.initDir + 28, l.size + 1); }},
      {"extension directory shorter than its level",
       [](Bytes& b, const Layout& l) {
         // The directory is moved to the last 12 bytes and claims level 21. Only two more 32-bit
         // words follow, so the level promises words that lie outside the image.
         Put32(b, Z9CODE_HDR_EXTENSIONS, l.size - 12);
         Put32(b, l.size - 12, 21);
       }},
      {"Modbus record past the end",
       [](Bytes& b, const Layout& l) { Put16(b, l.extSections[2] + 8, 0x7FFF); }},
      {"Modbus record too short",
       [](Bytes& b, const Layout& l) { Put16(b, l.extSections[2] + 8, 3); }},
      {"public variable words past the end",
       [](Bytes& b, const Layout& l) { Put16(b, l.extSections[4] + 6, 0xFFFF); }},
      {"partner names more bound variables than there are",
       [](Bytes& b, const Layout& l) { Put16(b, l.extSections[5] + 8, 3); }},
      {"partner address without NUL",
       [](Bytes& b, const Layout& l) { std::memset(&b[l.extSections[5] + 10], '1', 10); }},
      {"instance memory record beyond its size",
       [](Bytes& b, const Layout& l) { Put32(b, l.extSections[9] + 8 + 5 + 4 + 1, 29); }},
      {"instance memory record offset wraps",
       [](Bytes& b, const Layout& l) { Put32(b, l.extSections[9] + 8 + 1, 0xFFFFFFFE); }},
      {"code block section size past the end",
       [](Bytes& b, const Layout& l) { Put32(b, l.extSections[10], l.size); }},
      {"data table count too large",
       [](Bytes& b, const Layout& l) { Put16(b, l.extSections[13] + 2, 0xFFFF); }},
      {"data table entry past the end",
       [](Bytes& b, const Layout& l) { Put32(b, l.extSections[13] + 12, l.size - 4); }},
      {"data table columns past the end",
       [](Bytes& b, const Layout& l) { Put16(b, l.extSections[13] + 10, 0x7FFF); }},
      {"CSV list entries past the end",
       [](Bytes& b, const Layout& l) { Put16(b, l.extSections[14] + 8, 0xFFFF); }},
      {"text table range backwards",
       [](Bytes& b, const Layout& l) { Put32(b, Get32(b, l.extSections[15] + 4) + 4, 0); Put32(b, Get32(b, l.extSections[15] + 4), 5); }},
      {"text table count too large",
       [](Bytes& b, const Layout& l) { Put32(b, Get32(b, l.extSections[15] + 4) + 4, 0x7FFFFFFF); }},
      {"text past the end",
       [](Bytes& b, const Layout& l) { uint32_t t = Get32(b, l.extSections[15] + 4); Put32(b, t + 8, l.size - t - 1); b[l.size - 1] = 200; }},
      {"signal points past the end",
       [](Bytes& b, const Layout& l) { Put32(b, Get32(b, l.extSections[16] + 4), 0x10000000); }},
      {"I/O record past the end", [](Bytes& b, const Layout& l) { Put16(b, l.ioConfig, 0xFFFE); }},
      {"I/O board record shorter than its head", [](Bytes& b, const Layout& l) { Put16(b, l.ioConfig, 8); }},
      {"I/O configuration without terminator",
       [](Bytes& b, const Layout& l) { Put16(b, l.ioConfig + 24 + 16, 4); Cut(b, l, l.ioConfig + 24 + 16 + 6); }},
  };
  Layout l;
  Bytes img = z9test::RichImage(&l);
  for (const Corruption& c : cases) {
    // Every case works on its own copy, so the damage does not add up and the Layout stays true
    // for the next one.
    Bytes b = img;
    c.apply(b, l);
    EXPECT_EQ(ValidateExact(b), Z9_ERR_IMAGE_INVALID) << c.what;
  }
}

// A refusal names the part of the image that failed, for the start-up
// report; an image that passes leaves no detail.
TEST(CodeImageValidation, ARefusalNamesThePartThatFailed) {
  // Has one case for each wording, and the texts are compared in full. A case must therefore fail
  // in the part it names before any other part is found wrong.
  Corruption cases[] = {
      {"the signature lies outside the image",
       [](Bytes& b, const Layout& l) { Put32(b, Z9CODE_HDR_SIGNATURE, l.size); }},
      {"the size in the application header is not the image's",
       [](Bytes& b, const Layout& l) { Put32(b, l.appHeader + 0x1C, l.size + 4); }},
      {"the program list runs past the end of the image",
       [](Bytes& b, const Layout& l) { Put32(b, l.progList + 4, l.size); }},
      {"the class list runs past the end of the image",
       [](Bytes& b, const Layout& l) { Put16(b, l.classes + 2, 0xFFFF); }},
      {"a named program list runs past the end or names a missing program",
       [](Bytes& b, const Layout& l) { Put16(b, l.namedListRecords[1] + U16At(b, l.namedListRecords[1] + 2), 4); }},
      {"the initial values run past the end or the STRING capacities are short",
       [](Bytes& b, const Layout& l) { b[l.initLists[6] + 2] = 0; }},
      {"an extension section runs past the end of the image",
       [](Bytes& b, const Layout& l) { Put16(b, l.extSections[2] + 8, 3); }},
      {"a board record is shorter than its head", [](Bytes& b, const Layout& l) { Put16(b, l.ioConfig, 8); }},
  };
  Layout l;
  Bytes img = z9test::RichImage(&l);
  // An earlier test in the same process may have left a detail behind, so the empty text expected
  // after a passing image needs a clean start.
  Z9Refusal_Clear();
  ASSERT_EQ(ValidateExact(img), 0);
  EXPECT_STREQ(Z9Refusal_Detail(), "");
  for (const Corruption& c : cases) {
    Bytes b = img;
    c.apply(b, l);
    // Without this, a refusal that set no detail of its own would still show the text of the case
    // before, and the failure message would mislead.
    Z9Refusal_Clear();
    EXPECT_EQ(ValidateExact(b), Z9_ERR_IMAGE_INVALID) << c.what;
    EXPECT_STREQ(Z9Refusal_Detail(), c.what);
  }
}

}  // namespace
