/*
 * Turns a binary code image into assembler text, adding patch lines for the bytes that the text
 * alone would not give back. ReadImage decodes the parts of the image into an AppModel, and leaves
 * many settings unset where the stored value equals the default it works out. Writer prints that
 * model as statements; it handles the programs first, because printing them records which
 * variables, steps and transitions need lines of their own. WriteImageText then assembles the text
 * again, comments out statements that are refused, and compares the rebuilt bytes with the given
 * image to find the patches. DisassembleImage runs the whole path from bytes to text.
 */
#include "tools/asm/disassembler.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <cctype>
#include <map>
#include <set>

#include "kernel/opcodes.h"
#include "tools/imagebuilder/imagebuilder.h"

namespace z9asm {

namespace {

// Bounds-checked little-endian reads; the first failure sticks.
struct Reader {
  // Held by reference, so the image must outlive the reader.
  const std::vector<uint8_t>& b;
  bool ok = true;
  std::string err;
  // Offset and length are 64-bit, so a sum of two 32-bit values taken from the image cannot wrap
  // round and pass the test. The error text is set on the first failure and kept, because later
  // failures are often just consequences of it.
  bool Has(uint64_t off, uint64_t len) {
    if (off + len <= b.size()) return true;
    if (ok) err = "offset " + std::to_string(off) + " (+" + std::to_string(len) + ") outside the image";
    ok = false;
    return false;
  }
  // A read outside the image yields 0 and marks the reader as failed. The zero also ends the loops
  // in ReadImage that run to a zero terminator, so a truncated table stops by itself.
  uint8_t U8(uint64_t off) { return Has(off, 1) ? b[off] : 0; }
  uint16_t U16(uint64_t off) { return Has(off, 2) ? static_cast<uint16_t>(b[off] | b[off + 1] << 8) : 0; }
  // The full width is checked before the halves are read, so an error names the four-byte read and
  // not one of its two-byte parts.
  uint32_t U32(uint64_t off) { return Has(off, 4) ? U16(off) | static_cast<uint32_t>(U16(off + 2)) << 16 : 0; }
  uint64_t U64(uint64_t off) { return Has(off, 8) ? U32(off) | static_cast<uint64_t>(U32(off + 4)) << 32 : 0; }
  // Stops at a NUL, after max characters or at the end of the image. Running into the end of the
  // image counts as a failure, although the characters read so far are still returned.
  std::string Text(uint64_t off, size_t max) {
    std::string s;
    for (size_t i = 0; i < max && Has(off + i, 1) && b[off + i] != 0; i++) s += static_cast<char>(b[off + i]);
    return s;
  }
  // Takes the half-open range from..to. A reversed range can arise when part offsets in the image
  // are out of order; it is tested first because to - from would otherwise wrap to a huge length.
  std::vector<uint8_t> Bytes(uint64_t from, uint64_t to) {
    if (to < from) {
      if (ok) err = "part at offset " + std::to_string(from) + " outside the image";
      ok = false;
      return {};
    }
    if (!Has(from, to - from)) return {};
    return std::vector<uint8_t>(b.begin() + static_cast<ptrdiff_t>(from), b.begin() + static_cast<ptrdiff_t>(to));
  }
};

// Directory words listed here hold the offset of a section elsewhere in the image; the remaining
// ones are plain values. ReadImage uses the split to decide between following a word and storing
// it in extWords.
bool IsSectionWord(int w) {
  return w == 2 || w == 4 || w == 5 || w == 6 || w == 9 || w == 10 || w == 13 || w == 14 || w == 15 || w == 16;
}

}  // namespace

// Resets m, then fills it as it goes, so after a false return m holds whatever had been decoded up
// to then and should not be used.
bool ReadImage(const std::vector<uint8_t>& image, AppModel& m, std::string& err) {
  Reader r{image, true, {}};
  m = AppModel{};
  // The fixed header fields end at byte 64 (0x3C plus 4) and the checksum takes four more. The
  // test also keeps the size - 4 below from going under zero.
  if (image.size() < 68) {
    err = "image shorter than its header";
    return false;
  }
  uint32_t app = r.U32(0x08), fn = r.U32(0x0C), cls = r.U32(0x10), lists = r.U32(0x14);
  uint32_t inst = r.U32(0x1C), rows = r.U32(0x20), init = r.U32(0x24), ext = r.U32(0x28);
  uint32_t io = r.U32(0x2C), ph = r.U32(0x30), pl = r.U32(0x38);
  // The image ends where its application header says (bytes after that are
  // not part of it); the checksum is its last word.
  uint32_t declared = image.size() >= app + 0x20ull ? r.U32(app + 0x1C) : 0;
  // The declared size is used only if it lies between 68 and the real size; otherwise the end of
  // the data counts. With 1000 bytes given and 900 declared, the checksum is at 896.
  uint32_t checksumAt = static_cast<uint32_t>((declared >= 68 && declared <= image.size() ? declared : image.size()) - 4);
  // Start offsets of the known parts, in order. Several parts store no length, so their end is
  // taken as the next start in this set; sections found later are added, which is why the raw
  // parts are cut out last.
  std::set<uint32_t> bounds = {app, fn, cls, lists, inst, rows, init, ext, io, ph, pl, checksumAt};

  uint32_t sig = r.U32(0x04);
  // The low four bits of the version word must be 1. The version text is compared by its first
  // three characters, so "1.0" with anything after it passes too. If a read failed on the way, the
  // reader's own message is reported, as it is more precise.
  if ((r.U32(0) & 0xF) != 1 || r.Text(sig, 16) != "Z9RTI" || r.Text(sig + 16, 16).compare(0, 3, "1.0") != 0) {
    err = r.ok ? "not a code image of format 1 (version word or signature)" : r.err;
    return false;
  }
  Header& h = m.header;
  h.name = r.Text(app, 16);
  h.word10 = r.U32(app + 0x10);
  h.word14 = r.U32(app + 0x14);
  h.cycleUs = r.U32(app + 0x18);
  h.startMode = r.U16(app + 0x20);
  h.word22 = r.U16(app + 0x22);
  h.appId1 = r.U32(app + 0x24);
  h.appId2 = r.U32(app + 0x28);
  h.codeId = r.U32(0x3C);

  // Type-count rows.
  for (int c = 0; c < 6; c++) {
    // Rows are 12 bytes and the first six follow the VarClass order. The timer count sits in the
    // last two bytes of the TIME row, and steps and transitions have rows 6 and 7.
    m.capMinus1[c] = r.U16(rows + 12 * c);
    m.highest[c] = r.U16(rows + 12 * c + 2);
    m.kept[c] = r.U16(rows + 12 * c + 4);
  }
  m.timers = r.U16(rows + 12 * 4 + 10);
  m.steps = r.U16(rows + 12 * 6);
  m.transitions = r.U16(rows + 12 * 7);
  // Offset 92 is the last four bytes of row 7 (12 * 7 + 8). Zero is treated as not set.
  if (uint32_t sb = r.U32(rows + 92)) m.stringBufferMin = sb;

  // Programs.
  uint32_t total = r.U16(ph) + 1u;
  h.callDepth = r.U16(ph + 2);
  // Program records are 12 bytes and end at a zero offset. A failed read also gives zero, so the
  // loop ends there with the reader marked as failed.
  for (uint32_t k = 0; r.ok && k < 65535; k++) {
    uint32_t e = pl + 12 * k;
    uint32_t off = r.U32(e);
    if (off == 0) break;
    uint32_t size = r.U32(e + 4);
    ProgramCode p;
    p.kind = r.U16(e + 8);
    p.name = "prog" + std::to_string(k + 1);
    // The whole code range is checked before the loop, so a bad size is rejected at once instead
    // of being met word by word.
    if (!r.Has(off, size)) break;
    // Code is made of 16-bit words; with an odd size the last byte is not taken.
    for (uint32_t i = 0; i + 1 < size; i += 2) p.words.push_back(r.U16(off + i));
    bounds.insert(off);
    m.programs.push_back(std::move(p));
  }
  // The default total is the number of programs, but at least 1, since the stored field is the
  // total minus one. With no programs and a stored 0 the total is 1 and nothing is recorded.
  if (total != std::max<uint32_t>(static_cast<uint32_t>(m.programs.size()), 1)) m.programTotal = total;

  // Custom functions, classes, instances.
  uint32_t fcap = r.U16(fn) + 1u, fcount = r.U16(fn + 2);
  // Entries are 20 bytes: four bytes that are not read here, then a name of up to 16 characters.
  for (uint32_t i = 0; r.ok && i < fcount; i++) m.functions.push_back(r.Text(fn + 4 + 20 * i + 4, 16));
  // The default capacity is one more than the count. With 3 functions a stored 3 means capacity 4
  // and is dropped, while a stored 9 is kept as 10.
  if (fcap != fcount + 1) m.functionCapacity = fcap;
  uint32_t ccount = r.U16(cls + 2);
  for (uint32_t i = 0; r.ok && i < ccount; i++) {
    uint32_t e = cls + 4 + 20 * i;
    m.classes.push_back({r.Text(e + 4, 16), r.U16(e), r.U16(e + 2)});
  }
  uint32_t icap = r.U16(inst) + 1u;
  uint16_t ikept = r.U16(inst + 2);
  m.fixedInstanceSize = r.U32(inst + 12);
  for (uint32_t i = 0; r.ok && i < 65535; i++) {
    uint32_t e = inst + 16 + 8 * i;
    InstanceEntry ie;
    ie.lookup = r.U16(e);
    ie.classNumber = r.U16(e + 2);
    // Class number 0 marks the end of the instance table, so the lookup word read before it does
    // not matter there.
    if (ie.classNumber == 0) break;
    ie.identity = r.U32(e + 4);
    // Names are not stored in the image, so they are made from the position. Writer forms the same
    // "fb" names when an instruction refers to an instance.
    ie.name = "fb" + std::to_string(i + 1);
    m.instances.push_back(ie);
  }
  if (icap != m.instances.size() + 1) m.instanceCapacity = icap;
  if (ikept != m.instances.size()) m.instanceKept = ikept;

  // Named program lists.
  uint32_t rec = lists;
  // Each record gives its own length, which leads to the next record, and the offset of its
  // program numbers from its own start. A zero length ends the lists and a zero number ends the
  // programs of one list.
  for (int n = 0; r.ok && n < 64; n++) {
    uint16_t len = r.U16(rec);
    if (len == 0) break;
    ListCode l;
    l.name = r.Text(rec + 4, 255);
    uint32_t at = rec + r.U16(rec + 2);
    for (uint32_t i = 0; r.ok && i < 65535; i++) {
      uint16_t p = r.U16(at + 2 * i);
      if (p == 0) break;
      l.programs.push_back(p);
    }
    m.lists.push_back(std::move(l));
    rec += len;
  }
  // The builder's default: one list "MAIN" of every program in order.
  if (m.lists.size() == 1 && m.lists[0].name == "MAIN") {
    // With three programs, the list 1 2 3 is dropped as the default, while 1 3 2 or 1 2 is kept
    // because order and membership both count.
    bool all = m.lists[0].programs.size() == m.programs.size();
    for (size_t i = 0; all && i < m.programs.size(); i++) all = m.lists[0].programs[i] == i + 1;
    if (all) m.lists.clear();
  }

  // Initial values.
  static const VarClass kClasses[] = {VarClass::B8, VarClass::B16, VarClass::B32, VarClass::B64, VarClass::Time};
  static const int kWidth[] = {1, 2, 4, 8, 4};
  for (int c = 0; c < 5; c++) {
    uint32_t at = r.U32(init + 4 * c);
    bounds.insert(at);
    // A record is a 16-bit index and the value. One- and two-byte values follow the index directly
    // and the record takes 4 bytes; wider values start at offset 4, giving records of 8 or 12
    // bytes. The value offset below follows the same split.
    int rsize = kWidth[c] >= 4 ? 4 + kWidth[c] : 4;
    for (uint32_t i = 0; r.ok && i < 65535; i++) {
      uint32_t e = at + rsize * i;
      uint16_t index = r.U16(e);
      // Variable indexes start at 1, so index 0 serves as the terminator.
      if (index == 0) break;
      uint32_t v = e + (kWidth[c] >= 4 ? 4 : 2);
      uint64_t bits = kWidth[c] == 1 ? r.U8(v) : kWidth[c] == 2 ? r.U16(v) : kWidth[c] == 4 ? r.U32(v) : r.U64(v);
      m.inits.push_back({kClasses[c], index, bits, {}});
    }
  }
  {
    uint32_t e = r.U32(init + 20);
    bounds.insert(e);
    for (int i = 0; r.ok && i < 65535; i++) {
      uint16_t index = r.U16(e);
      if (index == 0) break;
      uint8_t len = r.U8(e + 2);
      InitValue iv{VarClass::String, index, 0, {}};
      auto bytes = r.Bytes(e + 3, e + 3 + len);
      iv.text.assign(bytes.begin(), bytes.end());
      m.inits.push_back(iv);
      // A record is the index, a length byte and the text, followed by one or two further bytes
      // that keep the next record at an even distance. Lengths 3 and 4 both take 8 bytes.
      e += (len & 1) ? len + 5u : len + 4u;
    }
  }
  {
    uint32_t e = r.U32(init + 24);
    bounds.insert(e);
    // One capacity byte for each STRING index from 1 upwards, ended by a zero byte.
    for (int i = 0; r.ok && i < 65535 && r.U8(e + i) != 0; i++) m.stringCaps.push_back(r.U8(e + i));
  }
  uint32_t sec7 = r.U32(init + 28);
  bounds.insert(sec7);
  m.initOptions = r.U32(init + 40);

  // Extension directory.
  uint32_t level = r.U32(ext);
  std::array<uint32_t, 22> words{};
  std::set<uint32_t> extSections;
  uint32_t extEnd = io;
  // The directory ends where the next part begins: a section it names or the
  // I/O configuration.
  for (int k = 1; k < 22; k++) {
    // The directory has no stored length. Every section found is added to bounds at once, and this
    // can shorten the rest of the loop: with ext at 0x100 and word 2 naming 0x110, words 1 to 3
    // are read and word 4, which would start at 0x110, ends it.
    uint32_t at = ext + 4u * k;
    auto after = bounds.upper_bound(ext);
    if (at + 4 > extEnd || (after != bounds.end() && at + 4 > *after)) break;
    words[k] = r.U32(at);
    if (IsSectionWord(k) && words[k] != 0) bounds.insert(words[k]);
  }
  // The search is for a start strictly greater than off, so two directory words that name the same
  // offset get the same end. The checksum position is in the set and closes the last part before
  // it.
  auto next = [&](uint32_t off) {
    auto it = bounds.upper_bound(off);
    return it == bounds.end() ? checksumAt : *it;
  };
  uint32_t defaultLevel = 0;
  for (int k = 1; k < 22; k++) {
    if (words[k] == 0) continue;
    // The level to expect is the highest threshold among the words in use. A level is recorded
    // below only if the stored one differs.
    defaultLevel = std::max(defaultLevel, z9img::ExtensionThreshold(k));
    if (!IsSectionWord(k)) {
      m.extWords[k] = words[k];
    } else if (k == 9) {
      uint32_t at = words[k];
      // This section is decoded instead of being kept as raw bytes: size and kept size, then
      // records of a length byte, a 32-bit offset and that many bytes, up to a zero length.
      m.instanceMemory = {r.U32(at), r.U32(at + 4)};
      uint32_t e = at + 8;
      for (int i = 0; r.ok && i < 1000000; i++) {
        uint8_t len = r.U8(e);
        if (len == 0) break;
        m.instanceMemoryInit.push_back({r.U32(e + 1), r.Bytes(e + 5, e + 5 + len)});
        e += 5u + len;
      }
    } else {
      uint32_t end = next(words[k]);
      if ((k == 15 || k == 16) && words[k] + 4ull <= image.size()) {
        // The table directory whole, also where it runs into the next part.
        uint64_t dirEnd = std::min<uint64_t>(words[k] + 4ull + 4ull * r.U16(words[k] + 2), image.size());
        end = std::max(end, static_cast<uint32_t>(dirEnd));
      }
      auto bytes = r.Bytes(words[k], end);
      if ((k == 15 || k == 16) && bytes.size() >= 4) {
        // Table offsets are absolute in the image, relative to the section here.
        uint32_t count = bytes[2] | bytes[3] << 8;
        // The bound 8 + 4 * t makes sure the whole four-byte entry is present, since the section
        // may be shorter than its count says.
        for (uint32_t t = 0; t < count && 8 + 4 * t <= bytes.size(); t++) {
          uint32_t p = 4 + 4 * t;
          // An entry of 0x420 in a section at 0x400 becomes 0x20, so the raw bytes no longer
          // depend on where the section lies. The subtraction is unsigned and wraps, so it loses
          // no information.
          uint32_t v = (bytes[p] | bytes[p + 1] << 8 | bytes[p + 2] << 16 | static_cast<uint32_t>(bytes[p + 3]) << 24) -
                       words[k];
          for (int j = 0; j < 4; j++) bytes[p + j] = static_cast<uint8_t>(v >> (8 * j));
        }
      }
      m.raw[kRawExt + k] = bytes;
    }
  }
  if (level != defaultLevel) m.extLevel = level;
  // The four bytes just before the extension directory are left out of this part. With sec7 at
  // 0x200 and ext at 0x204 nothing remains, and with ext at 0x20C eight bytes are kept.
  if (sec7 + 4 < ext) m.raw[kRawInitSection] = r.Bytes(sec7, ext - 4);
  {
    // Four zero bytes are taken as an absent I/O configuration and not recorded.
    auto bytes = r.Bytes(io, next(io));
    if (bytes != std::vector<uint8_t>{0, 0, 0, 0}) m.raw[kRawIo] = bytes;
  }
  uint32_t sum = 0;
  // The checksum is the 32-bit sum of the bytes before it. It is kept in the model only when the
  // stored one differs.
  for (uint32_t i = 0; i < checksumAt; i++) sum += image[i];
  if (r.U32(checksumAt) != sum) m.checksum = r.U32(checksumAt);
  // Most reads above do not test for failure one by one; the sticky flag is tested here once for
  // all of them.
  if (!r.ok) {
    err = r.err;
    return false;
  }
  return true;
}

namespace {

// This table and the next are indexed by the VarClass value, so their order must follow that enum.
const char* kClassType[] = {"B8", "B16", "B32", "B64", "TIME", "STRING"};
const char* kPrefix[] = {"x", "w", "d", "l", "t", "s"};

// The prefix makes the name unique across classes: index 7 is d7 in B32 and w7 in B16.
// Declarations and operands both use this function, so they agree.
std::string VarName(VarClass c, uint16_t i) { return kPrefix[static_cast<int>(c)] + std::to_string(i); }

// Type of the variables an instruction's suffix names, by class.
struct TypeHint {
  VarClass cls;
  const char* type;
};

// Takes the part after the last underscore, once a trailing "_LK" is removed, so a mnemonic ending
// in "_DINT_LK" gives DINT. When nothing matches, out is left as it was.
bool SuffixType(std::string_view mnemonic, TypeHint& out) {
  static const TypeHint kSuffix[] = {
      {VarClass::B32, "DINT"},  {VarClass::B32, "REAL"},  {VarClass::B32, "UDINT"}, {VarClass::B16, "INT"},
      {VarClass::B16, "UINT"},  {VarClass::B8, "SINT"},   {VarClass::B8, "USINT"},  {VarClass::B64, "LINT"},
      {VarClass::B64, "LREAL"}, {VarClass::B8, "BOOL"},   {VarClass::Time, "TIME"}, {VarClass::String, "STRING"},
  };
  if (mnemonic.ends_with("_LK")) mnemonic.remove_suffix(3);
  size_t us = mnemonic.rfind('_');
  if (us == std::string_view::npos) return false;
  std::string_view suffix = mnemonic.substr(us + 1);
  for (const TypeHint& t : kSuffix) {
    if (suffix == t.type) {
      out = t;
      return true;
    }
  }
  return false;
}

// An empty result means that the operand is not a variable of a class known here; callers use it
// as that test.
std::optional<VarClass> ClassOf(Z9Class c) {
  switch (c) {
    case Z9Class::B8: return VarClass::B8;
    case Z9Class::B16: return VarClass::B16;
    case Z9Class::B32: return VarClass::B32;
    case Z9Class::B64: return VarClass::B64;
    case Z9Class::Time: return VarClass::Time;
    case Z9Class::Str: return VarClass::String;
    default: return std::nullopt;
  }
}

// Returns null for a code without a name, in which case the operand is printed as a number.
const char* TypeName(uint16_t code) {
  switch (code) {
    case 1: return "BOOL"; case 2: return "DINT"; case 3: return "REAL"; case 4: return "TIME";
    case 5: return "STRING"; case 10: return "SINT"; case 11: return "INT"; case 12: return "LINT";
    case 13: return "LREAL"; case 14: return "USINT"; case 15: return "UINT"; case 16: return "UDINT";
    case 17: return "ULINT"; default: return nullptr;
  }
}

// The buffer holds the longest result, "0x" with 16 digits and the terminator.
std::string Hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%" PRIX64, v);
  return buf;
}

// A float literal that reads back to the same bits, or "" when none does.
std::string FloatText(uint32_t bits) {
  float f = std::bit_cast<float>(bits);
  // Infinities, NaN and negative zero are refused here; Value and Operand then print their raw
  // bits.
  if (!std::isfinite(f) || (f == 0 && std::signbit(f))) return "";
  char buf[40];
  // Nine significant digits are enough to tell any two floats apart. The suffix added below keeps
  // a whole number a float literal, so 5 is written as 5.0.
  std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(f));
  std::string s = buf;
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  // The text is converted back and compared bit by bit, so a literal that would change the value
  // is not returned.
  if (std::bit_cast<uint32_t>(static_cast<float>(std::strtod(s.c_str(), nullptr))) != bits) return "";
  return s;
}

std::string DoubleText(uint64_t bits) {
  double d = std::bit_cast<double>(bits);
  if (!std::isfinite(d) || (d == 0 && std::signbit(d))) return "";
  char buf[40];
  // The same scheme as for floats, with the 17 digits a double needs.
  std::snprintf(buf, sizeof buf, "%.17g", d);
  std::string s = buf;
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  if (std::bit_cast<uint64_t>(std::strtod(s.c_str(), nullptr)) != bits) return "";
  return s;
}

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      char buf[8];
      // A byte outside printable ASCII becomes a fixed two-digit escape, so a newline is written
      // as \x0A and a statement stays on one line.
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A name as an identifier when it reads as one, else quoted.
std::string NameText(const std::string& s) {
  bool ident = !s.empty() && (std::isalpha(static_cast<unsigned char>(s[0])) || s[0] == '_' || s[0] == '@');
  for (unsigned char c : s) ident = ident && (std::isalnum(c) || c == '_' || c == '@' || c == '.' || c == '$');
  // These words are quoted even though they have the form of an identifier; the comparison ignores
  // case, so "True" is quoted too.
  static const char* kReserved[] = {"true", "false", "inf", "nan", "noreport"};
  for (const char* r : kReserved) {
    if (ident && strcasecmp(s.c_str(), r) == 0) ident = false;
  }
  if (ident && (s[0] == 't' || s[0] == 'T') && s.size() > 1 && s[1] == '#') ident = false;
  return ident ? s : Quote(s);
}

// Appends b[from, from + n) to s as hex digits, two a byte.
void HexBytes(std::string& s, const std::vector<uint8_t>& b, size_t from, size_t n) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // The range is cut at the end of b, so callers can ask for a full row and get a shorter last
  // one. The string is then grown once and filled through a pointer, which stays valid because
  // nothing resizes it in between.
  size_t end = std::min(b.size(), from + n);
  if (end <= from) return;
  size_t at = s.size();
  s.resize(at + 2 * (end - from));
  char* d = s.data() + at;
  for (size_t i = from; i < end; i++) {
    *d++ = kDigits[b[i] >> 4];
    *d++ = kDigits[b[i] & 15];
  }
}

// Byte offsets in a program, sorted.
using Offsets = std::vector<uint32_t>;
// This is a binary search, so the vector must be sorted.
bool Has(const Offsets& v, uint32_t at) { return std::binary_search(v.begin(), v.end(), at); }

// One decoded instruction.
struct Decoded {
  uint32_t at = 0;         // byte offset
  // Null marks a word that is not part of a recognised instruction; the operand fields are then
  // unused and opcode holds the word itself.
  const Z9OpInfo* info = nullptr;
  uint16_t opcode = 0;
  std::vector<uint16_t> words;  // operand words (after the opcode)
  int listCount = 0;
};

std::vector<Decoded> Decode(const std::vector<uint16_t>& code) {
  std::vector<Decoded> out;
  size_t i = 0;
  while (i < code.size()) {
    Decoded d;
    d.at = static_cast<uint32_t>(2 * i);
    d.opcode = code[i];
    const Z9OpInfo* info = Z9Op_Info(code[i]);
    if (info != nullptr) {
      int fixedWords = info->fixedWords();
      // The fixed words must all be present before the count among them can be read; only with the
      // count is the full length known.
      if (i + 1 + fixedWords <= code.size()) {
        int n = info->countAt ? code[i + info->wordOf(info->countAt)] : 0;
        size_t len = static_cast<size_t>(info->length(n));
        // An instruction whose list would run past the end is not accepted. Its first word is
        // output as a plain word and decoding resumes one word later, so every word of the code
        // ends up in the result.
        if (i + len <= code.size()) {
          d.info = info;
          d.listCount = n;
          d.words.assign(code.begin() + static_cast<ptrdiff_t>(i + 1), code.begin() + static_cast<ptrdiff_t>(i + len));
          out.push_back(std::move(d));
          i += len;
          continue;
        }
      }
    }
    out.push_back(std::move(d));  // a plain word
    i++;
  }
  return out;
}

class Writer {
 public:
  explicit Writer(const AppModel& m) : m_(m) {}

  // The types come before the programs, since they decide how immediate values are printed. The
  // program text is set aside and added after the declarations, which themselves depend on what
  // the programs named.
  std::string Run() {
    Decodes();
    InferTypes();
    // The programs first, to learn which variables they name.
    Programs();
    std::string programs = std::move(out_);
    out_.clear();
    Header();
    Variables();
    Tables();
    out_ += programs;
    Lists();
    Raw();
    return out_;
  }

 private:
  void Line(const std::string& s) {
    out_ += s;
    out_ += '\n';
  }

  void Decodes() {
    for (const ProgramCode& p : m_.programs) decoded_.push_back(Decode(p.words));
  }

  bool Declared(VarClass c, uint16_t idx) const { return idx >= 1 && idx <= m_.highest[static_cast<int>(c)]; }

  void Note(VarClass c, uint16_t idx, const char* type) {
    // Undeclared indexes are left out. The walk in Variables relies on this, because it expects
    // named indexes between 1 and the highest in use.
    if (!Declared(c, idx)) return;
    // emplace leaves an existing entry alone, so the first instruction that suggests a type
    // decides it.
    types_.emplace(std::make_pair(static_cast<int>(c), idx), type);
  }

  // Variable types from the instructions that use them.
  void InferTypes() {
    for (const auto& prog : decoded_) {
      for (const Decoded& d : prog) {
        if (!d.info) continue;
        TypeHint hint{};
        bool has = SuffixType(d.info->mnemonic, hint);
        // k counts operands and w counts words; they drift apart once an operand takes more than
        // one word.
        int w = 0;
        for (int k = 0; k < d.info->nfixed; k++) {
          Z9Opnd kind = d.info->fixed[k];
          if (k + 1 == d.info->countAt) { w++; continue; }
          uint16_t v = d.words[w];
          if (kind == Z9Opnd::VTyped && d.info->typeOf[k]) {
            // The type comes from a type code held in another operand. wordOf counts the opcode as
            // word 0, while d.words starts after it, hence the -1.
            uint16_t tc = d.words[d.info->wordOf(d.info->typeOf[k]) - 1];
            auto c = ClassOf(Z9Class_OfType(tc));
            if (c && TypeName(tc)) Note(*c, v, TypeName(tc));
          } else if (auto c = ClassOf(Z9Opnd_Class(kind))) {
            // The suffix applies to operands of its own class only. For an instruction with a DINT
            // suffix and a B8 operand, the hint does not fit and the operand becomes BOOL.
            if (has && *c == hint.cls) Note(*c, v, hint.type);
            else if (*c == VarClass::B8) Note(*c, v, "BOOL");
          }
          w += Z9Opnd_Words(kind);
        }
      }
    }
  }

  std::string TypeOf(VarClass c, uint16_t idx) const {
    auto it = types_.find({static_cast<int>(c), idx});
    return it == types_.end() ? "" : it->second;
  }

  void Header() {
    // Qualified because the member function of the same name hides the type.
    const z9asm::Header& h = m_.header;
    Line("; disassembled code image");
    // What the text cannot say (a name of 16 characters, identity word 0)
    // comes from the patches.
    Line("app " + Quote(h.name.substr(0, 15)));
    if (h.cycleUs) Line("cycletime " + std::to_string(h.cycleUs));
    if (h.startMode) Line("start stop");
    if (h.callDepth) Line("depth " + std::to_string(h.callDepth));
    Line("appid " + Hex(h.appId1 ? h.appId1 : 1) + " " + Hex(h.appId2));
    if (h.codeId) Line("codeid " + Hex(h.codeId));
    if (h.word10 || h.word14 || h.word22) {
      Line("headerwords " + Hex(h.word10) + " " + Hex(h.word14) + " " + Hex(h.word22));
    }
    if (m_.checksum) Line("checksum " + Hex(*m_.checksum));
  }

  uint8_t StringCap(uint16_t i) const { return i <= m_.stringCaps.size() ? m_.stringCaps[i - 1] : 1; }

  // STRINGs from index at, below end, of the capacity of at (capacities
  // past the listed ones are 1).
  uint32_t StringRun(uint32_t at, uint32_t end) const {
    // With listed capacities 80, 80, 1 and an end of 11, a run from 1 covers 2 STRINGs. A run from
    // 3 reaches the end of the list with capacity 1 and so takes all 8 remaining ones in one step.
    uint8_t cap = StringCap(static_cast<uint16_t>(at));
    uint32_t i = at + 1, listed = static_cast<uint32_t>(m_.stringCaps.size());
    while (i < end && i <= listed && m_.stringCaps[i - 1] == cap) i++;
    if (i < end && i > listed && cap == 1) i = end;
    return i - at;
  }

  // Variables one a line where a value, a type or an instruction names them;
  // the runs between as one array each (an image can declare 65535 a class
  // and name few).
  void Variables() {
    // Initial values by class and index (the first of a repeated one), and
    // the indexes named, sorted.
    using Key = std::pair<int, uint16_t>;
    std::vector<std::pair<Key, const InitValue*>> init;
    init.reserve(m_.inits.size());
    std::array<std::vector<uint16_t>, 6> named;
    for (const InitValue& iv : m_.inits) {
      init.push_back({{static_cast<int>(iv.cls), iv.index}, &iv});
      // An initial value for an undeclared index gets no variable line.
      if (Declared(iv.cls, iv.index)) named[static_cast<int>(iv.cls)].push_back(iv.index);
    }
    // The sort is stable, so of two values for the same variable the earlier one stays first, and
    // the lower_bound search below finds that one.
    std::stable_sort(init.begin(), init.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [key, type] : types_) named[key.first].push_back(key.second);
    for (const auto& key : referenced_) named[key.first].push_back(key.second);
    for (auto& n : named) {
      std::sort(n.begin(), n.end());
      n.erase(std::unique(n.begin(), n.end()), n.end());
    }
    for (int c = 0; c < 6; c++) {
      auto cls = static_cast<VarClass>(c);
      // A class with nothing in use and its default capacity prints nothing. TIME, class 4, has a
      // default one higher than the others, as in the capacity test further down.
      if (m_.highest[c] == 0 && m_.capMinus1[c] == (c == 4 ? 1 : 0)) continue;
      Line("");
      auto next = named[c].begin();
      // The counter is 32-bit because the highest index can be 65535, where a 16-bit counter would
      // wrap to 0 and the loop would not end. The iterator next moves along with it through the
      // sorted names.
      for (uint32_t i = 1; i <= m_.highest[c];) {
        auto at = static_cast<uint16_t>(i);
        if (next == named[c].end() || *next != at) {
          // A run up to the next named one (of one capacity for STRING).
          uint32_t end = next == named[c].end() ? m_.highest[c] + 1u : *next;
          // With highest index 10 and only 4 named, the output is an array of 3 at 1, the variable
          // at 4 and an array of 6 at 5.
          uint32_t n = cls != VarClass::String && end > at ? end - at : 1;
          if (cls == VarClass::String) n = StringRun(at, end);
          std::string type = cls == VarClass::String ? "STRING(" + std::to_string(StringCap(at)) + ")" : kClassType[c];
          Line("var " + VarName(cls, at) + " : " + type + (n > 1 ? "[" + std::to_string(n) + "]" : "") + " @" +
               std::to_string(at));
          i += n;
          continue;
        }
        ++next;
        i++;
        auto it = std::lower_bound(init.begin(), init.end(), Key{c, at},
                                   [](const auto& e, const Key& k) { return e.first < k; });
        const InitValue* iv = it == init.end() || it->first != Key{c, at} ? nullptr : it->second;
        std::string type = TypeOf(cls, at), value;
        if (cls == VarClass::String) {
          type = "STRING(" + std::to_string(StringCap(at)) + ")";
          if (iv) {
            // A text longer than its capacity gets the capacity it needs here.
            type = "STRING(" + std::to_string(std::max<size_t>(StringCap(at), iv->text.size())) + ")";
            value = Quote(iv->text);
          }
        } else if (iv) {
          // Value may clear the type when the number does not fit it; the class name is then
          // filled in below.
          value = Value(cls, type, iv->bits);
        }
        if (type.empty()) type = kClassType[c];
        Line("var " + VarName(cls, at) + " : " + type + " @" + std::to_string(at) + (value.empty() ? "" : " = " + value));
      }
      // A capacity below what the variables need is the patches' to give.
      int defaultCap = m_.highest[c] + (c == 4 ? 2 : 1);
      // For TIME with nothing in use, a capacity of 1 can still be stated although the default is
      // 2. Otherwise a line is written only for a larger capacity: B32 with highest index 10
      // defaults to 11, so a stored 15 gives "capacity B32 16".
      int least = c == 4 && m_.highest[c] == 0 ? 1 : defaultCap;
      if (m_.capMinus1[c] + 1 != defaultCap && m_.capMinus1[c] + 1 >= least) {
        Line(std::string("capacity ") + kClassType[c] + " " + std::to_string(m_.capMinus1[c] + 1));
      }
      if (m_.kept[c] != m_.highest[c]) Line(std::string("kept ") + kClassType[c] + " " + std::to_string(m_.kept[c]));
    }
    // STRING capacities past the highest index in use.
    if (m_.stringCaps.size() > m_.highest[5]) {
      std::string caps = "stringcaps";
      for (size_t i = m_.highest[5]; i < m_.stringCaps.size(); i++) caps += " " + std::to_string(m_.stringCaps[i]);
      Line(caps);
    }
  }

  // Initial value text for a declared type; changes the type to the class
  // name when the value doesn't fit it.
  std::string Value(VarClass cls, std::string& type, uint64_t bits) {
    if (type == "REAL") {
      std::string s = FloatText(static_cast<uint32_t>(bits));
      if (!s.empty()) return s;
      return "#" + Hex(bits);
    }
    if (type == "LREAL") {
      std::string s = DoubleText(bits);
      if (!s.empty()) return s;
      return "#" + Hex(bits);
    }
    // A byte of 5 cannot be written as a BOOL, so the variable falls back to its class and the
    // value is printed as 5.
    if (type == "BOOL" && bits > 1) type = "";
    switch (cls) {
      case VarClass::B8:
        // The declared type decides the sign: a byte of 0xFF is -1 as SINT and 255 otherwise.
        return std::to_string(type == "SINT" ? static_cast<int8_t>(bits) : static_cast<int>(bits));
      case VarClass::B16:
        return std::to_string(type == "INT" ? static_cast<int16_t>(bits) : static_cast<int>(bits));
      case VarClass::B32:
        if (type == "DINT") return std::to_string(static_cast<int32_t>(bits));
        return std::to_string(static_cast<uint32_t>(bits));
      case VarClass::Time: return std::to_string(static_cast<uint32_t>(bits));
      case VarClass::B64:
        if (type == "LINT" || type.empty()) return std::to_string(static_cast<int64_t>(bits));
        return "#" + Hex(bits);
      default: return "";
    }
  }

  void Tables() {
    if (m_.steps || m_.transitions || m_.timers) Line("");
    // Steps and transitions are named up to the highest an instruction names,
    // the rest counted.
    for (int i = 1; i <= namedSteps_; i++) Line("step step" + std::to_string(i));
    if (m_.steps > namedSteps_) Line("steps " + std::to_string(m_.steps));
    for (int i = 1; i <= namedTransitions_; i++) Line("transition trans" + std::to_string(i));
    if (m_.transitions > namedTransitions_) Line("transitions " + std::to_string(m_.transitions));
    if (m_.timers) Line("timers " + std::to_string(m_.timers));
    if (!m_.functions.empty() || !m_.classes.empty() || !m_.instances.empty()) Line("");
    for (const std::string& f : m_.functions) Line("function " + NameText(f.substr(0, 15)));
    if (m_.functionCapacity) Line("functioncapacity " + std::to_string(*m_.functionCapacity));
    // Instances name their class when the name leads back to the same number.
    std::map<uint16_t, std::string> classByNumber;
    // Keys are in lower case and the first class with a name keeps it. With "Pump" as 3 and "PUMP"
    // as 5, an instance of class 5 is written with its number, because the name would lead to 3.
    std::map<std::string, uint16_t> numberByName;
    for (const ClassEntry& c : m_.classes) {
      std::string name = c.name.substr(0, 15), number = c.number ? " " + std::to_string(c.number) : "";
      Line("class " + NameText(name) + number + (c.report ? "" : " noreport"));
      classByNumber.emplace(c.number, name);
      std::string key = name;
      for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      numberByName.emplace(key, c.number);
    }
    for (size_t i = 0; i < m_.instances.size(); i++) {
      const InstanceEntry& e = m_.instances[i];
      std::string cls = e.lookup ? "#" + std::to_string(e.classNumber) : std::to_string(e.classNumber);
      auto it = classByNumber.find(e.classNumber);
      if (!e.lookup && it != classByNumber.end()) {
        std::string key = it->second;
        for (char& ch : key) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (numberByName[key] == e.classNumber) cls = NameText(it->second);
      }
      Line("instance fb" + std::to_string(i + 1) + " " + cls + " " + std::to_string(e.identity));
    }
    if (m_.instanceCapacity) Line("instancecapacity " + std::to_string(*m_.instanceCapacity));
    if (m_.instanceKept) Line("instancekept " + std::to_string(*m_.instanceKept));
    if (m_.fixedInstanceSize) Line("instancedata " + std::to_string(m_.fixedInstanceSize));
  }

  std::string VarOperand(VarClass c, uint16_t v) {
    // The "#" form gives the bare index, so the text does not refer to a variable that has no
    // declaration.
    if (!Declared(c, v)) return "#" + std::to_string(v);
    // Remembered so that Variables gives this one a line of its own; inside an array run it would
    // have no such name.
    referenced_.emplace(static_cast<int>(c), v);
    return VarName(c, v);
  }

  std::string Operand(Z9Opnd kind, const uint16_t* w, Z9Class typed, const Offsets& labels,
                      uint32_t nextWord, uint16_t dstType) {
    auto label = [&](uint32_t target) {
      return Has(labels, target) ? "L" + std::to_string(target) : std::string();
    };
    switch (kind) {
      case Z9Opnd::V8: case Z9Opnd::V16: case Z9Opnd::V32: case Z9Opnd::V64:
      case Z9Opnd::VTime: case Z9Opnd::VStr:
        return VarOperand(*ClassOf(Z9Opnd_Class(kind)), w[0]);
      case Z9Opnd::VTyped:
        if (auto c = ClassOf(typed)) return VarOperand(*c, w[0]);
        return "#" + std::to_string(w[0]);
      case Z9Opnd::TypeCode:
        return TypeName(w[0]) ? TypeName(w[0]) : std::to_string(w[0]);
      case Z9Opnd::Program:
        return w[0] >= 1 && w[0] <= m_.programs.size() ? "prog" + std::to_string(w[0]) : std::to_string(w[0]);
      case Z9Opnd::Step:
        if (w[0] < 1 || w[0] > m_.steps) return std::to_string(w[0]);
        // Printing a step or transition by name also raises the count of those that Tables must
        // declare.
        namedSteps_ = std::max(namedSteps_, w[0]);
        return "step" + std::to_string(w[0]);
      case Z9Opnd::Transition:
        if (w[0] < 1 || w[0] > m_.transitions) return std::to_string(w[0]);
        namedTransitions_ = std::max(namedTransitions_, w[0]);
        return "trans" + std::to_string(w[0]);
      case Z9Opnd::Instance:
        return w[0] >= 1 && w[0] <= m_.instances.size() ? "fb" + std::to_string(w[0]) : std::to_string(w[0]);
      case Z9Opnd::Function:
        return FunctionOperand(w[0]);
      case Z9Opnd::Rel: {
        // The displacement is signed and counts from the byte after the operand word. With
        // nextWord 10 and 0xFFFA, which is -6, the target is 4 and prints as L4. A target that is
        // not an instruction start has no label, so the displacement itself is printed.
        uint32_t target = nextWord + static_cast<uint32_t>(static_cast<int16_t>(w[0]));
        std::string l = label(target);
        return l.empty() ? std::to_string(static_cast<int16_t>(w[0])) : l;
      }
      case Z9Opnd::Abs: {
        std::string l = label(w[0]);
        return l.empty() ? std::to_string(w[0]) : l;
      }
      case Z9Opnd::Imm32: {
        // Immediates hold their high word first, unlike the low-word-first values in the rest of
        // the image.
        uint32_t v = static_cast<uint32_t>(w[0]) << 16 | w[1];
        // The type of the instruction's first variable operand decides the form: code 3 is REAL,
        // code 2 is a signed DINT, and anything else is printed unsigned.
        if (dstType == 3) {
          std::string s = FloatText(v);
          return s.empty() ? "#" + Hex(v) : s;
        }
        return dstType == 2 ? std::to_string(static_cast<int32_t>(v)) : std::to_string(v);
      }
      case Z9Opnd::Imm64: {
        uint64_t v = 0;
        for (int i = 0; i < 4; i++) v = v << 16 | w[i];
        if (dstType == 13) {
          std::string s = DoubleText(v);
          return s.empty() ? "#" + Hex(v) : s;
        }
        return std::to_string(static_cast<int64_t>(v));
      }
      default:
        return std::to_string(w[0]);
    }
  }

  // A custom function by name when the name is a plain identifier that leads
  // back to this entry (names may repeat), else by number.
  std::string FunctionOperand(uint16_t f) {
    if (f < 1 || f > m_.functions.size()) return std::to_string(f);
    const std::string& name = m_.functions[f - 1];
    // Tables cuts a declared name at 15 characters, so a longer one would not match its own
    // declaration.
    if (name.size() > 15 || NameText(name) != name) return std::to_string(f);
    // Earlier entries win and case does not count: with "Calc" and "calc", the second is called by
    // its number 2.
    for (size_t i = 0; i + 1 < f; i++) {
      if (strcasecmp(m_.functions[i].c_str(), name.c_str()) == 0) return std::to_string(f);
    }
    return name;
  }

  // Gives 0 when no type was inferred or the lookup does not know it; immediates then use the
  // plain integer form.
  uint16_t DeclaredTypeCode(VarClass c, uint16_t idx) {
    std::string t = TypeOf(c, idx);
    VarClass vc;
    uint8_t code;
    if (!t.empty() && LookupType(t, vc, code)) return code;
    return 0;
  }

  void Programs() {
    for (size_t p = 0; p < m_.programs.size(); p++) {
      const ProgramCode& pc = m_.programs[p];
      const auto& code = decoded_[p];
      // Decoded in order: the offsets come sorted.
      Offsets starts;
      starts.reserve(code.size() + 1);
      for (const Decoded& d : code) starts.push_back(d.at);
      // The end of the code counts as a start too, so a jump just past the last instruction also
      // gets a label.
      starts.push_back(static_cast<uint32_t>(2 * pc.words.size()));
      // Jump targets that fall on an instruction get a label.
      Offsets labels;
      for (const Decoded& d : code) {
        if (!d.info) continue;
        ForOperands(d, [&](Z9Opnd kind, const uint16_t* w, uint32_t wordAt) {
          uint32_t t = kind == Z9Opnd::Abs ? w[0]
                       : kind == Z9Opnd::Rel ? wordAt + 2 + static_cast<uint32_t>(static_cast<int16_t>(w[0]))
                                             : UINT32_MAX;
          // A jump into the middle of an instruction gets no label and keeps its number.
          // UINT32_MAX, used for operands that are not jumps, matches no offset.
          if (Has(starts, t)) labels.push_back(t);
        });
      }
      std::sort(labels.begin(), labels.end());
      labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
      Line("");
      Line("program prog" + std::to_string(p + 1) + (pc.kind ? " kind " + std::to_string(pc.kind) : ""));
      for (const Decoded& d : code) {
        if (Has(labels, d.at)) Line("L" + std::to_string(d.at) + ":");
        if (!d.info) {
          Line("    word " + std::to_string(d.opcode));
          continue;
        }
        Line("    " + Instruction(d, labels));
      }
      if (Has(labels, static_cast<uint32_t>(2 * pc.words.size()))) Line("L" + std::to_string(2 * pc.words.size()) + ":");
      Line("END_PROGRAM");
    }
  }

  // Calls f(kind, words, byte offset of the operand's first word) for every
  // operand word group of d, list entries and tail included.
  template <typename F>
  void ForOperands(const Decoded& d, F f) {
    // The instruction must have been recognised, so callers test d.info first.
    const Z9OpInfo& info = *d.info;
    uint32_t at = d.at + 2;
    size_t w = 0;
    for (int k = 0; k < info.nfixed; k++) {
      f(info.fixed[k], &d.words[w], at + 2 * static_cast<uint32_t>(w));
      w += Z9Opnd_Words(info.fixed[k]);
    }
    for (int i = 0; i < d.listCount; i++, w++) f(info.listKind, &d.words[w], at + 2 * static_cast<uint32_t>(w));
    if (info.tailKind != Z9Opnd::None) f(info.tailKind, &d.words[w], at + 2 * static_cast<uint32_t>(w));
  }

  std::string Instruction(const Decoded& d, const Offsets& labels) {
    const Z9OpInfo& info = *d.info;
    std::vector<std::string> ops;
    uint16_t dstType = 0;
    for (int k = 0; k < info.nfixed; k++) {
      // Looks for the first fixed operand that is a variable; its inferred type tells how
      // immediates in the same instruction are written.
      if (auto c = ClassOf(Z9Opnd_Class(info.fixed[k]))) {
        dstType = DeclaredTypeCode(*c, d.words[info.wordOf(k + 1) - 1]);
        break;
      }
    }
    size_t w = 0;
    std::string list;
    for (int k = 0; k < info.nfixed; k++) {
      Z9Opnd kind = info.fixed[k];
      if (k + 1 == info.countAt) {
        // The count itself is not printed; the list takes its place among the operands, and its
        // length gives the number.
        ops.push_back("");  // the list, filled below
        w++;
        continue;
      }
      Z9Class typed = Z9Class::None;
      if (kind == Z9Opnd::VTyped && info.typeOf[k]) typed = Z9Class_OfType(d.words[info.wordOf(info.typeOf[k]) - 1]);
      uint32_t next = d.at + 2 + 2 * static_cast<uint32_t>(w + 1);
      ops.push_back(Operand(kind, &d.words[w], typed, labels, next, dstType));
      w += Z9Opnd_Words(kind);
    }
    if (info.countAt) {
      std::string text;
      // A character list is written as a quoted string as long as every word fits in a byte. One
      // larger word switches the whole list to the bracket form.
      bool printable = info.listKind == Z9Opnd::Char;
      for (int i = 0; i < d.listCount; i++) {
        uint16_t c = d.words[w + i];
        if (c > 0xFF) printable = false;
        text += static_cast<char>(c);
      }
      if (printable) {
        list = Quote(text);
      } else {
        list = "[";
        for (int i = 0; i < d.listCount; i++) {
          uint32_t next = d.at + 2 + 2 * static_cast<uint32_t>(w + i + 1);
          if (i) list += ", ";
          list += ListItem(info.listKind, d.words[w + i], labels, next);
        }
        list += "]";
      }
      ops[info.countAt - 1] = list;
      w += d.listCount;
    }
    if (info.tailKind != Z9Opnd::None) {
      ops.push_back(Operand(info.tailKind, &d.words[w], Z9Class::None, labels, 0, 0));
    }
    std::string s = info.mnemonic;
    for (size_t i = 0; i < ops.size(); i++) s += (i ? ", " : " ") + ops[i];
    return s;
  }

  std::string ListItem(Z9Opnd kind, uint16_t w, const Offsets& labels, uint32_t next) {
    if (kind == Z9Opnd::VAny) return "#" + std::to_string(w);  // the handler knows the class
    return Operand(kind, &w, Z9Class::None, labels, next, 0);
  }

  void Lists() {
    if (m_.lists.empty()) return;
    Line("");
    for (const ListCode& l : m_.lists) {
      std::string s = "list " + NameText(l.name);
      for (uint16_t p : l.programs) {
        s += " " + (p >= 1 && p <= m_.programs.size() ? "prog" + std::to_string(p) : std::to_string(p));
      }
      Line(s);
    }
    if (m_.programTotal) Line("programtotal " + std::to_string(*m_.programTotal));
  }

  void RawData(const std::string& target, const std::vector<uint8_t>& bytes) {
    // Rows hold 32 bytes, so 70 bytes give rows of 32, 32 and 6.
    for (size_t i = 0; i < bytes.size(); i += 32) {
      out_ += "data ";
      out_ += target;
      out_ += " \"";
      HexBytes(out_, bytes, i, 32);
      out_ += "\"\n";
    }
  }

  void Raw() {
    // This test only decides whether the section has anything to print, so that an otherwise empty
    // one adds no blank line.
    bool any = m_.stringBufferMin || m_.initOptions || m_.extLevel || m_.instanceMemory;
    for (const auto& r : m_.raw) any = any || r.has_value();
    for (const auto& w : m_.extWords) any = any || w.has_value();
    if (!any) return;
    Line("");
    if (m_.stringBufferMin) Line("stringbuffer " + std::to_string(*m_.stringBufferMin));
    if (m_.initOptions) Line("initoptions " + Hex(m_.initOptions));
    if (m_.extLevel) Line("extlevel " + std::to_string(*m_.extLevel));
    for (int k = 1; k < 22; k++) {
      if (!m_.extWords[k]) continue;
      // Printed as signed, so a word with the top bit set appears as a negative number.
      if (k == 18) Line("heap " + std::to_string(static_cast<int32_t>(*m_.extWords[k])));
      else if (k == 19) Line("programreserve " + std::to_string(*m_.extWords[k]));
      else Line("extword " + std::to_string(k) + " " + Hex(*m_.extWords[k]));
    }
    if (m_.instanceMemory) {
      Line("instancememory " + std::to_string(m_.instanceMemory->first) + " " + std::to_string(m_.instanceMemory->second));
      for (const InstanceMemoryInit& r : m_.instanceMemoryInit) {
        out_ += "iminit " + std::to_string(r.offset) + " \"";
        HexBytes(out_, r.bytes, 0, r.bytes.size());
        out_ += "\"\n";
      }
    }
    if (m_.raw[kRawIo]) RawData("io", *m_.raw[kRawIo]);
    if (m_.raw[kRawInitSection]) RawData("init", *m_.raw[kRawInitSection]);
    for (int k = 1; k < 22; k++) {
      // For words 15 and 16 the entry count is at bytes 2 and 3. A count of 3 needs 16 bytes, and
      // a shorter part is skipped.
      const auto& raw = m_.raw[kRawExt + k];
      // A table directory the image cannot hold whole is the patches' to give.
      if (raw && !((k == 15 || k == 16) && (raw->size() < 4 || raw->size() < 4u + 4u * ((*raw)[2] | (*raw)[3] << 8))))
        RawData("ext" + std::to_string(k), *raw);
    }
  }

  const AppModel& m_;
  std::string out_;
  // One entry for each program, in the order of m_.programs; InferTypes and Programs both use it,
  // so the code is decoded once.
  std::vector<std::vector<Decoded>> decoded_;
  std::map<std::pair<int, uint16_t>, std::string> types_;
  std::set<std::pair<int, uint16_t>> referenced_;  // variables the programs name
  uint16_t namedSteps_ = 0, namedTransitions_ = 0;  // highest the programs name
};

}  // namespace

std::string WriteText(const AppModel& m) { return Writer(m).Run(); }

namespace {

constexpr size_t kPatchBytes = 32;  // bytes a patch line at most
constexpr size_t kPatchJoin = 8;    // equal bytes a patch takes in rather than ending

// Patch lines that turn built into image.
std::string PatchText(const std::vector<uint8_t>& built, const std::vector<uint8_t>& image) {
  std::string out;
  auto line = [&](size_t from, size_t to) {
    out += "patch ";
    out += Hex(from);
    out += " \"";
    HexBytes(out, image, from, to - from);
    out += "\"\n";
  };
  // Patches can change or extend an image but not shorten it, so a shorter target needs this line.
  if (image.size() < built.size()) out = "imagesize " + std::to_string(image.size()) + "\n";
  size_t common = std::min(built.size(), image.size());
  size_t i = 0;
  while (i < common) {
    if (built[i] == image[i]) {
      i++;
      continue;
    }
    // A run of differing bytes, joined over short equal stretches.
    size_t end = i + 1, last = i + 1;
    while (end < common && end - i < kPatchBytes && end - last < kPatchJoin) {
      if (built[end] != image[end]) last = end + 1;
      end++;
    }
    line(i, last);
    i = last;
  }
  // Bytes past the built image follow in ascending order, so each patch starts where the image has
  // grown to by then.
  for (size_t at = common; at < image.size(); at += kPatchBytes) line(at, std::min(image.size(), at + kPatchBytes));
  return out.empty() ? out : "\n; bytes the statements do not give\n" + out;
}

// The statement lines diags name, turned into comments.
std::string CommentOut(const std::string& text, const std::vector<Diag>& diags) {
  std::set<int> bad;
  for (const Diag& d : diags) bad.insert(d.line);
  std::string out;
  int n = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    // Counting starts at 1 to match the line numbers in the diagnostics. Lines are kept and not
    // removed, so the numbering stays the same from round to round.
    if (bad.count(++n)) out += "; not assembled: ";
    out.append(text, pos, eol - pos);
    out += '\n';
    pos = eol + 1;
  }
  return out;
}

}  // namespace

std::string WriteImageText(const AppModel& m, const std::vector<uint8_t>& image, bool* whole,
                           std::vector<uint8_t>* built) {
  std::string text = WriteText(m);
  // Statements the assembler refuses, and those that named them, become
  // comments; after a few rounds the image is given by its bytes alone (the
  // patches then go over what that text builds, which is assembled too).
  constexpr int kRounds = 4;
  std::vector<uint8_t> image0;
  // Turning a declaration into a comment can make the lines that use it fail in the next round,
  // hence the repetition. Rounds 0 to 3 comment lines out; if errors remain in round 4, the text
  // is replaced by a single comment line.
  for (int round = 0;; round++) {
    std::vector<Diag> diags;
    AppModel back = Assemble(text, diags);
    if (diags.empty()) {
      image0 = BuildImage(back);
      break;
    }
    text = round < kRounds ? CommentOut(text, diags) : "; disassembled code image: given by its bytes\n";
  }
  std::string patches = PatchText(image0, image);
  // True only when the statements alone reproduce the image: no patch was needed and no line was
  // commented out.
  if (whole) *whole = patches.empty() && text.find("\n; not assembled: ") == std::string::npos;
  // Moved out last, since the patches above still needed the bytes; built is the image before any
  // patch.
  if (built) *built = std::move(image0);
  text += patches;
  return text;
}

size_t TextLinesBound(const AppModel& m, size_t imageBytes) {
  // Steps and transitions: named up to the highest an instruction word names.
  uint16_t mostWord = 0;
  for (const ProgramCode& p : m.programs)
    for (uint16_t w : p.words) mostWord = std::max(mostWord, w);
  // A step can be named only through an instruction word, so with 60000 steps and no word above
  // 200 at most 200 step lines are counted.
  size_t n = 64 + std::min(m.steps, mostWord) + std::min(m.transitions, mostWord) + m.functions.size() +
             m.classes.size() + m.instances.size() + m.lists.size() + m.inits.size() + m.instanceMemoryInit.size();
  // Variable lines: each one named (by a value or an instruction word), and
  // the runs between them, STRING runs cut where the capacity changes.
  size_t words = 0;
  for (const ProgramCode& p : m.programs) words += p.words.size();
  // Each named variable can add its own line and the run before it, with one closing run for each
  // of the 6 classes.
  n += 2 * (m.inits.size() + words) + 6 + m.stringCaps.size();
  for (const ProgramCode& p : m.programs) n += 2 + p.words.size();
  for (const ListCode& l : m.lists) n += l.programs.size();
  for (const InstanceMemoryInit& i : m.instanceMemoryInit) n += i.bytes.size() / 16;
  for (const auto& r : m.raw)
    if (r) n += 1 + r->size() / 16;
  // Patch lines: at most one per differing byte run, and the image's tail.
  return n + 2 + imageBytes / kPatchJoin;
}

bool DisassembleImage(const std::vector<uint8_t>& image, std::string& text, std::string& err) {
  AppModel m;
  // On failure text is left untouched and err says why.
  if (!ReadImage(image, m, err)) return false;
  text = WriteImageText(m, image);
  return true;
}

}  // namespace z9asm
