/*
 * Turns the assembler's text into an application model and then into image bytes. The resolver
 * works through settings, variables, tables and programs in that order, because the later stages
 * read limits, indexes and name tables that the earlier ones filled. Problems go to one shared
 * diagnostic list, and work continues with placeholder values so that one run can report many of
 * them. Code is encoded in two passes per program, the first fixing byte offsets and the second
 * writing words at exactly those offsets. The finished model is then fed to the image builder, and
 * size and patch directives are applied to the built bytes. Callers tell success from failure by
 * whether the diagnostic list grew.
 */
#include "tools/asm/assembler.h"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "kernel/opcodes.h"
#include "tools/imagebuilder/imagebuilder.h"

namespace z9asm {

namespace {

// Symbol tables are keyed by this form, which makes names case-insensitive. The cast to unsigned
// char is needed because tolower is undefined for negative char values.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The table is indexed by the enumerator's value, so its order must follow VarClass: B8, B16, B32,
// B64, Time, String.
Z9Class ToOpClass(VarClass c) {
  static const Z9Class kMap[] = {Z9Class::B8, Z9Class::B16, Z9Class::B32,
                                 Z9Class::B64, Z9Class::Time, Z9Class::Str};
  return kMap[static_cast<int>(c)];
}

// The reverse of ToOpClass, empty for an operand class without storage. VarIndex dereferences the
// result unchecked, so it must pass one of the six storage classes.
std::optional<VarClass> FromOpClass(Z9Class c) {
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

// Opcode of a mnemonic (upper case), 0 when none; the first opcode of a
// name, as Z9Op_Find answers, without walking the table each time.
uint16_t FindOp(const std::string& mnemonic) {
  // Built on the first call and kept. The keys are views of the opcode table's own mnemonic
  // strings, so nothing is copied. emplace leaves an existing key alone, which is what makes the
  // lowest opcode win, and starting at 1 leaves 0 free to mean "none".
  static const std::unordered_map<std::string_view, uint16_t> kByName = [] {
    std::unordered_map<std::string_view, uint16_t> m;
    for (uint16_t op = 1; op < kZ9Op_TableSize; ++op)
      if (kZ9Ops[op].valid()) m.emplace(kZ9Ops[op].mnemonic, op);
    return m;
  }();
  auto it = kByName.find(mnemonic);
  return it == kByName.end() ? 0 : it->second;
}

// The indexes of one storage class in use, as runs from index 1 up: an array
// of 65535 elements is one run.
class Indexes {
 public:
  // Marks [base, base + count) used; false (nothing marked) when any is.
  bool Take(int base, int count) {
    // Only two runs can collide with the new range: the first one starting after base, and the one
    // just before that, which starts at or below base.
    auto after = runs_.upper_bound(base);
    if (after != runs_.end() && after->first < base + count) return false;
    if (after != runs_.begin() && std::prev(after)->second > base) return false;
    int end = base + count;
    // A run that begins exactly where the new range ends is absorbed. It is erased before the next
    // lookup, so that lookup sees the map as it will stay.
    if (after != runs_.end() && after->first == end) {
      end = after->second;
      runs_.erase(after);
    }
    // A run ending exactly at base is lengthened instead of adding an entry. With 1 to 4 in use (1
    // -> 5), Take(5, 3) finds that end and leaves the single run 1 -> 8.
    auto before = runs_.lower_bound(base);
    if (before != runs_.begin() && std::prev(before)->second == base) std::prev(before)->second = end;
    else runs_[base] = end;
    return true;
  }
  // The lowest index from which count indexes are free.
  int FirstFree(int count) const {
    // Walks the runs upwards and stops at the first gap that is wide enough. With runs 1 -> 4 and
    // 6 -> 10, a count of 2 gives 4, while a count of 3 gives 10. The result has no upper limit
    // here; the caller checks it against 65535.
    int at = 1;
    for (const auto& [start, end] : runs_) {
      if (start - at >= count) break;
      at = std::max(at, end);
    }
    return at;
  }
  // Runs store an exclusive end, hence the minus one. The answer 0 stands for a class with nothing
  // in use.
  int Highest() const { return runs_.empty() ? 0 : runs_.rbegin()->second - 1; }

 private:
  // Neighbouring runs are joined by Take, so the entries neither overlap nor touch, and the last
  // one holds the highest index.
  std::map<int, int> runs_;  // first index -> one past the last
};

// decl points into the Source, which must outlive the table. A base of 0 marks an automatic
// variable that has no index yet, or for which no room was found.
struct VarSym {
  const Variable* decl;
  uint16_t base;
};

// A symbol table of one namespace: lower-case name to index.
using Names = std::unordered_map<std::string, uint16_t>;

// Good for a single Run: the model is moved out at the end, and the name tables are not cleared.
class Resolver {
 public:
  Resolver(const Source& src, std::vector<Diag>& diags) : src_(src), diags_(diags) {}

  AppModel Run() {
    // The header is copied before the settings are read, because the headerwords directive
    // overwrites three of its fields.
    m_.header = src_.header;
    // The order matters. Variables needs the extra string capacities, Tables needs the settings'
    // limits and the highest indexes in use, and program operands are looked up in the tables
    // filled by all the earlier steps.
    Settings();
    Variables();
    Tables();
    ProgramsAndLists();
    // A member is not moved implicitly on return, so without std::move the whole model would be
    // copied.
    return std::move(m_);
  }

 private:
  void Error(int line, const std::string& msg) { diags_.push_back({line, msg}); }

  // --- Settings ----------------------------------------------------------

  std::optional<VarClass> ClassArg(const Named& s, size_t i) {
    // A missing operand, one that is not a name and an unknown name all give nullopt, so the
    // caller needs one message for them. The type code is dropped, so a type name and its bare
    // class name count alike.
    if (i >= s.args.size() || s.args[i].kind != Operand::Kind::Name) return std::nullopt;
    VarClass cls;
    uint8_t code;
    if (!LookupType(Upper(s.args[i].name), cls, code)) return std::nullopt;
    return cls;
  }

  // Range and presence are checked together; the bounds are inclusive. A raw #n is refused here,
  // since it has a different operand kind.
  std::optional<int64_t> IntArg(const Named& s, size_t i, int64_t lo, int64_t hi) {
    if (i >= s.args.size() || s.args[i].kind != Operand::Kind::Int) return std::nullopt;
    int64_t v = s.args[i].intValue;
    if (v < lo || v > hi) return std::nullopt;
    return v;
  }

  void Settings() {
    // The directory check below has to wait until all lines are read, because a section can be put
    // together from several data lines.
    SettingLines();
    // Text and signal table directories: u16, u16 count, count offsets.
    for (int w : {15, 16}) {
      const auto& raw = m_.raw[kRawExt + w];
      if (!raw) continue;
      // The count is a little-endian 16-bit value in bytes 2 and 3, and each offset takes four
      // bytes: a count of 3 needs at least 4 + 12 = 16 bytes. The size test comes first so that
      // short data is not indexed.
      size_t count = raw->size() >= 4 ? ((*raw)[2] | (*raw)[3] << 8) : 0;
      if (raw->size() < 4 || raw->size() < 4 + 4 * count) {
        Error(rawLine_[kRawExt + w], "ext" + std::to_string(w) + " data shorter than its table directory");
        // The section is dropped after the report, so the rest of the work does not meet a
        // malformed directory.
        m_.raw[kRawExt + w].reset();
      }
    }
  }

  void SettingLines() {
    for (const Named& s : src_.settings) {
      std::string_view name = s.name;  // compared by size first
      if (name == "capacity" || name == "kept") {
        auto cls = ClassArg(s, 0);
        auto n = IntArg(s, 1, 0, 65535);
        if (!cls || !n || s.args.size() != 2) {
          Error(s.line, "expected '" + s.name + " CLASS COUNT' (CLASS: a type or B8, B16, B32, B64)");
          continue;
        }
        (name == "capacity" ? capacity_ : kept_)[static_cast<int>(*cls)] = static_cast<int>(*n);
        // Only a capacity is later compared with the variables in use, so only its line is kept
        // for a report.
        if (name == "capacity") capacityLine_[static_cast<int>(*cls)] = s.line;
      } else if (name == "stringcaps") {
        // Capacities the image lists past the highest STRING index in use.
        extraStringCaps_.clear();
        // A later stringcaps line replaces the earlier one as a whole. Reading stops at the first
        // bad value, which gives one message per line.
        for (size_t i = 0; i < s.args.size(); i++) {
          auto n = IntArg(s, i, 1, 255);
          if (!n) {
            Error(s.line, "expected 'stringcaps CAPACITY...' (each 1..255)");
            break;
          }
          extraStringCaps_.push_back(static_cast<uint8_t>(*n));
        }
      } else if (name == "timers" || name == "steps" || name == "transitions") {
        // For steps and transitions the number is a minimum: Tables takes the larger of it and the
        // number of declared names.
        auto n = IntArg(s, 0, 0, 65535);
        if (!n || s.args.size() != 1) {
          Error(s.line, "expected '" + s.name + " COUNT'");
          continue;
        }
        (name == "timers" ? m_.timers : name == "steps" ? minSteps_ : minTransitions_) =
            static_cast<uint16_t>(*n);
      } else if (!OtherSetting(s)) {
        Error(s.line, "unknown directive '" + s.name + "'");
      }
    }
  }

  // Directives of single numbers and raw data. Answers false for an unknown one.
  bool OtherSetting(const Named& s) {
    // The answer tells only whether the name is known. A known directive with bad operands is
    // reported here and still answers true, otherwise the caller would add an "unknown directive"
    // message.
    std::string_view name = s.name;  // compared by size first
    uint32_t v[3] = {};
    auto ints = [&](size_t n, uint32_t (&out)[3]) {
      if (s.args.size() != n) return false;
      for (size_t i = 0; i < n; i++) {
        // The range spans signed and unsigned 32-bit spellings, so -1 and 4294967295 both end up
        // as 0xFFFFFFFF.
        auto a = IntArg(s, i, INT32_MIN, UINT32_MAX);
        if (!a) return false;
        out[i] = static_cast<uint32_t>(*a);
      }
      return true;
    };
    struct One {
      const char* name;
      std::optional<uint32_t>* field;
    };
    // Each entry points at an optional in the model. A directive that is absent leaves it empty,
    // and BuildImage then makes no call for it.
    const One kOnes[] = {{"checksum", &m_.checksum},           {"stringbuffer", &m_.stringBufferMin},
                         {"programtotal", &m_.programTotal},   {"extlevel", &m_.extLevel},
                         {"instancecapacity", &m_.instanceCapacity}, {"functioncapacity", &m_.functionCapacity}};
    for (const One& o : kOnes) {
      if (name != o.name) continue;
      if (!ints(1, v)) Error(s.line, std::string("expected '") + o.name + " NUMBER'");
      else *o.field = v[0];
      return true;
    }
    if (name == "instancekept" || name == "instancedata" || name == "initoptions" || name == "heap" ||
        name == "programreserve") {
      if (!ints(1, v)) {
        Error(s.line, "expected '" + s.name + " NUMBER'");
      } else if (name == "instancekept") {
        m_.instanceKept = static_cast<uint16_t>(v[0]);
      } else if (name == "instancedata") {
        m_.fixedInstanceSize = v[0];
      } else if (name == "initoptions") {
        m_.initOptions = v[0];
      } else {
        // heap and programreserve are other spellings of extension words 18 and 19. They share
        // storage with extword, so the later line wins.
        m_.extWords[name == "heap" ? 18 : 19] = v[0];
      }
      return true;
    }
    if (name == "headerwords") {
      if (!ints(3, v)) Error(s.line, "expected 'headerwords WORD10 WORD14 WORD22'");
      else { m_.header.word10 = v[0]; m_.header.word14 = v[1]; m_.header.word22 = static_cast<uint16_t>(v[2]); }
      return true;
    }
    if (name == "extword") {
      // ints must run first because it fills v. The bound then keeps the index within the words 1
      // to 21 that BuildImage reads.
      if (!ints(2, v) || v[0] < 1 || v[0] > 21) Error(s.line, "expected 'extword WORD VALUE' (WORD 1 to 21)");
      else m_.extWords[v[0]] = v[1];
      return true;
    }
    if (name == "instancememory") {
      if (!ints(2, v)) Error(s.line, "expected 'instancememory SIZE KEPT'");
      else m_.instanceMemory = {v[0], v[1]};
      return true;
    }
    if (name == "imagesize") {
      if (!ints(1, v)) {
        Error(s.line, "expected 'imagesize BYTES'");
      } else {
        m_.imageSize = v[0];
        // The size can be checked only once the image is built, so the line is kept for a report
        // from Patch.
        m_.imageSizeLine = s.line;
      }
      return true;
    }
    if (name == "iminit" || name == "data" || name == "patch") {
      // iminit OFFSET "hex" | patch OFFSET "hex" | data TARGET "hex" (TARGET: io, init, ext1 .. ext21)
      std::vector<uint8_t> bytes;
      // The order of the tests matters: the operand count guards args[1], and Hex is the call that
      // fills bytes when everything before it holds.
      if (s.args.size() != 2 || s.args[1].kind != Operand::Kind::Text || !Hex(s.args[1].name, bytes)) {
        Error(s.line, "expected '" + s.name + (name == "data" ? " TARGET" : " OFFSET") + " \"HEX BYTES\"'");
        return true;
      }
      if (name == "patch") {
        // The upper bound makes the cast to 32 bits below lossless.
        auto off = IntArg(s, 0, 0, UINT32_MAX);
        if (!off) Error(s.line, "expected an image offset");
        else m_.patches.push_back({static_cast<uint32_t>(*off), std::move(bytes), s.line});
        return true;
      }
      if (name == "iminit") {
        auto off = IntArg(s, 0, 0, UINT32_MAX);
        if (!off) Error(s.line, "expected an instance memory offset");
        else m_.instanceMemoryInit.push_back({static_cast<uint32_t>(*off), std::move(bytes)});
        return true;
      }
      int target = -1;
      if (s.args[0].kind == Operand::Kind::Name) {
        std::string t = Lower(s.args[0].name);
        if (t == "io") target = kRawIo;
        else if (t == "init") target = kRawInitSection;
        else if (t.rfind("ext", 0) == 0 && t.size() > 3) {
          // atoi stops quietly at a non-digit and ignores leading zeros, so the name is rebuilt
          // from the number and compared. "ext05" reads as 5, but "ext5" differs from it and the
          // target is refused.
          int w = std::atoi(t.c_str() + 3);
          if (w >= 1 && w <= 21 && t == "ext" + std::to_string(w)) target = kRawExt + w;
        }
      }
      if (target < 0) {
        Error(s.line, "data target is io, init or ext1 .. ext21");
        return true;
      }
      // The first data line for a target creates the section, and further lines append to it. An
      // empty text still creates it, which keeps a present but empty section apart from an absent
      // one. The line kept is that of the first part.
      auto& dst = m_.raw[target];
      if (!dst) {
        dst.emplace();
        rawLine_[target] = s.line;
      }
      dst->insert(dst->end(), bytes.begin(), bytes.end());
      return true;
    }
    return false;
  }

  // Appends to out, and may leave some bytes there when it answers false; the caller then discards
  // them.
  static bool Hex(const std::string& text, std::vector<uint8_t>& out) {
    // Digit values; -1 for a blank, -2 for anything else.
    static constexpr std::array<int8_t, 256> kValue = [] {
      std::array<int8_t, 256> t{};
      for (int c = 0; c < 256; c++) {
        // Setting bit 0x20 folds upper-case letters onto lower-case ones: 'A' (0x41) becomes 'a'
        // (0x61) and yields 10.
        t[static_cast<size_t>(c)] = c >= '0' && c <= '9' ? static_cast<int8_t>(c - '0')
                                    : (c | 0x20) >= 'a' && (c | 0x20) <= 'f' ? static_cast<int8_t>((c | 0x20) - 'a' + 10)
                                    : c == ' ' ? -1 : -2;
      }
      return t;
    }();
    out.reserve(out.size() + text.size() / 2);
    int high = -1;  // the first digit of a byte, while its second is due
    for (char c : text) {
      // The cast keeps the table index from going negative for characters above 127.
      int v = kValue[static_cast<unsigned char>(c)];
      if (v < 0) {
        // A blank does not end a byte, so "1 2" reads as the single byte 0x12.
        if (v == -1) continue;
        return false;
      }
      if (high < 0) {
        high = v;
      } else {
        // The first digit is the high half: "3F" gives 3 << 4 | 15 = 63.
        out.push_back(static_cast<uint8_t>(high << 4 | v));
        high = -1;
      }
    }
    // A first digit still waiting for its second means an odd number of digits, which is refused.
    return high < 0;
  }

  // --- Variables ---------------------------------------------------------

  void Variables() {
    // Placement takes two rounds. Explicit indexes are claimed first, and automatic variables then
    // fill the gaps in declaration order. In a single round an automatic variable could land on an
    // index that a later line asks for explicitly.
    std::array<Indexes, 6> used;
    auto take = [&](VarClass cls, int base, int count) { return used[static_cast<int>(cls)].Take(base, count); };
    std::vector<const Variable*> autos;
    bool stringsOverlap = false;
    vars_.reserve(src_.vars.size());
    for (const Variable& v : src_.vars) {
      std::string key = Lower(v.name);
      // The first declaration keeps the name. The second one gets no index, and its initial value
      // is skipped further down.
      if (vars_.count(key)) {
        Error(v.line, "variable '" + v.name + "' declared twice");
        continue;
      }
      if (v.explicitIndex < 0) {
        autos.push_back(&v);
        // Entered now with base 0, so that a later declaration of the same name is noticed; the
        // second round fills in the base.
        vars_.emplace(std::move(key), VarSym{&v, 0});
        continue;
      }
      // Checks the last element, not only the first: 10 elements at @65530 would end at 65539.
      if (v.explicitIndex + v.count - 1 > 65535) {
        Error(v.line, "variable '" + v.name + "' runs past index 65535");
        continue;
      }
      if (!take(v.cls, v.explicitIndex, v.count)) {
        Error(v.line, "index @" + std::to_string(v.explicitIndex) + " of '" + v.name + "' overlaps another " +
                          ClassName(v.cls) + " variable");
        stringsOverlap = stringsOverlap || v.cls == VarClass::String;
      }
      // The name is entered even after an overlap report, so that code using it does not produce a
      // second, misleading "unknown variable" message.
      vars_.emplace(std::move(key), VarSym{&v, static_cast<uint16_t>(v.explicitIndex)});
    }
    for (const Variable* v : autos) {
      int base = used[static_cast<int>(v->cls)].FirstFree(v->count);
      // FirstFree may answer past the end of the range, so the check comes before the indexes are
      // taken. A variable without room keeps base 0.
      if (base + v->count - 1 > 65535) {
        Error(v->line, "no room for variable '" + v->name + "'");
        continue;
      }
      take(v->cls, base, v->count);
      // The lookup cannot miss: a variable is put in autos only together with its entry in vars_.
      vars_.find(Lower(v->name))->second.base = static_cast<uint16_t>(base);
    }
    for (int c = 0; c < 6; c++) m_.highest[c] = static_cast<uint16_t>(used[c].Highest());
    // The line of a variable at the highest index, for a report on it: of
    // several (overlapping ones), the one of the last name in order.
    std::array<const std::string*, 6> highestKey{};
    // Pointers to the elements stay valid, because vars_ gets no further entries and an
    // unordered_map does not move its nodes.
    std::vector<const std::pair<const std::string, VarSym>*> strings;
    m_.symbols.reserve(vars_.size());
    for (const auto& e : vars_) {
      const VarSym& sym = e.second;
      // Base 0 means the variable got no index, so there is nothing to publish for it.
      if (sym.base == 0) continue;
      m_.symbols.emplace(e.first, Symbol{sym.decl->cls, sym.decl->typeCode, sym.base, sym.decl->count});
      int c = static_cast<int>(sym.decl->cls);
      // The map's iteration order is not fixed. Comparing the keys makes the reported line the
      // same on each run.
      if (sym.base + sym.decl->count - 1 == m_.highest[c] && (!highestKey[c] || *highestKey[c] < e.first)) {
        highestKey[c] = &e.first;
        highestLine_[c] = sym.decl->line;
      }
      if (sym.decl->cls == VarClass::String) strings.push_back(&e);
    }
    // STRING capacities, gaps filled with capacity 1 (a 0 would end the list).
    // Overlapping ones are filled in name order, the last name's capacity kept.
    if (stringsOverlap) std::sort(strings.begin(), strings.end(), [](auto* a, auto* b) { return a->first < b->first; });
    // Entry k belongs to STRING index k + 1. With a capacity of 20 at index 1 and 30 at index 4,
    // the list becomes 20, 1, 1, 30.
    m_.stringCaps.assign(m_.highest[static_cast<int>(VarClass::String)], 1);
    for (const auto* e : strings) {
      const VarSym& sym = e->second;
      std::fill_n(m_.stringCaps.begin() + (sym.base - 1), sym.decl->count, sym.decl->capacity);
    }
    // Appended after the capacities of the indexes in use, so the first extra one belongs to the
    // highest index plus one.
    m_.stringCaps.insert(m_.stringCaps.end(), extraStringCaps_.begin(), extraStringCaps_.end());
    // Goes through the declarations and not the map, which puts the initial values in source
    // order.
    for (const Variable& v : src_.vars) {
      // A variable left out above (past index 65535, or named twice) has
      // no entry of its own.
      auto found = vars_.find(Lower(v.name));
      if (found == vars_.end()) continue;
      const VarSym& sym = found->second;
      if (sym.decl != &v || sym.base == 0) continue;
      if (v.init.empty()) continue;
      // One value initialises every element; a {list} the first elements.
      int n = v.init.size() == 1 ? v.count : static_cast<int>(v.init.size());
      for (int i = 0; i < n; i++) {
        const Operand& o = v.init.size() == 1 ? v.init[0] : v.init[i];
        InitValue iv;
        iv.cls = v.cls;
        iv.index = static_cast<uint16_t>(sym.base + i);
        if (v.cls == VarClass::String) {
          if (o.kind != Operand::Kind::Text) {
            Error(v.line, "a STRING initial value is a \"text\"");
            // Leaving the loop at the first bad element keeps it to one message per variable, even
            // for a large array.
            break;
          }
          // The length is counted in bytes, and a text that fills the capacity exactly is
          // accepted.
          if (o.name.size() > v.capacity) {
            Error(v.line, "initial text of '" + v.name + "' longer than its capacity " + std::to_string(v.capacity));
            break;
          }
          iv.text = o.name;
        } else {
          std::string err;
          if (!ValueBits(o, v.cls, v.typeCode, iv.bits, err)) {
            Error(v.line, "initial value of '" + v.name + "': " + err);
            break;
          }
        }
        m_.inits.push_back(iv);
      }
    }
  }

  // Bits of a constant for a variable of that class and type.
  static bool ValueBits(const Operand& o, VarClass cls, uint8_t type, uint64_t& bits, std::string& err) {
    // With these two type codes a whole number is stored as a real: 1 in a B32 becomes 0x3F800000,
    // not 1. A number written as a real takes the same path whatever the type code, so a bare B32
    // or B64 accepts it too.
    bool isFloat = type == 3 || type == 13;
    if (o.kind == Operand::Kind::Float || (isFloat && o.kind == Operand::Kind::Int)) {
      double d = o.kind == Operand::Kind::Float ? o.floatValue : static_cast<double>(o.intValue);
      if (cls == VarClass::B32) {
        // Rounded to single precision first; the 32 bits are then widened with zeros above them.
        bits = std::bit_cast<uint32_t>(static_cast<float>(d));
        return true;
      }
      if (cls == VarClass::B64) {
        bits = std::bit_cast<uint64_t>(d);
        return true;
      }
      err = "a real number needs a REAL or LREAL";
      return false;
    }
    if (o.kind != Operand::Kind::Int && o.kind != Operand::Kind::Raw) {
      err = "expected a number";
      return false;
    }
    int64_t v = o.intValue;
    int64_t lo, hi;
    switch (cls) {
      // Each range joins the signed and the unsigned one of its width, so -1 and 255 are both
      // accepted for a B8 and give 0xFF. Type code 1 allows just 0 and 1.
      case VarClass::B8: lo = type == 1 ? 0 : -128; hi = type == 1 ? 1 : 255; break;
      case VarClass::B16: lo = -32768; hi = 65535; break;
      case VarClass::B32:
      case VarClass::Time: lo = INT32_MIN; hi = UINT32_MAX; break;
      default: lo = INT64_MIN; hi = INT64_MAX; break;
    }
    if (v < lo || v > hi) {
      err = std::to_string(v) + " does not fit";
      return false;
    }
    bits = static_cast<uint64_t>(v);
    // The conversion to 64 bits copies the sign upwards, so the narrower classes are cut to their
    // width: -2 for a B16 goes from 0xFFFFFFFFFFFFFFFE to 0xFFFE. A B64 needs no mask.
    if (cls == VarClass::B8) bits &= 0xFF;
    if (cls == VarClass::B16) bits &= 0xFFFF;
    if (cls == VarClass::B32 || cls == VarClass::Time) bits &= 0xFFFFFFFF;
    return true;
  }

  // --- Steps, transitions, functions, classes, instances, rows ------------

  void Tables() {
    Declare(src_.steps, steps_, "step");
    Declare(src_.transitions, transitions_, "transition");
    // An image may name one custom function twice; a name stands for its first.
    Declare(src_.functions, functions_, "function", /*repeatable=*/true);
    // Five declared steps with "steps 8" give 8, and with "steps 3" they give 5.
    m_.steps = std::max<uint16_t>(static_cast<uint16_t>(steps_.size()), minSteps_);
    m_.transitions = std::max<uint16_t>(static_cast<uint16_t>(transitions_.size()), minTransitions_);
    for (const Named& f : src_.functions) {
      if (f.name.size() > 15) Error(f.line, "function name '" + f.name + "' longer than 15 characters");
      if (f.name.find('\0') != std::string::npos) Error(f.line, "function name with a NUL");
      // Repeated and faulty names are pushed as well. The number Declare gave a function is its
      // position among the declarations, so leaving one out here would shift those after it.
      m_.functions.push_back(f.name);
    }
    // class NAME [NUMBER] [noreport]
    std::unordered_map<std::string, uint16_t> classNumbers;
    for (const Named& c : src_.classes) {
      ClassEntry e;
      e.name = c.name;
      // Without a NUMBER operand a class is numbered by its position, counting from 1.
      e.number = static_cast<uint16_t>(m_.classes.size() + 1);
      // The operands may come in either order, and of several numbers the last one counts.
      for (const Operand& a : c.args) {
        if (a.kind == Operand::Kind::Int && a.intValue > 0 && a.intValue <= 65535) e.number = static_cast<uint16_t>(a.intValue);
        else if (a.kind == Operand::Kind::Name && Lower(a.name) == "noreport") e.report = 0;
        else Error(c.line, "expected 'class NAME [NUMBER] [noreport]'");
      }
      if (c.name.size() > 15) Error(c.line, "class name '" + c.name + "' longer than 15 characters");
      if (c.name.find('\0') != std::string::npos) Error(c.line, "class name with a NUL");
      // An image may list a name twice; instances name the first.
      classNumbers.emplace(Lower(c.name), e.number);
      m_.classes.push_back(e);
    }
    // instance NAME CLASS [IDENTITY] | instance NAME NUMBER [IDENTITY] (class list
    // number) | instance NAME #CLASSID [IDENTITY] (built-in block)
    for (const Named& in : src_.instances) {
      InstanceEntry e;
      e.name = in.name;
      // The default identity is the position this instance will get; a second operand replaces it.
      e.identity = static_cast<uint32_t>(m_.instances.size() + 1);
      bool ok = !in.args.empty() && in.args.size() <= 2;
      // A number is taken as it stands and is not looked up among the declared classes.
      if (ok && in.args[0].kind == Operand::Kind::Int && in.args[0].intValue > 0 && in.args[0].intValue <= 65535) {
        e.classNumber = static_cast<uint16_t>(in.args[0].intValue);  // a class list number
      } else if (ok && (in.args[0].kind == Operand::Kind::Name || in.args[0].kind == Operand::Kind::Text)) {
        auto it = classNumbers.find(Lower(in.args[0].name));
        if (it == classNumbers.end()) {
          Error(in.line, "class '" + in.args[0].name + "' not declared");
          continue;
        }
        e.classNumber = it->second;
      } else if (ok && in.args[0].kind == Operand::Kind::Raw && in.args[0].intValue > 0) {
        // The flag tells the builder that the number is a class identifier of a built-in block and
        // not a class list number.
        e.lookup = 1;
        e.classNumber = static_cast<uint16_t>(in.args[0].intValue);
      } else {
        ok = false;
      }
      if (ok && in.args.size() == 2) {
        if (in.args[1].kind == Operand::Kind::Int && in.args[1].intValue >= 0 && in.args[1].intValue <= UINT32_MAX) {
          e.identity = static_cast<uint32_t>(in.args[1].intValue);
        } else {
          ok = false;
        }
      }
      if (!ok) {
        Error(in.line, "expected 'instance NAME CLASS [IDENTITY]' or 'instance NAME #CLASSID [IDENTITY]'");
        continue;
      }
      if (instances_.count(Lower(in.name))) {
        Error(in.line, "instance '" + in.name + "' declared twice");
        continue;
      }
      // Taken before the push, so size plus one is the number of the entry about to be added.
      // Numbers start at 1.
      instances_[Lower(in.name)] = static_cast<uint16_t>(m_.instances.size() + 1);
      m_.instances.push_back(e);
    }
    // Type-count rows.
    for (int c = 0; c < 6; c++) {
      // Slots are counted from index 0: a highest index of 9 needs 10 slots, and for TIME 11. A
      // class without variables gets 1.
      int cap = m_.highest[c] + 1;
      // The last TIME slot cannot be the highest index in use.
      if (c == static_cast<int>(VarClass::Time)) cap = m_.highest[c] + 2;
      // Without a TIME variable in use, one slot is enough.
      int least = c == static_cast<int>(VarClass::Time) && m_.highest[c] == 0 ? 1 : cap;
      // -1 means that no capacity was given. One that is too small is reported and the computed
      // value stays in force.
      if (capacity_[c] >= 0) {
        if (capacity_[c] < least) {
          Error(capacityLine_[c], std::string("capacity of ") + ClassName(static_cast<VarClass>(c)) + " below " +
                       std::to_string(least) + " needed by the variables");
        } else {
          cap = capacity_[c];
        }
      }
      // Reached when TIME index 65535 is in use: it would need 65537 slots, and the count minus
      // one must fit in 16 bits.
      if (cap - 1 > 65535) {
        Error(highestLine_[c], std::string("no capacity left above the highest ") + ClassName(static_cast<VarClass>(c)) + " index");
        cap = 65536;
      }
      m_.capMinus1[c] = static_cast<uint16_t>(std::max(cap - 1, 0));
      // Without a kept directive, the range runs up to the highest index in use.
      m_.kept[c] = kept_[c] >= 0 ? static_cast<uint16_t>(kept_[c]) : m_.highest[c];
    }
  }

  // Fills a name table with positions counted from 1. A repeated name still uses up its position:
  // for A, B, A, C the name C gets 4 and A stays 1, in line with a list that holds all four.
  void Declare(const std::vector<Named>& decls, Names& names, const char* what, bool repeatable = false) {
    for (size_t i = 0; i < decls.size(); i++) {
      const Named& d = decls[i];
      // The name is declared in spite of the stray operand, so its uses do not fail as well.
      if (!d.args.empty()) Error(d.line, std::string("unexpected operand after ") + what + " name");
      if (names.count(Lower(d.name))) {
        if (!repeatable) Error(d.line, std::string(what) + " '" + d.name + "' declared twice");
        continue;
      }
      names[Lower(d.name)] = static_cast<uint16_t>(i + 1);
    }
  }

  // --- Programs ------------------------------------------------------------

  void ProgramsAndLists() {
    // All programs are numbered before any is encoded, because code may refer to a program defined
    // further down.
    for (size_t i = 0; i < src_.programs.size(); i++) {
      programs_[Lower(src_.programs[i].name)] = static_cast<uint16_t>(i + 1);
    }
    for (const Program& p : src_.programs) {
      ProgramCode pc;
      pc.name = p.name;
      pc.kind = p.kind;
      Encode(p, pc.words);
      m_.programs.push_back(std::move(pc));
    }
    for (size_t li = 0; li < src_.lists.size(); li++) {
      const NamedList& l = src_.lists[li];
      ListCode lc;
      lc.name = l.name;
      if (l.name.size() > 255) Error(l.line, "list name too long");
      if (l.name.find('\0') != std::string::npos) Error(l.line, "list name with a NUL");
      for (const Operand& o : l.programs) {
        uint16_t n = 0;
        if (o.kind == Operand::Kind::Name) {
          auto it = programs_.find(Lower(o.name));
          if (it == programs_.end()) {
            Error(l.line, "program '" + o.name + "' not defined");
            // The entry is left out and the rest of the list is still checked.
            continue;
          }
          n = it->second;
        } else if (o.kind == Operand::Kind::Int && o.intValue > 0 && o.intValue <= 65535) {
          n = static_cast<uint16_t>(o.intValue);
        } else {
          Error(l.line, "expected a program name or number");
          continue;
        }
        lc.programs.push_back(n);
      }
      m_.lists.push_back(std::move(lc));
    }
    // m_.lists has one entry per source list, so a ninth one, at position 8, is sure to exist
    // here.
    if (m_.lists.size() > 8) Error(src_.lists[8].line, "more than 8 program lists");
  }

  // Length in words of an instruction as written (0 when it cannot be encoded;
  // the encoder then reports why).
  static int Length(const Z9OpInfo& info, const Instruction& ins) {
    int n = 0;
    // countAt is a position counted from 1, and 0 means the instruction has no list. The
    // comparison with the operand count keeps a line with too few operands from being read past
    // its end.
    if (info.countAt != 0 && info.countAt <= ins.operands.size()) {
      const Operand& l = ins.operands[info.countAt - 1];
      n = l.kind == Operand::Kind::List ? static_cast<int>(l.items.size())
          : l.kind == Operand::Kind::Text ? static_cast<int>(l.name.size())
                                          : 0;
    }
    return info.length(n);
  }

  // The state of one program while it is encoded. Labels live here, so a jump can name only labels
  // of its own program.
  struct Ctx {
    const Program* prog;
    std::unordered_map<std::string, uint32_t> labels;  // byte offsets
    uint32_t here = 0;                        // byte offset of the word being emitted
    int line = 0;
    uint8_t hintType = 0;                     // declared type of the destination
    std::vector<uint16_t>* out;
    bool ok = true;
    // Words must be added through here: relative jumps are computed from here, which has to move
    // two bytes with each word.
    void Emit(uint16_t w) {
      out->push_back(w);
      here += 2;
    }
  };

  void Encode(const Program& p, std::vector<uint16_t>& words) {
    Ctx ctx;
    ctx.prog = &p;
    ctx.out = &words;
    // Pass 1: instruction offsets, labels.
    // Per instruction: its offset, opcode and table entry (none for a raw
    // "word" line or an unknown mnemonic).
    std::vector<uint32_t> offsets;
    std::vector<uint16_t> opcodes;
    std::vector<const Z9OpInfo*> infos;
    std::vector<bool> rawWords;
    offsets.reserve(p.code.size() + 1);
    opcodes.reserve(p.code.size());
    infos.reserve(p.code.size());
    rawWords.reserve(p.code.size());
    uint32_t off = 0;
    for (const Instruction& ins : p.code) {
      uint16_t op = FindOp(Upper(ins.mnemonic));
      const Z9OpInfo* info = op ? Z9Op_Info(op) : nullptr;
      // "word" counts as raw data only when the opcode table has no such mnemonic.
      bool raw = !info && Lower(ins.mnemonic) == "word";
      offsets.push_back(off);
      opcodes.push_back(op);
      infos.push_back(info);
      rawWords.push_back(raw);
      // Offsets are in bytes, two per word. An unknown mnemonic takes no space, and pass 2 emits
      // nothing for it either.
      if (info) off += 2 * Length(*info, ins);
      else if (raw) off += 2 * static_cast<uint32_t>(ins.operands.size());
    }
    // One offset more than there are instructions. It serves a label placed after the last
    // instruction and gives the last one an end to measure its length by.
    offsets.push_back(off);
    for (const Label& l : p.labels) {
      std::string key = Lower(l.name);
      if (ctx.labels.count(key)) {
        Error(l.line, "label '" + l.name + "' defined twice");
        continue;
      }
      // before may equal the number of instructions, which picks the extra offset at the end.
      ctx.labels[key] = offsets[l.before];
    }
    // Pass 2: encode.
    for (size_t i = 0; i < p.code.size(); i++) {
      const Instruction& ins = p.code[i];
      ctx.line = ins.line;
      ctx.here = offsets[i];
      size_t start = words.size();
      if (infos[i] == nullptr) {
        if (rawWords[i]) {
          // Raw words: "word 1, 2, 0x8000".
          for (const Operand& o : ins.operands) {
            if ((o.kind == Operand::Kind::Int || o.kind == Operand::Kind::Raw) && o.intValue >= -32768 && o.intValue <= 65535) {
              ctx.Emit(static_cast<uint16_t>(o.intValue));
            } else {
              Error(ins.line, "'word' takes numbers from -32768 to 65535");
              // The placeholder keeps the number of words equal to what pass 1 counted.
              ctx.Emit(0);
            }
          }
          continue;
        }
        Error(ins.line, "unknown mnemonic '" + Upper(ins.mnemonic) + "'");
        continue;
      }
      EncodeOne(*infos[i], opcodes[i], ins, ctx);
      // Keep pass-1 offsets true even after an error.
      size_t want = (offsets[i + 1] - offsets[i]) / 2;
      // Cuts or pads with zeros to the measured length. An instruction measured from byte 10 to 16
      // that failed before its first word still takes three zero words, so later labels keep their
      // offsets.
      words.resize(start + want, 0);
    }
  }

  void EncodeOne(const Z9OpInfo& info, uint16_t opcode, const Instruction& ins, Ctx& ctx) {
    // A list counts as one operand, since it stands in one of the fixed places; a tail adds one
    // more.
    size_t want = info.nfixed + (info.tailKind != Z9Opnd::None ? 1 : 0);
    if (ins.operands.size() != want) {
      Error(ins.line, Upper(ins.mnemonic) + " takes " + std::to_string(want) + " operand" + (want == 1 ? "" : "s") +
                          ", found " + std::to_string(ins.operands.size()));
      return;
    }
    ctx.Emit(opcode);
    // The declared type of the first variable operand guides immediates.
    ctx.hintType = 0;
    for (int k = 0; k < info.nfixed; k++) {
      if (Z9Opnd_Class(info.fixed[k]) != Z9Class::None) {
        if (ins.operands[k].kind == Operand::Kind::Name) {
          auto it = vars_.find(Lower(ins.operands[k].name));
          if (it != vars_.end()) ctx.hintType = it->second.decl->typeCode;
        }
        // The search ends at the first variable place even when something other than a name was
        // written there; the hint then stays 0.
        break;
      }
    }
    // Type codes first: VTyped operands take their class from them.
    std::array<uint16_t, kZ9Op_MaxFixed> typeCodes{};
    for (int k = 0; k < info.nfixed; k++) {
      if (info.fixed[k] == Z9Opnd::TypeCode) {
        std::vector<uint16_t> tmp;
        // The type operand may stand after the operand that depends on it, so it is encoded ahead
        // of time into a scratch vector. Those words are thrown away and here is moved back,
        // because the main loop emits the operand again in its proper place.
        auto saved = ctx.out;
        ctx.out = &tmp;
        EncodeOperand(Z9Opnd::TypeCode, ins.operands[k], Z9Class::None, ctx);
        ctx.here -= 2 * static_cast<uint32_t>(tmp.size());
        ctx.out = saved;
        typeCodes[k] = tmp.empty() ? 0 : tmp[0];
      }
    }
    const Operand* list = nullptr;
    Z9Opnd listKind = info.listKind;
    for (int k = 0; k < info.nfixed; k++) {
      const Operand& o = ins.operands[k];
      Z9Opnd kind = info.fixed[k];
      // The list's place receives only the number of items, and the items follow after the last
      // fixed operand. [a, b, c] puts a 3 here and its items further on.
      if (k + 1 == info.countAt) {
        size_t n = 0;
        if (o.kind == Operand::Kind::List) n = o.items.size();
        else if (o.kind == Operand::Kind::Text && listKind == Z9Opnd::Char) n = o.name.size();
        else Error(ins.line, "operand " + std::to_string(k + 1) + " of " + Upper(ins.mnemonic) + " is a [list]" +
                                 (listKind == Z9Opnd::Char ? " or a \"text\"" : ""));
        if (n > 65535) Error(ins.line, "list too long");
        // Kept even when the operand was of the wrong kind; with neither items nor text it then
        // adds nothing below.
        list = &o;
        ctx.Emit(static_cast<uint16_t>(n));
        continue;
      }
      Z9Class cls = Z9Class::None;
      if (kind == Z9Opnd::VTyped) {
        // typeOf is a position counted from 1, with 0 for no type operand, so it is lowered by one
        // to index typeCodes.
        uint16_t tc = info.typeOf[k] ? typeCodes[info.typeOf[k] - 1] : 0;
        cls = Z9Class_OfType(tc);
        if (cls == Z9Class::None) kind = Z9Opnd::VAny;  // unsupported type code: any index
      }
      EncodeOperand(kind, o, cls, ctx);
    }
    if (list != nullptr) {
      if (list->kind == Operand::Kind::Text) {
        // Going through uint8_t avoids sign extension where char is signed: byte 0xE9 becomes the
        // word 0x00E9 and not 0xFFE9.
        for (char c : list->name) ctx.Emit(static_cast<uint8_t>(c));
      } else {
        for (const Operand& item : list->items) EncodeOperand(listKind, item, Z9Class::None, ctx);
      }
    }
    if (info.tailKind != Z9Opnd::None) EncodeOperand(info.tailKind, ins.operands.back(), Z9Class::None, ctx);
  }

  // Gives the index of a variable or of one of its elements: with base 10, x[3] gives 13. The
  // message is left in err so that the caller can report it with its own placeholder words.
  std::optional<uint16_t> VarIndex(const Operand& o, Z9Class want, std::string& err) {
    auto it = vars_.find(Lower(o.name));
    if (it == vars_.end()) {
      err = "unknown variable '" + o.name + "'";
      return std::nullopt;
    }
    const VarSym& v = it->second;
    // The class must match exactly; no conversion between widths takes place. A wanted class of
    // None accepts any variable.
    if (want != Z9Class::None && ToOpClass(v.decl->cls) != want) {
      err = "'" + o.name + "' is a " + ClassName(v.decl->cls) + " variable, " + ClassName(*FromOpClass(want)) +
            " expected";
      return std::nullopt;
    }
    if (o.hasElement && o.element >= v.decl->count) {
      err = "element " + std::to_string(o.element) + " outside '" + o.name + "' (" + std::to_string(v.decl->count) +
            " elements)";
      return std::nullopt;
    }
    return static_cast<uint16_t>(v.base + (o.hasElement ? o.element : 0));
  }

  // Reports nothing itself, so a caller can try several tables before it calls the name unknown.
  std::optional<uint16_t> Lookup(const Names& names, const Operand& o) {
    auto it = names.find(Lower(o.name));
    if (it == names.end()) return std::nullopt;
    return it->second;
  }

  void EncodeOperand(Z9Opnd kind, const Operand& o, Z9Class cls, Ctx& ctx) {
    // Reports the problem and emits zeros for the operand's full width, at least one word, so the
    // operands after it stay at their measured places.
    auto fail = [&](const std::string& msg) {
      Error(ctx.line, msg);
      ctx.Emit(0);
      for (int i = 1; i < Z9Opnd_Words(kind); i++) ctx.Emit(0);
    };
    // A negative value is stored in two's complement, so -1 becomes 0xFFFF. Anything outside the
    // bounds or not a whole number gives nullopt.
    auto word = [&](int64_t lo, int64_t hi) -> std::optional<uint16_t> {
      if ((o.kind == Operand::Kind::Int || o.kind == Operand::Kind::Raw) && o.intValue >= lo && o.intValue <= hi) {
        return static_cast<uint16_t>(o.intValue);
      }
      return std::nullopt;
    };
    // For an operand of one word, #n goes out as written, past the checks of kind and name. Wider
    // operands carry on to their own case.
    if (o.kind == Operand::Kind::Raw && Z9Opnd_Words(kind) == 1) {
      if (o.intValue < -32768 || o.intValue > 65535) return fail("#" + std::to_string(o.intValue) + " is not a word");
      ctx.Emit(static_cast<uint16_t>(o.intValue));
      return;
    }
    std::string err;
    switch (kind) {
      case Z9Opnd::V8: case Z9Opnd::V16: case Z9Opnd::V32: case Z9Opnd::V64:
      case Z9Opnd::VTime: case Z9Opnd::VStr: case Z9Opnd::VTyped: {
        if (o.kind != Operand::Kind::Name) return fail("expected a variable");
        // The other kinds carry their class in themselves; a VTyped one takes the class that
        // EncodeOne derived from the type operand.
        Z9Class want = kind == Z9Opnd::VTyped ? cls : Z9Opnd_Class(kind);
        auto idx = VarIndex(o, want, err);
        if (!idx) return fail(err);
        ctx.Emit(*idx);
        return;
      }
      case Z9Opnd::VAny: {
        if (o.kind == Operand::Kind::Name) {
          // Variables are tried before types, so a variable that shares a type's name wins. A bare
          // class name has code 0 and is not accepted as a type.
          if (vars_.count(Lower(o.name))) {
            auto idx = VarIndex(o, Z9Class::None, err);
            if (!idx) return fail(err);
            ctx.Emit(*idx);
            return;
          }
          VarClass vc;
          uint8_t code;
          if (LookupType(Upper(o.name), vc, code) && code != 0) {
            ctx.Emit(code);
            return;
          }
          return fail("unknown variable '" + o.name + "'");
        }
        if (auto w = word(-32768, 65535)) { ctx.Emit(*w); return; }
        return fail("expected a variable or a number");
      }
      case Z9Opnd::Imm: case Z9Opnd::Char: case Z9Opnd::StdFn: {
        if (auto w = word(-32768, 65535)) { ctx.Emit(*w); return; }
        // Only a plain immediate may be a name; characters and standard functions have to be
        // numbers.
        if (kind == Z9Opnd::Imm && o.kind == Operand::Kind::Name) {
          // A name stands for its index: variable, program, step, transition.
          if (vars_.count(Lower(o.name))) {
            auto idx = VarIndex(o, Z9Class::None, err);
            if (!idx) return fail(err);
            ctx.Emit(*idx);
            return;
          }
          // The order decides when names are shared: after variables come programs, then steps,
          // then transitions.
          for (const Names* n : {&programs_, &steps_, &transitions_}) {
            if (auto idx = Lookup(*n, o)) { ctx.Emit(*idx); return; }
          }
          return fail("unknown name '" + o.name + "'");
        }
        return fail("expected a number from -32768 to 65535");
      }
      case Z9Opnd::Imm32: {
        uint32_t v;
        // A destination of this type turns a whole number into a real, so 1 is encoded as
        // 0x3F800000. A raw #1 is exempt and keeps the bits 0x00000001.
        bool real = ctx.hintType == 3;
        if (o.kind == Operand::Kind::Float || (real && o.kind == Operand::Kind::Int)) {
          double d = o.kind == Operand::Kind::Float ? o.floatValue : static_cast<double>(o.intValue);
          v = std::bit_cast<uint32_t>(static_cast<float>(d));
        } else if ((o.kind == Operand::Kind::Int || o.kind == Operand::Kind::Raw) && o.intValue >= INT32_MIN &&
                   o.intValue <= UINT32_MAX) {
          v = static_cast<uint32_t>(o.intValue);
        } else {
          return fail("expected a 32-bit number");
        }
        // The high word goes first: 0x12345678 is emitted as 0x1234, 0x5678.
        ctx.Emit(static_cast<uint16_t>(v >> 16));
        ctx.Emit(static_cast<uint16_t>(v));
        return;
      }
      case Z9Opnd::Imm64: {
        uint64_t v;
        // The same rule as for the 32-bit immediate, with full double precision.
        bool real = ctx.hintType == 13;
        if (o.kind == Operand::Kind::Float || (real && o.kind == Operand::Kind::Int)) {
          double d = o.kind == Operand::Kind::Float ? o.floatValue : static_cast<double>(o.intValue);
          v = std::bit_cast<uint64_t>(d);
        } else if (o.kind == Operand::Kind::Int || o.kind == Operand::Kind::Raw) {
          v = static_cast<uint64_t>(o.intValue);
        } else {
          return fail("expected a 64-bit number");
        }
        // Shifts by 48, 32, 16 and 0, which puts the highest word first.
        for (int s = 48; s >= 0; s -= 16) ctx.Emit(static_cast<uint16_t>(v >> s));
        return;
      }
      case Z9Opnd::TypeCode: {
        if (o.kind == Operand::Kind::Name) {
          VarClass vc;
          uint8_t code;
          if (LookupType(Upper(o.name), vc, code) && code != 0) { ctx.Emit(code); return; }
          return fail("unknown type '" + o.name + "'");
        }
        if (auto w = word(0, 65535)) { ctx.Emit(*w); return; }
        return fail("expected a type");
      }
      case Z9Opnd::Program: case Z9Opnd::Step: case Z9Opnd::Transition:
      case Z9Opnd::Instance: case Z9Opnd::Function: {
        // The order must agree with the positions chosen for what below, otherwise messages name
        // the wrong kind.
        static const char* kWhat[] = {"program", "step", "transition", "instance", "function"};
        const Names* names = kind == Z9Opnd::Program ? &programs_ : kind == Z9Opnd::Step ? &steps_
                           : kind == Z9Opnd::Transition ? &transitions_ : kind == Z9Opnd::Instance ? &instances_
                                                                                                : &functions_;
        const char* what = kWhat[kind == Z9Opnd::Program ? 0 : kind == Z9Opnd::Step ? 1 : kind == Z9Opnd::Transition ? 2
                                 : kind == Z9Opnd::Instance ? 3 : 4];
        if (o.kind == Operand::Kind::Name) {
          if (auto idx = Lookup(*names, o)) { ctx.Emit(*idx); return; }
          return fail(std::string("unknown ") + what + " '" + o.name + "'");
        }
        // A number is emitted as it stands, without a check that such an object is declared.
        if (auto w = word(0, 65535)) { ctx.Emit(*w); return; }
        return fail(std::string("expected a ") + what);
      }
      case Z9Opnd::Rel: case Z9Opnd::Abs: {
        if (o.kind == Operand::Kind::Name) {
          auto it = ctx.labels.find(Lower(o.name));
          if (it == ctx.labels.end()) return fail("unknown label '" + o.name + "'");
          int64_t target = it->second;
          if (kind == Z9Opnd::Abs) {
            // An absolute target is a byte offset within the program and has to fit in one word.
            if (target > 65535) return fail("label '" + o.name + "' beyond 65535 bytes");
            ctx.Emit(static_cast<uint16_t>(target));
          } else {
            // The distance counts from the word after this operand. With the operand at byte 10, a
            // label at 20 gives 20 - 12 = 8, and one at 4 gives -8, stored as 0xFFF8.
            int64_t rel = target - (static_cast<int64_t>(ctx.here) + 2);
            if (rel < -32768 || rel > 32767) return fail("label '" + o.name + "' out of reach of a relative jump");
            ctx.Emit(static_cast<uint16_t>(rel));
          }
          return;
        }
        // A written number is already the distance or the offset and is not converted: signed for
        // a relative jump, unsigned for an absolute one.
        if (auto w = word(kind == Z9Opnd::Rel ? -32768 : 0, kind == Z9Opnd::Rel ? 32767 : 65535)) {
          ctx.Emit(*w);
          return;
        }
        return fail("expected a label");
      }
      case Z9Opnd::Count:
      case Z9Opnd::None:
        return fail("unexpected operand");
    }
  }

  // Held by reference, and vars_ points into it, so the source must stay alive and unchanged while
  // the resolver runs.
  const Source& src_;
  std::vector<Diag>& diags_;
  AppModel m_;
  std::unordered_map<std::string, VarSym> vars_;
  // Each maps a lower-case name to a number counted from 1. They are separate namespaces, so a
  // step and a program may share a name.
  Names programs_, steps_, transitions_, functions_, instances_;
  // -1 stands for "not given", since 0 is a number the directives accept.
  std::array<int, 6> capacity_{-1, -1, -1, -1, -1, -1}, kept_{-1, -1, -1, -1, -1, -1};
  std::vector<uint8_t> extraStringCaps_;
  std::array<int, 6> capacityLine_{}, highestLine_{};
  // Sized so that the positions kRawExt + 1 to kRawExt + 21 are valid.
  std::array<int, kRawExt + 22> rawLine_{};
  uint16_t minSteps_ = 0, minTransitions_ = 0;
};

}  // namespace

// A model is returned even when problems were found. It may then hold placeholders, so the caller
// has to look at diags before using it.
AppModel Resolve(const Source& src, std::vector<Diag>& diags) { return Resolver(src, diags).Run(); }

// Resolving goes ahead after parse errors, so one call reports both kinds of problem.
AppModel Assemble(const std::string& text, std::vector<Diag>& diags) {
  Source src = Parse(text, diags);
  return Resolve(src, diags);
}

namespace {

// The image size and patches of the text, in order.
void Patch(const AppModel& m, std::vector<uint8_t>& image, std::vector<Diag>* diags) {
  if (m.imageSize) {
    // The size directive can only shorten the image. It comes before the patches, so a patch may
    // lengthen it again: with imagesize 100, four bytes at offset 100 give 104.
    if (*m.imageSize <= image.size()) image.resize(*m.imageSize);
    else if (diags) diags->push_back({m.imageSizeLine, "imagesize above the " + std::to_string(image.size()) + " bytes the statements build"});
  }
  for (const ImagePatch& p : m.patches) {
    // An offset equal to the size is allowed and appends. A larger one would leave a gap of
    // undefined content, so that patch is skipped.
    if (p.offset > image.size()) {
      if (diags) diags->push_back({p.line, "patch starts past the image's end (" + std::to_string(image.size()) + " bytes)"});
      continue;
    }
    // Comparing with the remaining space avoids adding up the offset and the length, and the check
    // above keeps the subtraction from wrapping. Where patches overlap, the later one wins.
    if (p.bytes.size() > image.size() - p.offset) image.resize(p.offset + p.bytes.size());
    std::copy(p.bytes.begin(), p.bytes.end(), image.begin() + p.offset);
  }
}

}  // namespace

// diags may be null. An imagesize or patch that cannot be applied is then skipped without a
// message, and the image is returned all the same.
std::vector<uint8_t> BuildImage(const AppModel& m, std::vector<Diag>* diags) {
  using z9img::VarClass;
  z9img::ImageBuilder b;
  const Header& h = m.header;
  b.SetName(h.name).SetIdentity(h.appId1, h.appId2).SetCodeIdentity(h.codeId).SetCycleTime(h.cycleUs);
  b.SetStartStopped(h.startMode != 0).SetHeaderWords(h.word10, h.word14, h.word22);
  // An optional setting reaches the builder only when the text gave it; otherwise the builder's
  // own value stands.
  if (m.checksum) b.SetChecksum(*m.checksum);
  for (int c = 0; c < 6; c++) {
    // The class is carried over by its number, so both VarClass enums must list their classes in
    // the same order.
    auto cls = static_cast<VarClass>(c);
    if (c == static_cast<int>(z9asm::VarClass::String)) {
      b.AddVars(cls, m.highest[c]);
      b.SetStringCapacities(m.stringCaps);
    } else {
      b.AddVars(cls, m.highest[c]);
    }
    // The model keeps the count minus one in 16 bits. Adding 1u widens it first, so 65535 becomes
    // 65536 and does not wrap to 0.
    b.SetCapacity(cls, m.capMinus1[c] + 1u);
    b.SetHighestUsed(cls, m.highest[c]);
    b.SetHighestKept(cls, m.kept[c]);
  }
  // Bytes per value for the first five classes, in enum order. STRING has no entry because it
  // takes the other branch before the table is read.
  static const int kWidth[] = {1, 2, 4, 8, 4};
  for (const InitValue& iv : m.inits) {
    int c = static_cast<int>(iv.cls);
    z9img::Bytes bytes;
    if (iv.cls == z9asm::VarClass::String) {
      bytes.assign(iv.text.begin(), iv.text.end());
    } else {
      // The lowest byte goes first: a B16 value 0x1234 is stored as 34 12.
      for (int i = 0; i < kWidth[c]; i++) bytes.push_back(static_cast<uint8_t>(iv.bits >> (8 * i)));
    }
    b.AddInitRecord(static_cast<VarClass>(c), iv.index, bytes);
  }
  // Step and transition numbers start at 1, so room for number 5 takes 6 slots.
  b.SetTimerCount(m.timers + 1u).SetSfcCounts(m.steps + 1u, m.transitions + 1u);
  if (m.stringBufferMin) b.SetStringBufferMin(*m.stringBufferMin);
  b.SetInitOptions(m.initOptions);
  if (m.raw[kRawInitSection]) b.SetInitSection(*m.raw[kRawInitSection]);
  // The order must be kept, since calls and program lists refer to programs by position.
  for (const ProgramCode& p : m.programs) b.AddProgram(p.words, p.kind);
  b.SetCallDepth(h.callDepth);
  if (m.programTotal) b.SetProgramTotal(*m.programTotal);
  for (size_t i = 0; i < m.lists.size(); i++) {
    // The first list sets the program order of the cycle, and the others are added by name.
    if (i == 0) b.SetCycleList(m.lists[i].programs, m.lists[i].name);
    else b.AddProgramList(m.lists[i].name, m.lists[i].programs);
  }
  for (const ClassEntry& c : m.classes) b.AddClass(c.number, c.name, c.report);
  for (const InstanceEntry& i : m.instances) b.AddInstance(i.classNumber, i.identity, i.lookup != 0);
  if (m.instanceCapacity) b.SetInstanceCapacity(*m.instanceCapacity);
  if (m.instanceKept) b.SetInstanceKept(*m.instanceKept);
  b.SetFixedInstanceSize(m.fixedInstanceSize);
  for (const std::string& f : m.functions) b.AddFunction(f);
  if (m.functionCapacity) b.SetFunctionCapacity(*m.functionCapacity);
  if (m.extLevel) b.SetExtensionLevel(*m.extLevel);
  // A word and a section of the same number are independent settings, and either may be present
  // without the other.
  for (int w = 1; w < 22; w++) {
    if (m.extWords[w]) b.SetExtensionWord(w, *m.extWords[w]);
    if (m.raw[kRawExt + w]) b.SetExtensionSection(w, *m.raw[kRawExt + w]);
  }
  if (m.instanceMemory) {
    std::vector<std::pair<uint32_t, z9img::Bytes>> init;
    // The iminit records travel with the memory's size and kept part, so they are passed on only
    // when instancememory was given.
    for (const InstanceMemoryInit& r : m.instanceMemoryInit) init.push_back({r.offset, r.bytes});
    b.SetInstanceMemory(m.instanceMemory->first, m.instanceMemory->second, init);
  }
  if (m.raw[kRawIo]) b.SetIoConfig(*m.raw[kRawIo]);
  std::vector<uint8_t> image = b.Build();
  // Patches go over the finished bytes and nothing is computed again after them, so they have the
  // last word on the content.
  Patch(m, image, diags);
  return image;
}

std::vector<uint8_t> AssembleImage(const std::string& text, std::vector<Diag>& diags) {
  // Success is judged by growth, so entries already in the list from earlier work do not count as
  // failures.
  size_t before = diags.size();
  AppModel m = Assemble(text, diags);
  if (diags.size() != before) return {};
  std::vector<uint8_t> image = BuildImage(m, &diags);
  // A second check is needed because problems with imagesize and patch show up only once the image
  // exists. An empty result means failure.
  if (diags.size() != before) return {};
  return image;
}

}  // namespace z9asm
