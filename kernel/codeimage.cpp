/*
 * Reads a compiled application image in place, and first proves that the offsets, counts and
 * terminators those reads depend on stay inside it. A check starts with the signature test, takes
 * the declared size from the application header, then passes one bounds checker through the
 * sections, so that they draw on a single work budget. Later steps use what earlier ones proved:
 * named lists need the program count, and the initial values need the type-count table. The
 * accessors afterwards add header offsets to the image base without tests, so they may run only on
 * an image that passed. Nothing is cached between calls.
 */
#include "kernel/codeimage.h"

#include <algorithm>
#include <cstring>

#include "kernel/database.h"
#include "kernel/refusal.h"
#include "platform/bytes.h"

namespace {

const uint8_t* B(const Z9CodeImage* code) { return reinterpret_cast<const uint8_t*>(code); }
uint16_t R16(const Z9CodeImage* code, uint32_t off) { return z9::LoadLE16(B(code) + off); }
uint32_t R32(const Z9CodeImage* code, uint32_t off) { return z9::LoadLE32(B(code) + off); }

uint32_t Hdr(const Z9CodeImage* code, uint32_t at) { return R32(code, at); }
uint32_t App(const Z9CodeImage* code) { return Hdr(code, Z9CODE_HDR_APPHEADER); }

// Highest extension word read at a level (0 when none).
int HighestExtWord(uint32_t level) {
  // The result bounds how long the extension directory must be. Level 8, for example, reaches word
  // 10, while level 3 reaches only word 2.
  int highest = 0;
  for (int k = 1; k <= 21; ++k) {
    uint32_t t = Z9Code_ExtensionThreshold(k);
    if (t != 0 && t <= level) highest = k;
  }
  return highest;
}

// A zero directory word, or a level too low for the word, means the section is absent. That must
// become nullptr, as adding 0 to the base would point at the image header.
const uint8_t* ExtSection(const Z9CodeImage* code, int word) {
  uint32_t off = Z9Code_ExtensionWord(code, word);
  return off ? B(code) + off : nullptr;
}

// Table directory (text and signal tables): u16, u16 count, u32 offsets of
// tables 1 to count at byte 4k.
const uint8_t* DirTable(const Z9CodeImage* code, int word, uint32_t k) {
  // k counts from 1 and the 4-byte head fills slot 0, so table 1 has its offset at byte 4. The
  // offset found there counts from the image start, not from the directory.
  const uint8_t* dir = ExtSection(code, word);
  if (!dir || k == 0 || k > z9::LoadLE16(dir + 2)) return nullptr;
  return B(code) + z9::LoadLE32(dir + 4 * k);
}

// ---------------------------------------------------------------------------
// Validation: every read an accessor or a list walker makes is tested here
// first, against the image's extent. Offsets are added in 64 bits so that no
// sum wraps. A budget bounds the work on images whose lists share records.

class Checker {
 public:
  // The budget grows with the image: 1000 bytes allow 32,000 + 1,048,576 = 1,080,576 steps. Pass
  // the checker by reference, since a copy would start spending separately.
  Checker(const uint8_t* p, uint32_t n) : p_(p), n_(n), budget_(32ull * n + (1u << 20)) {}

  // The test off <= n_ must come first, because n_ - off would wrap otherwise. With n_ = 100, (96,
  // 4) fits, (97, 4) does not, and (100, 0) is accepted as an empty range at the end.
  bool In(uint64_t off, uint64_t len) const { return off <= n_ && len <= n_ - off; }
  // The readers test nothing themselves; call In for the same bytes first.
  uint16_t U16(uint64_t off) const { return z9::LoadLE16(p_ + off); }
  uint32_t U32(uint64_t off) const { return z9::LoadLE32(p_ + off); }
  uint8_t U8(uint64_t off) const { return p_[off]; }
  // A NUL at or after off, within max bytes and inside the image.
  bool Nul(uint64_t off, uint64_t max) const {
    // A max of ~0 means "up to the end of the image". Comparing max with the room left, rather
    // than adding it to off, keeps such a value from wrapping.
    if (off >= n_) return false;
    uint64_t end = max >= n_ - off ? n_ : off + max;
    return std::memchr(p_ + off, 0, end - off) != nullptr;
  }
  // A step that cannot be paid leaves the budget as it was and makes the calling check fail, so a
  // costly image is refused and not partly accepted.
  bool Spend(uint64_t steps = 1) {
    if (steps > budget_) return false;
    budget_ -= steps;
    return true;
  }
  uint32_t Size() const { return n_; }

 private:
  const uint8_t* p_;
  uint32_t n_;
  uint64_t budget_;
};

// Chain of records {u16 length (0 ends), ...}, each at least minLen bytes.
bool CheckChain(Checker& c, uint64_t p, uint32_t minLen) {
  // The ending record needs only its two length bytes. The callers pass a minLen of 4, which also
  // makes the u16 at byte 2 of each record readable for later walks.
  for (;;) {
    if (!c.In(p, 2) || !c.Spend()) return false;
    uint16_t len = c.U16(p);
    if (len == 0) return true;
    if (len < minLen || !c.In(p, len)) return false;
    p += len;
  }
}

// Fixed-size records {u16 index (0 ends), ...}.
bool CheckRecords(Checker& c, uint64_t p, uint32_t recSize) {
  // The terminator is tested before the full record size, so a list may end with a bare two-byte
  // zero at the very end of the image.
  for (;;) {
    if (!c.In(p, 2) || !c.Spend()) return false;
    if (c.U16(p) == 0) return true;
    if (!c.In(p, recSize)) return false;
    p += recSize;
  }
}

// Directory {u16, u16 count, u32 offset per entry} with the entries' offsets
// inside the image; calls each(offset) for every entry.
template <typename F>
bool CheckDirectory(Checker& c, uint64_t dir, uint32_t firstSlot, F each) {
  // Slots are counted in u32 units from the directory start, so firstSlot 1 skips the 4-byte head.
  // With a count of 3, bytes 4 to 15 must lie inside. The first entry that each() refuses ends the
  // walk.
  if (!c.In(dir, 4)) return false;
  uint32_t count = c.U16(dir + 2);
  if (!c.In(dir + 4ull * firstSlot, 4ull * count)) return false;
  for (uint32_t k = 0; k < count; ++k) {
    uint32_t off = c.U32(dir + 4ull * (firstSlot + k));
    if (!c.Spend() || !each(off)) return false;
  }
  return true;
}

// Answers the bytes per value. -1 marks STRING values, whose size varies and which must be walked,
// and 0 marks a type for which no value bytes are tested.
int TypeWidth(uint16_t type) {
  switch (type) {
    case Z9TYPE_BOOL: case Z9TYPE_SINT: case Z9TYPE_USINT: return 1;
    case Z9TYPE_INT: case Z9TYPE_UINT: return 2;
    case Z9TYPE_DINT: case Z9TYPE_REAL: case Z9TYPE_UDINT: case Z9TYPE_TIME: return 4;
    case Z9TYPE_LINT: case Z9TYPE_LREAL: case Z9TYPE_ULINT: return 8;
    case Z9TYPE_STRING: return -1;
    default: return 0;
  }
}

// Each table is {u16 entries, u16 columns, u32 offset per entry}, and an entry is an 8-byte head
// followed by one value per column. A REAL entry with 10 columns therefore needs 8 + 40 bytes.
bool CheckDataTables(Checker& c, uint32_t sec) {
  return CheckDirectory(c, sec, 1, [&](uint32_t t) {
    if (!c.In(t, 4)) return false;
    uint32_t entries = c.U16(t), cols = c.U16(t + 2);
    if (!c.In(t + 4ull, 4ull * entries)) return false;
    for (uint32_t i = 0; i < entries; ++i) {
      uint32_t e = c.U32(t + 4ull + 4ull * i);
      if (!c.In(e, 8) || !c.Spend()) return false;
      uint16_t type = c.U16(e);
      if (type & 0x80) continue;  // skipped entry
      int w = TypeWidth(type);
      if (w > 0 && !c.In(e + 8ull, uint64_t(w) * cols)) return false;
      if (w < 0) {
        // Each STRING is a length byte and its characters, so a value's position is known only
        // after the one before it. Lengths 3 and 5 take 4 + 6 = 10 bytes.
        uint64_t p = e + 8ull;
        for (uint32_t k = 0; k < cols; ++k) {
          if (!c.In(p, 1) || !c.Spend()) return false;
          uint64_t len = c.U8(p);
          if (!c.In(p, 1 + len)) return false;
          p += 1 + len;
        }
      }
    }
    return true;
  });
}

// Each entry is an 8-byte head whose first u16 counts the 8-byte items after it; two items need 24
// bytes.
bool CheckCsv(Checker& c, uint32_t sec) {
  return CheckDirectory(c, sec, 1, [&](uint32_t l) {
    return c.In(l, 8) && c.In(l + 8ull, 8ull * c.U16(l));
  });
}

bool CheckTextTables(Checker& c, uint32_t sec) {
  return CheckDirectory(c, sec, 1, [&](uint32_t t) {
    if (!c.In(t, 8)) return false;
    uint64_t first = c.U32(t), last = c.U32(t + 4);
    // Both bounds are inclusive: 100 to 102 gives 3 slots, and last = first - 1 gives an empty
    // table. The 64-bit variables keep last + 1 from wrapping to 0 when last is 0xFFFFFFFF.
    if (last + 1 < first) return false;
    uint64_t count = last + 1 - first;
    if (!c.In(t + 8ull, 4 * count)) return false;
    for (uint64_t i = 0; i < count; ++i) {
      uint32_t o = c.U32(t + 8 + 4 * i);
      if (!c.Spend()) return false;
      // A zero slot is a number without a text. Other slots count from the start of this table,
      // unlike the directory's offsets, which count from the image start.
      if (o == 0) continue;
      // The first test covers the length byte alone, so that the second may read it to test the
      // characters.
      if (!c.In(uint64_t(t) + o, 1) || !c.In(uint64_t(t) + o, 1ull + c.U8(uint64_t(t) + o))) return false;
    }
    return true;
  });
}

// The count here is a full u32, so the multiplication by 8 has to stay in 64 bits or a large count
// could wrap to a small length.
bool CheckSignals(Checker& c, uint32_t sec) {
  return CheckDirectory(c, sec, 1, [&](uint32_t s) {
    return c.In(s, 4) && c.In(s + 4ull, 8ull * c.U32(s));
  });
}

// Public variable records {type (0 ends), flags, u16 index, u16 id, u16 k,
// k words, u32 instance offset when flags has 0x80}.
bool CheckPublicVars(Checker& c, uint64_t p) {
  for (;;) {
    if (!c.In(p, 1) || !c.Spend()) return false;
    if (c.U8(p) == 0) return true;
    if (!c.In(p, 8)) return false;
    // Two words k and flag 0x80 give 8 + 4 + 4 = 16 bytes. The 8-byte test above must come first,
    // as it makes the flags and k readable.
    uint64_t len = 8 + 2ull * c.U16(p + 6) + ((c.U8(p + 1) & 0x80) ? 4 : 0);
    if (!c.In(p, len)) return false;
    p += len;
  }
}

// Bound variable records {type (0 ends), kind, u16 index, u16 id, u32 offset
// when kind has 0x80}; answers the record count through *count.
bool CheckBoundVars(Checker& c, uint64_t p, uint32_t* count) {
  *count = 0;
  for (;;) {
    if (!c.In(p, 1) || !c.Spend()) return false;
    if (c.U8(p) == 0) return true;
    if (!c.In(p, 2)) return false;
    // A record takes 6 bytes, or 10 with the offset. The kind byte decides this, so two bytes are
    // tested before the length is known.
    uint64_t len = 6 + ((c.U8(p + 1) & 0x80) ? 4 : 0);
    if (!c.In(p, len)) return false;
    p += len;
    ++*count;
  }
}

// Partner records {u16 length (0 ends), u16 port, u16 flags, u16 first bound
// variable, u16 count, address text NUL-ended}.
bool CheckPartners(Checker& c, uint64_t p, uint32_t boundVars) {
  for (;;) {
    if (!c.In(p, 2) || !c.Spend()) return false;
    uint16_t len = c.U16(p);
    if (len == 0) return true;
    // The address must end inside its own record. A length of exactly 10 leaves no room for the
    // NUL and is refused, so the shortest accepted record has 11 bytes.
    if (len < 10 || !c.In(p, len) || !c.Nul(p + 10, len - 10u)) return false;
    // The first variable counts from 0: with 5 bound variables, first 3 and count 2 pass, but
    // first 4 and count 2 do not. Widening to 32 bits keeps the sum of two u16 values from
    // wrapping.
    if (uint32_t(c.U16(p + 6)) + c.U16(p + 8) > boundVars) return false;
    p += len;
  }
}

// After the 8-byte head come records {u8 length (0 ends), u32 target offset, bytes}. Besides lying
// in the image, each must land within the size the head declares: with size 100, 4 bytes at 96 fit
// and at 97 do not.
bool CheckInstanceMemory(Checker& c, uint64_t sec) {
  if (!c.In(sec, 8)) return false;
  uint64_t size = c.U32(sec);
  uint64_t p = sec + 8;
  for (;;) {
    if (!c.In(p, 1) || !c.Spend()) return false;
    uint64_t len = c.U8(p);
    if (len == 0) return true;
    if (!c.In(p, 5 + len)) return false;
    uint64_t off = c.U32(p + 1);
    if (off + len > size) return false;  // would write outside table 35
    p += 5 + len;
  }
}

bool CheckExtensions(Checker& c, uint32_t ext) {
  if (!c.In(ext, 4)) return false;
  uint32_t level = c.U32(ext);
  int highest = HighestExtWord(level);
  // The level fills slot 0 and word k sits at byte 4k, so the directory must reach the highest
  // word its level allows. This is what lets the lambda below read words without a test of its
  // own.
  if (!c.In(ext, 4ull + 4ull * highest)) return false;
  auto word = [&](int k) -> uint32_t {
    uint32_t t = Z9Code_ExtensionThreshold(k);
    return (t != 0 && level >= t) ? c.U32(ext + 4ull * k) : 0;
  };
  // Words 2, 4 to 6, 9, 10 and 13 to 16 are followed as section offsets, and 0 skips the section.
  // Words 12, 18, 19 and 21 are used as plain values and need no range test. A newly read offset
  // word needs its own check here.
  if (uint32_t m = word(2)) {
    if (!c.In(m, 8) || !CheckChain(c, m + 8ull, 4)) return false;
  }
  if (uint32_t pv = word(4)) {
    if (!CheckPublicVars(c, pv)) return false;
  }
  uint32_t partners = word(5), vars = word(6);
  // The lists are tested only as a pair, matching Z9Code_BindingLists, which hands out neither
  // when one is absent. The variables go first because their count bounds the partners' ranges.
  if (partners && vars) {
    uint32_t count = 0;
    if (!CheckBoundVars(c, vars, &count) || !CheckPartners(c, partners, count)) return false;
  }
  if (uint32_t im = word(9)) {
    if (!CheckInstanceMemory(c, im)) return false;
  }
  if (uint32_t cb = word(10)) {
    // The section opens with its own byte size. Taking at least 4 keeps the size word itself
    // covered when it declares less.
    if (!c.In(cb, 4) || !c.In(cb, std::max<uint32_t>(4, c.U32(cb)))) return false;
  }
  if (uint32_t dt = word(13)) {
    if (!CheckDataTables(c, dt)) return false;
  }
  if (uint32_t csv = word(14)) {
    if (!CheckCsv(c, csv)) return false;
  }
  if (uint32_t tt = word(15)) {
    if (!CheckTextTables(c, tt)) return false;
  }
  if (uint32_t st = word(16)) {
    if (!CheckSignals(c, st)) return false;
  }
  return true;
}

// Program list entries {u32 code offset (0 ends), u32 size, u16 kind, u16};
// *count := entries.
bool CheckPrograms(Checker& c, uint32_t list, uint32_t* count) {
  *count = 0;
  for (uint64_t p = list;; p += Z9CODE_PROG_ENTRY_SIZE) {
    if (!c.In(p, 4) || !c.Spend()) return false;
    uint32_t off = c.U32(p);
    if (off == 0) return true;
    // Both the entry and the code range it names must fit. The count gathered here later bounds
    // the program numbers in the named lists.
    if (!c.In(p, Z9CODE_PROG_ENTRY_SIZE) || !c.In(off, c.U32(p + 4))) return false;
    ++*count;
  }
}

bool CheckNamedLists(Checker& c, uint32_t chain, uint32_t programs) {
  for (uint64_t r = chain;;) {
    if (!c.In(r, 2) || !c.Spend()) return false;
    uint16_t len = c.U16(r);
    if (len == 0) return true;
    if (len < 4 || !c.In(r, len) || !c.Nul(r + 4, ~0ull)) return false;
    // The list offset counts from the start of its record, not from the image start, and the list
    // may lie outside the record. Spending a step per number bounds the work when records share
    // one long list.
    for (uint64_t p = r + c.U16(r + 2);; p += 2) {
      if (!c.In(p, 2) || !c.Spend()) return false;
      uint16_t prog = c.U16(p);
      if (prog == 0) break;
      // Program numbers count from 1, so in an image with 3 programs 3 is accepted and 4 is
      // refused.
      if (prog > programs) return false;  // names no program of the image
    }
    r += len;
  }
}

// Entries of 20 bytes {u16, u16, name[16] NUL-ended} after a 4-byte head.
bool CheckNamedEntries(Checker& c, uint32_t list, uint32_t count) {
  // The name starts at byte 4 of its entry, so the second entry's name is at list + 4 + 20 + 4 =
  // list + 28. Its NUL must come within the 16 name bytes.
  if (!c.In(list + 4ull, 20ull * count)) return false;
  for (uint32_t i = 0; i < count; ++i)
    if (!c.Spend() || !c.Nul(list + 4ull + 20ull * i + 4, 16)) return false;
  return true;
}

// Must run after the type-count table has been range-checked, because the STRING capacity test
// below reads it through an accessor that does no checks.
bool CheckInitValues(Checker& c, const Z9CodeImage* code, uint32_t dir) {
  if (!c.In(dir, Z9CODE_INIT_DIR_SIZE)) return false;
  for (int w = Z9CODE_INIT_8BIT; w <= Z9CODE_INIT_TIME; ++w)
    if (!CheckRecords(c, c.U32(dir + 4ull * w), Z9Code_InitRecordSize(w))) return false;
  for (uint64_t p = c.U32(dir + 4ull * Z9CODE_INIT_STRING);;) {
    if (!c.In(p, 2) || !c.Spend()) return false;
    if (c.U16(p) == 0) break;
    if (!c.In(p, 3)) return false;
    // Index, length byte and NUL add 4 bytes to the characters, and an odd length adds one pad
    // byte; lengths 3 and 4 both give 8. Stepping by any other size would lose the next record.
    uint32_t len = Z9Code_StringRecordSize(c.U8(p + 2));
    if (!c.In(p, len)) return false;
    p += len;
  }
  // The capacity list must end inside the image and name a capacity for
  // every STRING index in use, or the layout would leave null STRINGs.
  uint32_t caps = c.U32(dir + 4ull * Z9CODE_INIT_CAPACITIES);
  if (!c.Nul(caps, ~0ull)) return false;
  // strlen cannot run out of the image here, because the NUL was just found. As a zero byte ends
  // the list, its length equals the number of capacities.
  size_t listed = std::strlen(reinterpret_cast<const char*>(Z9Code_Bytes(code) + caps));
  if (listed < Z9Code_TypeRow(code, Z9CODE_ROW_STRING, 1)) return false;
  // A zero length only asks that the section's offset is not past the end; nothing is tested about
  // its content.
  return c.In(c.U32(dir + 4ull * Z9CODE_INIT_SECTION), 0);
}

// A refusal of the image with the part that failed, for the start-up report.
uint16_t Invalid(const char* part) {
  return Z9Refusal_Say(Z9_ERR_IMAGE_INVALID, part);
}

uint16_t ValidateSpan(const Z9CodeImage* code, uint32_t size) {
  const uint8_t* p = B(code);
  if (size < Z9CODE_HEADER_SIZE + 4) return Invalid("the image is shorter than its header");
  // This first checker knows only the size the caller gave and serves to reach the declared size.
  // It has to be replaced afterwards, since bytes beyond the declared end do not belong to the
  // image.
  Checker outer(p, size);
  uint32_t app = outer.U32(Z9CODE_HDR_APPHEADER);
  // 44 bytes reach through the last field the accessors read, the u32 at 0x28.
  if (!outer.In(app, 44)) return Invalid("the application header lies outside the image");
  // The image ends where its application header says; the file may not be
  // shorter.
  uint32_t declared = outer.U32(app + 0x1Cull);
  // The minimum leaves room for the header and the checksum word, which also keeps the subtraction
  // in Z9Code_Checksum from wrapping.
  if (declared < Z9CODE_HEADER_SIZE + 4 || declared > size)
    return Invalid("the size in the application header is not the image's");
  Checker c(p, declared);
  uint32_t sig = c.U32(Z9CODE_HDR_SIGNATURE);
  // The application header is tested again because the declared end may be lower than the given
  // size. The 19 signature bytes reach the three format characters at byte 16, and 96 bytes hold
  // eight type-count rows of 12.
  if (!(c.In(app, 44) && c.Nul(app, 16) && c.In(sig, 19) &&
        c.In(c.U32(Z9CODE_HDR_TYPECOUNTS), 96) && c.In(c.U32(Z9CODE_HDR_PROGHEADER), 4)))
    return Invalid("a header section runs past the end of the image");
  uint32_t programs = 0;
  if (!CheckPrograms(c, c.U32(Z9CODE_HDR_PROGLIST), &programs))
    return Invalid("the program list runs past the end of the image");
  // Custom functions: the entries must fit the capacity the list declares.
  uint32_t fl = c.U32(Z9CODE_HDR_FUNCTIONS);
  if (!(c.In(fl, 4) && c.U16(fl + 2ull) <= c.U16(fl) && CheckNamedEntries(c, fl, c.U16(fl + 2ull))))
    return Invalid("the custom function list runs past the end or its capacity");
  uint32_t cl = c.U32(Z9CODE_HDR_CLASSES);
  if (!(c.In(cl, 4) && CheckNamedEntries(c, cl, c.U16(cl + 2ull))))
    return Invalid("the class list runs past the end of the image");
  // Instances: entries until class number 0, no more than the capacity - 1
  // the list declares (table 13 is sized by it).
  uint32_t il = c.U32(Z9CODE_HDR_INSTANCES);
  bool ok = c.In(il, 16);
  uint32_t n = 0;
  // Two bytes past the index sits the class number, so 4 bytes are enough to recognise the
  // terminator. With a declared capacity word of 5, five entries pass and a sixth is refused.
  for (uint64_t e = il + 16ull; ok; e += Z9CODE_INSTANCE_ENTRY_SIZE) {
    if (!c.In(e, 4) || !c.Spend()) { ok = false; break; }
    if (c.U16(e + 2) == 0) break;
    ok = c.In(e, Z9CODE_INSTANCE_ENTRY_SIZE) && ++n <= c.U16(il);
  }
  if (!ok) return Invalid("the instance list runs past the end or its capacity");
  if (!CheckNamedLists(c, c.U32(Z9CODE_HDR_NAMEDLISTS), programs))
    return Invalid("a named program list runs past the end or names a missing program");
  if (!CheckInitValues(c, code, c.U32(Z9CODE_HDR_INITVALUES)))
    return Invalid("the initial values run past the end or the STRING capacities are short");
  if (!CheckExtensions(c, c.U32(Z9CODE_HDR_EXTENSIONS)))
    return Invalid("an extension section runs past the end of the image");
  // The minimum of 4 covers the kind word, so the board loop below can walk the same chain again
  // without range tests.
  if (!CheckChain(c, c.U32(Z9CODE_HDR_IOCONFIG), 4))
    return Invalid("the I/O configuration runs past the end of the image");
  // Board records (kind 6) carry at least the 16-byte record head.
  for (uint64_t r = c.U32(Z9CODE_HDR_IOCONFIG); c.U16(r) != 0; r += c.U16(r))
    if (c.U16(r + 2) == 6 && c.U16(r) < 16) return Invalid("a board record is shorter than its head");
  return 0;
}

}  // namespace

// --- Checks ----------------------------------------------------------------

uint32_t Z9Code_ImageExtent(const Z9CodeImage* code) {
  VmAddr a = VmMem_Addr(code);
  // The size the block was allocated with, not its rounded length: an image
  // loaded from a file ends where the file does, and the padding after it
  // must not pass for missing bytes of an image that declares more.
  return a ? VmMem_AskedSize(a) : 0;
}

namespace {
// Bounds failures are told apart from mismatches, so callers can separate a damaged image from one
// with another signature. The range tests come first because the comparisons read the text
// directly.
uint16_t SignatureIn(const Z9CodeImage* code, uint32_t size) {
  if (size < Z9CODE_HEADER_SIZE) return Invalid("the image is shorter than its header");
  Checker c(B(code), size);
  uint32_t sig = c.U32(Z9CODE_HDR_SIGNATURE);
  if (!c.In(sig, 19)) return Invalid("the signature lies outside the image");
  if ((c.U32(Z9CODE_HDR_VERSION) & 0x0F) != 1) return 2;
  // Six bytes take in the terminating NUL, so a longer text that merely begins with the signature
  // fails.
  if (std::memcmp(B(code) + sig, "Z9RTI", 6) != 0) return 3;
  // Only "1.0" is compared; a format text of "1.07" would pass too.
  if (std::memcmp(B(code) + sig + 16, "1.00", 3) != 0) return 4;
  return 0;
}
}  // namespace

uint16_t Z9Code_CheckSignature(const Z9CodeImage* code) {
  return SignatureIn(code, Z9Code_ImageExtent(code));
}

uint16_t Z9Code_Validate(const Z9CodeImage* code, uint32_t size) {
  // Mismatch answers 2 to 4 are dropped here and only a range failure counts. A caller that needs
  // the signature to match must also run Z9Code_CheckSignature.
  if (uint16_t s = SignatureIn(code, size); s == Z9_ERR_IMAGE_INVALID) return s;
  return ValidateSpan(code, size);
}

uint16_t Z9Code_CheckImage(const Z9CodeImage* code) {
  uint32_t extent = Z9Code_ImageExtent(code);
  uint16_t s = SignatureIn(code, extent);
  if (s == Z9_ERR_IMAGE_INVALID) return s;
  // The separate mismatch answers 2, 3 and 4 all become 1 for the callers of this check.
  if (s != 0) return 1;
  return ValidateSpan(code, extent);
}

// --- Header and application header ----------------------------------------

const uint8_t* Z9Code_Bytes(const Z9CodeImage* code) { return B(code); }
uint32_t Z9Code_HeaderWord(const Z9CodeImage* code, uint32_t byteOffset) { return R32(code, byteOffset); }
const uint8_t* Z9Code_At(const Z9CodeImage* code, uint32_t offset) { return B(code) + offset; }
uint32_t Z9Code_ImageSize(const Z9CodeImage* code) { return R32(code, App(code) + 0x1C); }
uint32_t Z9Code_Checksum(const Z9CodeImage* code) { return R32(code, Z9Code_ImageSize(code) - 4); }
uint32_t Z9Code_CodeIdentity(const Z9CodeImage* code) { return Hdr(code, Z9CODE_HDR_IDENTITY); }
const uint8_t* Z9Code_AppHeader(const Z9CodeImage* code) { return B(code) + App(code); }
const char* Z9Code_AppName(const Z9CodeImage* code) {
  return reinterpret_cast<const char*>(Z9Code_AppHeader(code));
}
uint32_t Z9Code_CycleTime(const Z9CodeImage* code) { return R32(code, App(code) + 0x18); }
uint16_t Z9Code_StartMode(const Z9CodeImage* code) { return R16(code, App(code) + 0x20); }
uint32_t Z9Code_AppId1(const Z9CodeImage* code) { return R32(code, App(code) + 0x24); }
uint32_t Z9Code_AppId2(const Z9CodeImage* code) { return R32(code, App(code) + 0x28); }

namespace {
// These are the fields a refresh may replace. State, options and code identity stay out, so a
// refresh keeps their present values.
void RefreshFields(const Z9CodeImage* code, Z9Status* s) {
  uint32_t app = App(code);
  s->cycleTime = Z9Code_CycleTime(code);
  s->appWord22 = R16(code, app + 0x22);
  s->appWord10 = R32(code, app + 0x10);
  s->checksum = Z9Code_Checksum(code);
  s->appWord14 = R32(code, app + 0x14);
}
}  // namespace

uint16_t Z9Code_InitStatus(const Z9CodeImage* code, Z9Status* s) {
  // The zeroing also supplies the name's final NUL, as the copy below never writes the last byte.
  std::memset(s, 0, sizeof *s);
  std::strncpy(s->appName, Z9Code_AppName(code), sizeof s->appName - 1);
  RefreshFields(code, s);
  s->codeIdentity = Z9Code_CodeIdentity(code);
  s->state = Z9ST_COLD_BITS;
  if (Z9Code_StartMode(code) == 0) s->state |= Z9ST_RUNNING;
  if (Z9Code_InstanceMemorySize(code) != 0) s->state |= Z9ST_INSTMEM;
  uint32_t opt = 0;
  // The sense is inverted: the status bit is set when the image lacks the option. An image below
  // level 10 cannot carry word 12 and so gets the bit as well.
  if (!Z9Code_HasOption12(code)) opt |= Z9OPT_NO_OPTION12;
  uint32_t w10 = Z9Code_InitDirWord(code, Z9CODE_INIT_OPTIONS);
  if (w10 & 1) opt |= Z9OPT_NO_IO_WHEN_HELD;
  if (w10 & 2) opt |= Z9OPT_INIT_BIT1;
  uint32_t level = Z9Code_ExtensionLevel(code);
  uint32_t w21 = Z9Code_ExtensionWord(code, 21);
  // Bit 1 needs a level above the one that makes the word readable. At level 19 a word of 3 sets
  // only Z9OPT_EXT21_BIT0; from level 20 it sets both.
  if (level >= 19 && (w21 & 1)) opt |= Z9OPT_EXT21_BIT0;
  if (level >= 20 && (w21 & 2)) opt |= Z9OPT_EXT21_BIT1;
  s->options = opt;
  return 0;
}

bool Z9Code_SameApplication(const Z9CodeImage* code, const Z9Status* s) {
  return std::strncmp(Z9Code_AppName(code), s->appName, sizeof s->appName) == 0;
}

uint16_t Z9Code_RefreshStatus(const Z9CodeImage* code, Z9Status* s) {
  // The names are compared before anything is written, so another application's image leaves the
  // record untouched.
  if (!Z9Code_SameApplication(code, s)) return 1;
  RefreshFields(code, s);
  return 0;
}

// --- Programs ----------------------------------------------------------------

uint32_t Z9Code_ProgramTotal(const Z9CodeImage* code) {
  // Widening before the addition makes a stored 0xFFFF give 65,536 instead of wrapping to 0.
  return uint32_t{R16(code, Hdr(code, Z9CODE_HDR_PROGHEADER))} + 1;
}

uint32_t Z9Code_ProgramCount(const Z9CodeImage* code) {
  // Word 19 can only raise the number; it reads as 0 below level 17, which leaves the header's
  // total in force.
  return std::max(Z9Code_ProgramTotal(code), Z9Code_ExtensionWord(code, 19));
}

uint16_t Z9Code_CallDepth(const Z9CodeImage* code) {
  uint16_t d = R16(code, Hdr(code, Z9CODE_HDR_PROGHEADER) + 2);
  return d ? d : 16;
}

const uint8_t* Z9Code_ProgramList(const Z9CodeImage* code) { return B(code) + Hdr(code, Z9CODE_HDR_PROGLIST); }

uint32_t Z9Code_ProgramEntries(const Z9CodeImage* code) {
  uint32_t n = 0;
  for (const uint8_t* e = Z9Code_ProgramList(code); z9::LoadLE32(e) != 0; e += Z9CODE_PROG_ENTRY_SIZE) ++n;
  return n;
}

uint32_t Z9Code_CountOwnStacks(const Z9CodeImage* code) {
  uint32_t n = 0;
  for (const uint8_t* e = Z9Code_ProgramList(code); z9::LoadLE32(e) != 0; e += Z9CODE_PROG_ENTRY_SIZE)
    if (z9::LoadLE16(e + 8) == 0) ++n;
  return n;
}

uint32_t Z9Code_CallStackSize(const Z9CodeImage* code) {
  // Each area (the working area and every kind-0 program's segment) holds
  // limit + 1 frames: at the depth limit the running program's frame sits at
  // entry [limit].
  uint64_t n =
      (uint64_t{Z9Code_CallDepth(code)} + 1) * (uint64_t{Z9Code_CountOwnStacks(code)} + 1);
  // A depth of 16 with two kind-0 programs gives 17 * 3 = 51 entries. An oversized product is held
  // at the u32 maximum, so it cannot wrap to a small size.
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// --- Variables ---------------------------------------------------------------

uint16_t Z9Code_TypeRow(const Z9CodeImage* code, int row, int word) {
  // A row is six u16 words, so row 5 word 1 lies at byte 5 * 12 + 2 = 62. Row and word are not
  // range-checked.
  return R16(code, Hdr(code, Z9CODE_HDR_TYPECOUNTS) + 12u * static_cast<uint32_t>(row) +
                       2u * static_cast<uint32_t>(word));
}

namespace {
// Index 0 ends the initial-value lists, so a table that is indexed directly needs one slot more
// than the stored number.
uint32_t RowCount(const Z9CodeImage* code, int row) { return uint32_t{Z9Code_TypeRow(code, row, 0)} + 1; }
}  // namespace

uint32_t Z9Code_Count8Bit(const Z9CodeImage* code) { return RowCount(code, Z9CODE_ROW_8BIT); }
uint32_t Z9Code_Count16Bit(const Z9CodeImage* code) { return RowCount(code, Z9CODE_ROW_16BIT); }
uint32_t Z9Code_Count32Bit(const Z9CodeImage* code) { return RowCount(code, Z9CODE_ROW_32BIT); }
uint32_t Z9Code_Count64Bit(const Z9CodeImage* code) { return RowCount(code, Z9CODE_ROW_64BIT); }
uint32_t Z9Code_CountTime(const Z9CodeImage* code) { return RowCount(code, Z9CODE_ROW_TIME); }
uint32_t Z9Code_CountTimers(const Z9CodeImage* code) {
  // The number of timers is word 5 of the TIME row, separate from the number of TIME variables in
  // word 0.
  return uint32_t{Z9Code_TypeRow(code, Z9CODE_ROW_TIME, 5)} + 1;
}
uint32_t Z9Code_CountSteps(const Z9CodeImage* code) { return RowCount(code, Z9CODE_ROW_STEPS); }
uint32_t Z9Code_CountTransitions(const Z9CodeImage* code) { return RowCount(code, Z9CODE_ROW_TRANSITIONS); }

uint32_t Z9Code_LockFlagCount(const Z9CodeImage* code) {
  uint32_t m = 0;
  // One count has to suit the indexes of all six variable types, so the largest row decides:
  // stored counts of 10, 40 and 5 give 41.
  for (int r = Z9CODE_ROW_8BIT; r <= Z9CODE_ROW_STRING; ++r) m = std::max(m, RowCount(code, r));
  return m;
}

uint32_t Z9Code_StringCount(const Z9CodeImage* code, uint32_t* bufferSize) {
  if (bufferSize) {
    uint64_t sum = 0;
    // Capacities 20 and 80 need 23 + 83 = 106 bytes. The u32 at byte 92 can raise this but not
    // lower it, and the list is not walked when no size is asked for.
    for (const uint8_t* p = Z9Code_InitValues(code, Z9CODE_INIT_CAPACITIES); *p; ++p) sum += *p + Z9STR_OVERHEAD;
    uint64_t min = R32(code, Hdr(code, Z9CODE_HDR_TYPECOUNTS) + 92);
    sum = std::max(sum, min);
    *bufferSize = sum > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(sum);
  }
  return RowCount(code, Z9CODE_ROW_STRING);
}

uint32_t Z9Code_InitDirWord(const Z9CodeImage* code, int word) {
  return R32(code, Hdr(code, Z9CODE_HDR_INITVALUES) + 4u * static_cast<uint32_t>(word));
}
// Meant for directory words that hold offsets. Z9CODE_INIT_OPTIONS is a value and has to be read
// with Z9Code_InitDirWord.
const uint8_t* Z9Code_InitValues(const Z9CodeImage* code, int word) {
  return B(code) + Z9Code_InitDirWord(code, word);
}
const uint8_t* Z9Code_InitSection(const Z9CodeImage* code) {
  return B(code) + Z9Code_InitDirWord(code, Z9CODE_INIT_SECTION);
}

// --- Blocks and functions ----------------------------------------------------

uint32_t Z9Code_InstanceCount(const Z9CodeImage* code) {
  return uint32_t{R16(code, Hdr(code, Z9CODE_HDR_INSTANCES))} + 1;
}
uint16_t Z9Code_InstanceKept(const Z9CodeImage* code) { return R16(code, Hdr(code, Z9CODE_HDR_INSTANCES) + 2); }
const uint8_t* Z9Code_InstanceList(const Z9CodeImage* code) {
  return B(code) + Hdr(code, Z9CODE_HDR_INSTANCES) + 16;
}
uint32_t Z9Code_FixedInstanceSize(const Z9CodeImage* code) {
  return R32(code, Hdr(code, Z9CODE_HDR_INSTANCES) + 12);
}
const uint8_t* Z9Code_ClassList(const Z9CodeImage* code, uint32_t* count) {
  uint32_t cl = Hdr(code, Z9CODE_HDR_CLASSES);
  if (count) *count = R16(code, cl + 2);
  return B(code) + cl + 4;
}
// The count answered is the number of entries present, while Z9Code_FunctionCount works from the
// capacity: capacity 10 with 3 entries gives 3 here and 11 there.
const uint8_t* Z9Code_FunctionList(const Z9CodeImage* code, uint32_t* count) {
  uint32_t fl = Hdr(code, Z9CODE_HDR_FUNCTIONS);
  if (count) *count = R16(code, fl + 2);
  return B(code) + fl + 4;
}
uint32_t Z9Code_FunctionCount(const Z9CodeImage* code) {
  return uint32_t{R16(code, Hdr(code, Z9CODE_HDR_FUNCTIONS))} + 1;
}

// --- Named program lists -----------------------------------------------------

const uint8_t* Z9Code_NamedLists(const Z9CodeImage* code) { return B(code) + Hdr(code, Z9CODE_HDR_NAMEDLISTS); }

uint32_t Z9Code_NamedListCount(const Z9CodeImage* code) {
  uint32_t n = 0;
  for (const uint8_t* r = Z9Code_NamedLists(code); z9::LoadLE16(r) != 0; r += z9::LoadLE16(r)) ++n;
  return n;
}

uint16_t Z9Code_CountEntries(const Z9CodeImage* code) {
  // Exactly Z9DB_NAMED_COUNT lists are still accepted; one more gives 36.
  return Z9Code_NamedListCount(code) > Z9DB_NAMED_COUNT ? 36 : 0;
}

// --- Sections ----------------------------------------------------------------

const uint8_t* Z9Code_IoConfig(const Z9CodeImage* code) { return B(code) + Hdr(code, Z9CODE_HDR_IOCONFIG); }

// The checks and the accessors both take their thresholds from here, which keeps the words that
// are validated the same as the words that are read.
uint32_t Z9Code_ExtensionThreshold(int word) {
  switch (word) {
    case 1: return 1;
    case 2: return 2;
    case 4: case 5: case 6: return 4;
    case 9: return 7;
    case 10: return 8;
    case 12: return 10;
    case 13: return 12;
    case 14: return 13;
    case 15: case 16: return 14;
    case 18: return 16;
    case 19: return 17;
    case 21: return 19;
    default: return 0;
  }
}

uint32_t Z9Code_ExtensionLevel(const Z9CodeImage* code) { return R32(code, Hdr(code, Z9CODE_HDR_EXTENSIONS)); }

uint32_t Z9Code_ExtensionWord(const Z9CodeImage* code, int word) {
  uint32_t t = Z9Code_ExtensionThreshold(word);
  // The level is tested before the read because a directory of a lower level may end before this
  // word. At level 8, word 12 answers 0 without touching its slot.
  if (t == 0 || Z9Code_ExtensionLevel(code) < t) return 0;
  return R32(code, Hdr(code, Z9CODE_HDR_EXTENSIONS) + 4u * static_cast<uint32_t>(word));
}

uint32_t Z9Code_Extension1(const Z9CodeImage* code) { return Z9Code_ExtensionWord(code, 1); }
const uint8_t* Z9Code_ModbusConfig(const Z9CodeImage* code) { return ExtSection(code, 2); }
const uint8_t* Z9Code_PublicVarList(const Z9CodeImage* code) { return ExtSection(code, 4); }

bool Z9Code_BindingLists(const Z9CodeImage* code, const uint8_t** partners, const uint8_t** variables) {
  const uint8_t* p = ExtSection(code, 5);
  const uint8_t* v = ExtSection(code, 6);
  // A list without its partner was not validated, so it is reported as absent too. Either output
  // pointer may be null.
  bool both = p && v;
  if (partners) *partners = both ? p : nullptr;
  if (variables) *variables = both ? v : nullptr;
  return both;
}

const uint8_t* Z9Code_InstanceMemory(const Z9CodeImage* code) { return ExtSection(code, 9); }
uint32_t Z9Code_InstanceMemorySize(const Z9CodeImage* code) {
  const uint8_t* s = Z9Code_InstanceMemory(code);
  // An absent section counts as size 0, which is how Z9Code_InitStatus decides whether to set
  // Z9ST_INSTMEM.
  return s ? z9::LoadLE32(s) : 0;
}
uint32_t Z9Code_InstanceMemoryKept(const Z9CodeImage* code) {
  const uint8_t* s = Z9Code_InstanceMemory(code);
  return s ? z9::LoadLE32(s + 4) : 0;
}
const uint8_t* Z9Code_CodeBlocks(const Z9CodeImage* code) { return ExtSection(code, 10); }
const uint8_t* Z9Code_DataTables(const Z9CodeImage* code) { return ExtSection(code, 13); }
const uint8_t* Z9Code_CsvSection(const Z9CodeImage* code) { return ExtSection(code, 14); }
bool Z9Code_HasOption12(const Z9CodeImage* code) { return (Z9Code_ExtensionWord(code, 12) & 1) != 0; }
int32_t Z9Code_HeapSize(const Z9CodeImage* code) {
  // The stored bits are taken as signed, so 0xFFFFFFFF gives -1; below level 16 the answer is 0.
  return static_cast<int32_t>(Z9Code_ExtensionWord(code, 18));
}

uint32_t Z9Code_TextTableCount(const Z9CodeImage* code) {
  const uint8_t* dir = ExtSection(code, 15);
  // Answers whether the directory lists a table, not how many: five tables still give 1.
  return dir && z9::LoadLE16(dir + 2) != 0 ? 1 : 0;
}
const uint8_t* Z9Code_TextTable(const Z9CodeImage* code, uint32_t k) { return DirTable(code, 15, k); }
const uint8_t* Z9Code_SignalTable(const Z9CodeImage* code, uint32_t k) { return DirTable(code, 16, k); }
