/*
 * Collects the parts of an application and lays them out as one little-endian binary image. The
 * setters and adders store values or pre-encoded bytes in the builder; Build then writes the
 * sections in a fixed order, records their positions in a Layout and patches offsets once their
 * targets are placed. Variables, programs, functions and instances are numbered from 1 in the
 * order they are added, so call order decides the numbers other parts refer to. Extension sections
 * are encoded when they are set, and the offsets in their table directories stay relative until
 * Build knows where each section lies.
 */
#include "tools/imagebuilder/imagebuilder.h"

#include <algorithm>
#include <cstring>

namespace z9img {

namespace {

// Little-endian writer over a growing byte vector.
class Writer {
 public:
  uint32_t Pos() const { return static_cast<uint32_t>(b_.size()); }
  void U8(uint8_t v) { b_.push_back(v); }
  void U16(uint16_t v) {
    U8(static_cast<uint8_t>(v));
    U8(static_cast<uint8_t>(v >> 8));
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v));
    U16(static_cast<uint16_t>(v >> 16));
  }
  void Raw(const Bytes& v) { b_.insert(b_.end(), v.begin(), v.end()); }
  // Text of exactly n bytes, NUL-padded (cut to n - 1 characters).
  void Text(const std::string& s, size_t n) {
    // n must be at least 1, or n - 1 wraps around. With n = 16, a 20-character text keeps 15
    // characters and one NUL, so the field is terminated even when the text is cut.
    size_t len = std::min(s.size(), n - 1);
    b_.insert(b_.end(), s.begin(), s.begin() + static_cast<ptrdiff_t>(len));
    b_.insert(b_.end(), n - len, 0);
  }
  // Alignment counts from the start of this writer's own buffer. For a section encoded apart it
  // holds in the image only because Build places extension sections on a multiple of 4.
  void Align(uint32_t a) {
    while (b_.size() % a) b_.push_back(0);
  }
  // Overwrites bytes already written and does not grow the buffer, so the field must first be
  // reserved, usually by writing a zero.
  void Put16(uint32_t at, uint16_t v) {
    b_[at] = static_cast<uint8_t>(v);
    b_[at + 1] = static_cast<uint8_t>(v >> 8);
  }
  void Put32(uint32_t at, uint32_t v) {
    Put16(at, static_cast<uint16_t>(v));
    Put16(at + 2, static_cast<uint16_t>(v >> 16));
  }
  Bytes& Data() { return b_; }

 private:
  Bytes b_;
};

// The low n bytes of v, lowest first: LE(0x1234, 2) gives 0x34, 0x12. Signed callers cast to the
// unsigned type of the same width first.
Bytes LE(uint64_t v, int n) {
  Bytes b(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) b[static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// Copies the bit pattern rather than converting the number; memcpy does this without breaking the
// aliasing rules. Any type not 4 bytes wide is treated as 8 bytes wide.
template <typename T>
uint64_t Bits(T v) {
  if constexpr (sizeof(T) == 4) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
  } else {
    uint64_t u;
    std::memcpy(&u, &v, 8);
    return u;
  }
}

// Bytes one initial value takes, by variable class. The last entry is 0 because strings vary in
// length; Build writes their records separately and does not look this entry up.
constexpr int kRowWidth[6] = {1, 2, 4, 8, 4, 0};

}  // namespace

// The lowest extension level that includes the given directory word, or 0 for a word not tied to a
// level. Build uses it both ways: words in use raise the level, and the level decides how far the
// directory must reach.
uint32_t ExtensionThreshold(int word) {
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

std::vector<uint32_t> Layout::Boundaries() const {
  std::vector<uint32_t> v = {0,         signature, appHeader, functions, classes,
                             namedLists, instances, typeCounts, initDir,  extDir,
                             ioConfig,  progHeader, progList, checksum};
  for (uint32_t o : initLists) v.push_back(o);
  for (uint32_t o : extSections) v.push_back(o);
  for (uint32_t o : programCode) v.push_back(o);
  for (uint32_t o : namedListRecords) v.push_back(o);
  // A zero offset marks an unused slot. All zeros are dropped first, then a single one is put back
  // as the start of the image, so the result is sorted, distinct and begins with 0.
  v.erase(std::remove(v.begin(), v.end(), 0u), v.end());
  v.push_back(0);
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// Gives the float's bit pattern, not its rounded value: 1.0f becomes 0x3F800000.
int32_t IoParamReal(float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  return static_cast<int32_t>(bits);
}

// The byte count is rounded up to whole words, first character lowest. "ABCDE" with bytes = 6
// appends 0x44434241 and 0x00000045. Text beyond the given size is cut, and text that fills it
// exactly gets no terminating NUL.
void AppendIoText(std::vector<int32_t>* params, const std::string& text, size_t bytes) {
  for (size_t w = 0; w < (bytes + 3) / 4; ++w) {
    uint32_t word = 0;
    for (size_t i = 0; i < 4; ++i) {
      size_t at = 4 * w + i;
      uint8_t c = at < text.size() && at < bytes ? static_cast<uint8_t>(text[at]) : 0;
      word |= uint32_t{c} << (8 * i);
    }
    params->push_back(static_cast<int32_t>(word));
  }
}

Bytes EncodeIoRecord(const IoRecord& r) {
  Writer w;
  // The length counts the whole record: six 16-bit fields and the 32-bit type code make 16 bytes,
  // then 4 per parameter, so two parameters give 24.
  w.U16(static_cast<uint16_t>(16 + 4 * r.params.size()));
  w.U16(r.kind);
  w.U16(r.firstChannel);
  w.U16(r.slot);
  w.U16(r.group);
  w.U16(r.channelCount);
  w.U32(static_cast<uint32_t>(r.typeCode));
  for (int32_t p : r.params) w.U32(static_cast<uint32_t>(p));
  return w.Data();
}

ImageBuilder::ImageBuilder() = default;

ImageBuilder& ImageBuilder::SetName(const std::string& name) { name_ = name; return *this; }
ImageBuilder& ImageBuilder::SetIdentity(uint32_t id1, uint32_t id2) {
  appId1_ = id1;
  appId2_ = id2;
  return *this;
}
ImageBuilder& ImageBuilder::SetCodeIdentity(uint32_t id) { codeIdentity_ = id; return *this; }
ImageBuilder& ImageBuilder::SetCycleTime(uint32_t us) { cycleTime_ = us; return *this; }
ImageBuilder& ImageBuilder::SetStartStopped(bool stopped) { startMode_ = stopped ? 1 : 0; return *this; }
ImageBuilder& ImageBuilder::SetHeaderWords(uint32_t w10, uint32_t w14, uint16_t w22) {
  word10_ = w10;
  word14_ = w14;
  word22_ = w22;
  return *this;
}
ImageBuilder& ImageBuilder::SetChecksum(uint32_t c) { checksum_ = c; return *this; }
ImageBuilder& ImageBuilder::SetVersionWord(uint32_t v) { version_ = v; return *this; }
ImageBuilder& ImageBuilder::SetSignatureText(const std::string& t) { signature_ = t; return *this; }
ImageBuilder& ImageBuilder::SetFormatText(const std::string& t) { format_ = t; return *this; }

// The count is raised before use, so the first variable of a class gets index 1. An all-zero value
// still takes an index but leaves no initial-value record; use AddInitRecord to force one.
uint16_t ImageBuilder::AddVar(VarClass cls, const Bytes& init) {
  int c = static_cast<int>(cls);
  uint16_t index = ++varCount_[static_cast<size_t>(c)];
  bool nonzero = std::any_of(init.begin(), init.end(), [](uint8_t b) { return b != 0; });
  if (nonzero) init_[static_cast<size_t>(c)].push_back({index, init});
  return index;
}

uint16_t ImageBuilder::AddBool(bool v) { return AddVar(VarClass::Bit8, {static_cast<uint8_t>(v ? 1 : 0)}); }
uint16_t ImageBuilder::AddSint(int8_t v) { return AddVar(VarClass::Bit8, {static_cast<uint8_t>(v)}); }
uint16_t ImageBuilder::AddUsint(uint8_t v) { return AddVar(VarClass::Bit8, {v}); }
uint16_t ImageBuilder::AddInt(int16_t v) { return AddVar(VarClass::Bit16, LE(static_cast<uint16_t>(v), 2)); }
uint16_t ImageBuilder::AddUint(uint16_t v) { return AddVar(VarClass::Bit16, LE(v, 2)); }
uint16_t ImageBuilder::AddDint(int32_t v) { return AddVar(VarClass::Bit32, LE(static_cast<uint32_t>(v), 4)); }
uint16_t ImageBuilder::AddUdint(uint32_t v) { return AddVar(VarClass::Bit32, LE(v, 4)); }
// The zero test in AddVar sees the bit pattern, so -0.0 does get a record because its sign bit is
// set.
uint16_t ImageBuilder::AddReal(float v) { return AddVar(VarClass::Bit32, LE(Bits(v), 4)); }
uint16_t ImageBuilder::AddLint(int64_t v) { return AddVar(VarClass::Bit64, LE(static_cast<uint64_t>(v), 8)); }
uint16_t ImageBuilder::AddUlint(uint64_t v) { return AddVar(VarClass::Bit64, LE(v, 8)); }
uint16_t ImageBuilder::AddLreal(double v) { return AddVar(VarClass::Bit64, LE(Bits(v), 8)); }
uint16_t ImageBuilder::AddTime(uint32_t ms) { return AddVar(VarClass::Time, LE(ms, 4)); }

// The capacity list must grow in step with the string count, one byte per string in index order.
// The initial text is not compared with the capacity here; Build limits it to 255 bytes.
uint16_t ImageBuilder::AddString(uint8_t capacity, const std::string& init) {
  uint16_t index = ++varCount_[5];
  stringCaps_.push_back(capacity);
  if (!init.empty()) init_[5].push_back({index, Bytes(init.begin(), init.end())});
  return index;
}

// Reserves a run of consecutive indexes without initial values and returns the first: with 4
// variables present, a count of 3 returns 5 and leaves 7. Strings reserved this way get capacity 1
// each.
uint16_t ImageBuilder::AddVars(VarClass cls, uint16_t count) {
  uint16_t first = static_cast<uint16_t>(varCount_[static_cast<size_t>(cls)] + 1);
  varCount_[static_cast<size_t>(cls)] = static_cast<uint16_t>(varCount_[static_cast<size_t>(cls)] + count);
  if (cls == VarClass::String) stringCaps_.insert(stringCaps_.end(), count, 1);
  return first;
}

// Leaves the variable count alone and does not check the index against it. Records are written in
// the order added, including zero values and repeated indexes.
ImageBuilder& ImageBuilder::AddInitRecord(VarClass cls, uint16_t index, const Bytes& value) {
  init_[static_cast<size_t>(cls)].push_back({index, value});
  return *this;
}

uint16_t ImageBuilder::VarCount(VarClass cls) const { return varCount_[static_cast<size_t>(cls)]; }

// The row holds capacity minus one, so 100 is stored as 99 and 65536 still fits in 16 bits.
ImageBuilder& ImageBuilder::SetCapacity(VarClass cls, uint32_t capacity) {
  return SetTypeRowWord(static_cast<int>(cls), 0, static_cast<uint16_t>(capacity - 1));
}
ImageBuilder& ImageBuilder::SetHighestUsed(VarClass cls, uint16_t index) {
  return SetTypeRowWord(static_cast<int>(cls), 1, index);
}
ImageBuilder& ImageBuilder::SetHighestKept(VarClass cls, uint16_t index) {
  return SetTypeRowWord(static_cast<int>(cls), 2, index);
}
// Replaces one word of the rows Build computes; the last call for a word wins. The row must be 0
// to 7 and the word 0 to 5, as the indexes are not checked.
ImageBuilder& ImageBuilder::SetTypeRowWord(int row, int word, uint16_t value) {
  rowOverride_[static_cast<size_t>(row)][static_cast<size_t>(word)] = value;
  return *this;
}
ImageBuilder& ImageBuilder::SetTimerCount(uint32_t timers) { timers_ = timers; return *this; }
ImageBuilder& ImageBuilder::SetSfcCounts(uint32_t steps, uint32_t transitions) {
  steps_ = steps;
  transitions_ = transitions;
  return *this;
}
ImageBuilder& ImageBuilder::SetStringBufferMin(uint32_t bytes) { stringBufferMin_ = bytes; return *this; }
ImageBuilder& ImageBuilder::SetStringCapacities(const Bytes& caps) { stringCapsOverride_ = caps; return *this; }
ImageBuilder& ImageBuilder::SetInitOptions(uint32_t w) { initOptions_ = w; return *this; }
ImageBuilder& ImageBuilder::SetInitSection(const Bytes& s) { initSection_ = s; return *this; }

// The returned number is the program's position counted from 1, which is also how the default
// cycle list in Build refers to it.
uint16_t ImageBuilder::AddProgram(const std::vector<uint16_t>& code, uint16_t kind) {
  programs_.push_back({code, kind});
  return static_cast<uint16_t>(programs_.size());
}
ImageBuilder& ImageBuilder::SetCallDepth(uint16_t d) { callDepth_ = d; return *this; }
ImageBuilder& ImageBuilder::SetProgramTotal(uint32_t t) { programTotal_ = t; return *this; }

// Takes the place of the "MAIN" list that Build would otherwise make from all programs. It is
// written ahead of the lists from AddProgramList, whatever the order of the calls.
ImageBuilder& ImageBuilder::SetCycleList(const std::vector<uint16_t>& programs, const std::string& name) {
  cycleList_ = NamedList{name, programs};
  return *this;
}
ImageBuilder& ImageBuilder::AddProgramList(const std::string& name, const std::vector<uint16_t>& programs) {
  lists_.push_back({name, programs});
  return *this;
}

ImageBuilder& ImageBuilder::AddClass(uint16_t number, const std::string& name, uint16_t report) {
  classes_.push_back({number, report, name});
  return *this;
}
uint16_t ImageBuilder::AddInstance(uint16_t classNumber, uint32_t identity, bool builtin) {
  instances_.push_back({static_cast<uint16_t>(builtin ? 1 : 0), classNumber, identity});
  return static_cast<uint16_t>(instances_.size());
}
ImageBuilder& ImageBuilder::SetInstanceCapacity(uint32_t c) { instanceCapacity_ = c; return *this; }
ImageBuilder& ImageBuilder::SetInstanceKept(uint16_t h) { instanceKept_ = h; return *this; }
ImageBuilder& ImageBuilder::SetFixedInstanceSize(uint32_t b) { fixedInstanceSize_ = b; return *this; }
uint16_t ImageBuilder::AddFunction(const std::string& name) {
  functions_.push_back(name);
  return static_cast<uint16_t>(functions_.size());
}
ImageBuilder& ImageBuilder::SetFunctionCapacity(uint32_t c) { functionCapacity_ = c; return *this; }

ImageBuilder& ImageBuilder::SetExtensionLevel(uint32_t level) { extLevel_ = level; return *this; }
ImageBuilder& ImageBuilder::SetExtensionWord(int word, uint32_t value) {
  extValues_[static_cast<size_t>(word)] = value;
  return *this;
}
// Build stores the section's final offset in the directory word, replacing a value given by
// SetExtensionWord for the same word. Bytes set for the text or signal tables must have the form
// TableDirectory makes, because Build relocates their offsets.
ImageBuilder& ImageBuilder::SetExtensionSection(int word, const Bytes& section) {
  extSections_[static_cast<size_t>(word)] = section;
  return *this;
}

ImageBuilder& ImageBuilder::SetModbusConfig(uint32_t minTableSize, const std::vector<Bytes>& records) {
  Writer w;
  w.U32(minTableSize);
  w.U32(0);
  for (const Bytes& r : records) w.Raw(r);
  w.U16(0);
  w.U16(0);
  return SetExtensionSection(kExtModbus, w.Data());
}

ImageBuilder& ImageBuilder::SetBindingLists(const Bytes& partners, const Bytes& variables) {
  SetExtensionSection(kExtPartners, partners);
  return SetExtensionSection(kExtBoundVars, variables);
}

// A 600-byte value at offset 40 becomes records of 255, 255 and 90 bytes at 40, 295 and 550. An
// empty value writes no record, which matters because a zero length byte ends the list.
ImageBuilder& ImageBuilder::SetInstanceMemory(uint32_t size, uint32_t kept,
                                              const std::vector<std::pair<uint32_t, Bytes>>& init) {
  Writer w;
  w.U32(size);
  w.U32(kept);
  for (const auto& [offset, bytes] : init) {
    // A record holds at most 255 bytes; longer values take several records.
    for (size_t done = 0; done < bytes.size(); done += 255) {
      size_t n = std::min<size_t>(255, bytes.size() - done);
      w.U8(static_cast<uint8_t>(n));
      w.U32(offset + static_cast<uint32_t>(done));
      w.Raw(Bytes(bytes.begin() + static_cast<ptrdiff_t>(done),
                  bytes.begin() + static_cast<ptrdiff_t>(done + n)));
    }
  }
  w.U8(0);
  return SetExtensionSection(kExtInstanceMemory, w.Data());
}

namespace {

// Directory {u16 0, u16 count, u32 offset per table} followed by the tables,
// each 4-aligned. Offsets are relative to the section here; Build makes them
// absolute once the section is placed.
Bytes TableDirectory(const std::vector<Bytes>& tables) {
  Writer w;
  w.U16(0);
  w.U16(static_cast<uint16_t>(tables.size()));
  uint32_t dir = w.Pos();
  for (size_t i = 0; i < tables.size(); ++i) w.U32(0);
  for (size_t t = 0; t < tables.size(); ++t) {
    // Padding goes before a table, not after it. Two tables of 5 and 8 bytes follow a 12-byte
    // directory, so their offsets are 12 and 20.
    w.Align(4);
    w.Put32(dir + 4 * static_cast<uint32_t>(t), w.Pos());
    w.Raw(tables[t]);
  }
  return w.Data();
}

}  // namespace

ImageBuilder& ImageBuilder::SetTextTables(
    const std::vector<std::pair<uint32_t, std::vector<std::optional<std::string>>>>& tables) {
  std::vector<Bytes> encoded;
  for (const auto& [first, texts] : tables) {
    // {u32 first, u32 last, offsets from the table's start (0 = none), texts}.
    Writer w;
    w.U32(first);
    // The last number is inclusive: three texts starting at 10 give 12.
    w.U32(first + static_cast<uint32_t>(texts.size()) - 1);
    for (size_t i = 0; i < texts.size(); ++i) w.U32(0);
    for (size_t i = 0; i < texts.size(); ++i) {
      // A missing text keeps offset 0, while an empty string gets a real offset to a zero length
      // byte, so the two stay distinct.
      if (!texts[i]) continue;
      // The offset slots start at 8, after the two 32-bit numbers. These offsets stay relative to
      // the table; Build only relocates the directory that points to the tables.
      w.Put32(8 + 4 * static_cast<uint32_t>(i), w.Pos());
      size_t n = std::min<size_t>(255, texts[i]->size());
      w.U8(static_cast<uint8_t>(n));
      w.Raw(Bytes(texts[i]->begin(), texts[i]->begin() + static_cast<ptrdiff_t>(n)));
    }
    encoded.push_back(w.Data());
  }
  return SetExtensionSection(kExtTextTables, TableDirectory(encoded));
}

ImageBuilder& ImageBuilder::SetSignalTables(const std::vector<Bytes>& tables) {
  return SetExtensionSection(kExtSignalTables, TableDirectory(tables));
}

ImageBuilder& ImageBuilder::SetDataTables(const std::vector<DataTable>& tables) {
  // {u16 entries, u16 columns, u32 entry offsets}, then each entry {u16 type,
  // u16 index, u32 instance offset, values}; offsets relative to the
  // section until Build makes them absolute.
  std::vector<Bytes> encoded;
  for (const DataTable& t : tables) {
    Writer w;
    w.U16(static_cast<uint16_t>(t.entries.size()));
    w.U16(t.columns);
    uint32_t list = w.Pos();
    for (size_t i = 0; i < t.entries.size(); ++i) w.U32(0);
    for (size_t i = 0; i < t.entries.size(); ++i) {
      // The slots start at byte 4 of the table, and Build relies on that position when it
      // relocates them.
      w.Put32(list + 4 * static_cast<uint32_t>(i), w.Pos());
      const DataEntry& e = t.entries[i];
      w.U16(e.type);
      w.U16(e.index);
      w.U32(e.instanceOffset);
      w.Raw(e.values);
    }
    encoded.push_back(w.Data());
  }
  // Tells Build that this section holds relative offsets. Without it, a section given as raw bytes
  // is copied with its offsets unchanged.
  dataTablesRelative_ = true;
  return SetExtensionSection(kExtDataTables, TableDirectory(encoded));
}

ImageBuilder& ImageBuilder::AddIoRecord(const IoRecord& r) {
  ioRecords_.push_back(EncodeIoRecord(r));
  return *this;
}
// Replaces the records from AddIoRecord entirely. Build then adds no end record, only alignment,
// so the bytes must bring their own.
ImageBuilder& ImageBuilder::SetIoConfig(const Bytes& raw) { ioRaw_ = raw; return *this; }

// Works from the stored state without changing it, so it can be called again after further
// additions. Sections are appended in order, and offsets to later data start as zero and are
// patched. The checksum comes last because it covers the patched bytes.
Bytes ImageBuilder::Build(Layout* layoutOut) const {
  Layout L;
  Writer w;
  // Room for the image at once: the fixed parts, then what grows with the
  // application (about; the writer still grows past it).
  size_t room = 1024 + initSection_.size() + (stringCapsOverride_ ? stringCapsOverride_->size() : stringCaps_.size()) +
                (ioRaw_ ? ioRaw_->size() : 0) + 20 * (functions_.size() + classes_.size()) + 8 * instances_.size();
  for (const Program& p : programs_) room += 16 + 2 * p.code.size();
  for (const auto& records : init_) room += 12 * records.size();
  for (const auto& section : extSections_) room += section ? section->size() + 4 : 0;
  for (const Bytes& r : ioRecords_) room += r.size();
  for (const NamedList& l : lists_) room += 8 + l.name.size() + 2 * l.programs.size();
  w.Data().reserve(room);
  // The 64-byte header is reserved first and its offsets are filled in at the end. The words at
  // 0x18 and 0x34 are not written and stay zero.
  w.Data().resize(64, 0);
  w.Put32(0x00, version_);
  w.Put32(0x3C, codeIdentity_);

  // Signature section: the text, and 16 bytes later the format text.
  L.signature = w.Pos();
  w.Text(signature_, 16);
  w.Text(format_, 16);

  L.appHeader = w.Pos();
  w.Text(name_, 16);
  w.U32(word10_);
  w.U32(word14_);
  w.U32(cycleTime_);
  uint32_t sizeField = w.Pos();
  w.U32(0);  // image size, set at the end
  w.U16(startMode_);
  w.U16(word22_);
  w.U32(appId1_);
  w.U32(appId2_);

  // Type-count rows.
  L.typeCounts = w.Pos();
  std::array<std::array<uint16_t, 6>, 8> rows{};
  for (int r = 0; r < 6; ++r) {
    uint16_t n = varCount_[static_cast<size_t>(r)];
    // The first three words are capacity minus one, highest used and highest kept. Indexes start
    // at 1, so three variables need capacity 4 and give 3, 3, 3; row 4 has one more place and
    // gives 4, 3, 3.
    rows[static_cast<size_t>(r)] = {static_cast<uint16_t>(r == 4 ? n + 1 : n), n, n, 0, 0, 0};
  }
  rows[4][5] = static_cast<uint16_t>(timers_ - 1);
  rows[6] = {static_cast<uint16_t>(steps_ - 1), static_cast<uint16_t>(steps_ - 1),
             static_cast<uint16_t>(steps_ - 1), 0, 0, 0};
  rows[7] = {static_cast<uint16_t>(transitions_ - 1), static_cast<uint16_t>(transitions_ - 1),
             static_cast<uint16_t>(transitions_ - 1), 0, 0, 0};
  // Applied after all defaults, so an override also wins over the timer, step and transition
  // words.
  for (size_t r = 0; r < 8; ++r)
    for (size_t k = 0; k < 6; ++k)
      if (rowOverride_[r][k]) rows[r][k] = *rowOverride_[r][k];
  for (size_t r = 0; r < 8; ++r)
    for (size_t k = 0; k < 6; ++k) w.U16(rows[r][k]);
  // Byte 92 is word 4 of row 7 (7 * 12 + 8), so this 32-bit value covers the last two words of the
  // rows, including any override there.
  if (stringBufferMin_) w.Put32(L.typeCounts + 92, *stringBufferMin_);

  // Program header and list (code offsets patched once the code is placed).
  L.progHeader = w.Pos();
  // At least 1 even without programs, so that total - 1 does not wrap.
  uint32_t total = programTotal_ ? *programTotal_ : static_cast<uint32_t>(std::max<size_t>(programs_.size(), 1));
  w.U16(static_cast<uint16_t>(total - 1));
  w.U16(callDepth_);
  L.progList = w.Pos();
  for (const Program& p : programs_) {
    // Each entry takes 12 bytes, and the code loop depends on that when it patches this offset.
    // The size is in bytes, twice the number of code words; an all-zero entry ends the list.
    w.U32(0);
    w.U32(static_cast<uint32_t>(2 * p.code.size()));
    w.U16(p.kind);
    w.U16(0);
  }
  w.U32(0);
  w.U32(0);
  w.U32(0);

  // Custom functions and classes.
  L.functions = w.Pos();
  // By default one more than the number of functions, so the stored capacity minus one equals the
  // count.
  uint32_t fcap = functionCapacity_ ? *functionCapacity_ : static_cast<uint32_t>(functions_.size() + 1);
  w.U16(static_cast<uint16_t>(fcap - 1));
  w.U16(static_cast<uint16_t>(functions_.size()));
  for (const std::string& f : functions_) {
    w.U16(0);
    w.U16(0);
    w.Text(f, 16);
  }
  L.classes = w.Pos();
  w.U16(0);
  w.U16(static_cast<uint16_t>(classes_.size()));
  for (const Class& c : classes_) {
    w.U16(c.number);
    w.U16(c.report);
    w.Text(c.name, 16);
  }

  // Instances.
  L.instances = w.Pos();
  uint32_t icap = instanceCapacity_ ? *instanceCapacity_ : static_cast<uint32_t>(instances_.size() + 1);
  w.U16(static_cast<uint16_t>(icap - 1));
  w.U16(instanceKept_ ? *instanceKept_ : static_cast<uint16_t>(instances_.size()));
  w.U32(0);
  w.U32(0);
  w.U32(fixedInstanceSize_);
  for (const Instance& i : instances_) {
    w.U16(i.lookup);
    w.U16(i.classNumber);
    w.U32(i.identity);
  }
  w.U32(0);
  w.U32(0);

  // Named program lists: each record holds its name and then its list.
  L.namedLists = w.Pos();
  std::vector<NamedList> lists;
  if (cycleList_) {
    lists.push_back(*cycleList_);
  } else {
    // Without a cycle list, all programs run in a list named "MAIN", numbered from 1 in the order
    // they were added.
    NamedList all{"MAIN", {}};
    for (size_t i = 0; i < programs_.size(); ++i) all.programs.push_back(static_cast<uint16_t>(i + 1));
    lists.push_back(all);
  }
  lists.insert(lists.end(), lists_.begin(), lists_.end());
  for (const NamedList& l : lists) {
    uint32_t start = w.Pos();
    L.namedListRecords.push_back(start);
    // Two placeholders, for the record length and the list's offset within the record. "MAIN" with
    // programs 1 and 2 puts the list at 10 (4 + 4 + NUL, padded to even) and makes the record 16
    // bytes long.
    w.U16(0);
    w.U16(0);
    w.Raw(Bytes(l.name.begin(), l.name.end()));
    w.U8(0);
    w.Align(2);
    uint32_t listAt = w.Pos();
    for (uint16_t p : l.programs) w.U16(p);
    w.U16(0);
    w.Align(4);
    w.Put16(start, static_cast<uint16_t>(w.Pos() - start));
    w.Put16(start + 2, static_cast<uint16_t>(listAt - start));
  }
  // A zero length in place of a further record ends the lists.
  w.U16(0);
  w.Align(4);

  // Initial-value directory and its lists.
  L.initDir = w.Pos();
  // Eleven 32-bit words: eight list offsets, two left zero, and the options word at byte 40.
  w.Data().resize(w.Pos() + 44, 0);
  w.Put32(L.initDir + 40, initOptions_);
  for (int c = 0; c < 5; ++c) {
    uint32_t at = w.Pos();
    L.initLists[static_cast<size_t>(c)] = at;
    w.Put32(L.initDir + 4 * static_cast<uint32_t>(c), at);
    size_t width = static_cast<size_t>(kRowWidth[c]);
    for (const InitRecord& r : init_[static_cast<size_t>(c)]) {
      w.U16(r.index);
      // Keeps 4- and 8-byte values on a 4-byte boundary. Records are 4 bytes for widths 1 and 2, 8
      // bytes for width 4 and 12 for width 8; the zero end record has the same size as the others
      // in its list.
      if (width >= 4) w.U16(0);
      Bytes v = r.value;
      // Fits the value to the class width: shorter input is padded with high zero bytes, longer
      // input loses its high bytes.
      v.resize(width, 0);
      w.Raw(v);
      if (width == 1) w.U8(0);
    }
    w.Data().resize(w.Pos() + (width >= 4 ? 4 + width : 4), 0);  // end record
  }
  {
    uint32_t at = w.Pos();
    L.initLists[5] = at;
    w.Put32(L.initDir + 20, at);
    for (const InitRecord& r : init_[5]) {
      size_t n = std::min<size_t>(255, r.value.size());
      w.U16(r.index);
      w.U8(static_cast<uint8_t>(n));
      w.Raw(Bytes(r.value.begin(), r.value.begin() + static_cast<ptrdiff_t>(n)));
      w.U8(0);
      // Index, length, text and NUL take n + 4 bytes, so only an odd length needs a pad byte to
      // keep the next record even. "abc" takes 8 bytes in all.
      if (n % 2) w.U8(0);
    }
    w.U16(0);
    w.U16(0);
  }
  {
    uint32_t at = w.Pos();
    L.initLists[6] = at;
    w.Put32(L.initDir + 24, at);
    w.Raw(stringCapsOverride_ ? *stringCapsOverride_ : stringCaps_);
    w.U8(0);
    w.Align(4);
  }
  {
    uint32_t at = w.Pos();
    L.initLists[7] = at;
    w.Put32(L.initDir + 28, at);
    w.Raw(initSection_);
    w.U32(0);
  }

  // Extension directory: the level, then words 1 to the highest one read or given.
  L.extDir = w.Pos();
  uint32_t level = 0;
  int highest = 0;
  for (int k = 1; k < 22; ++k) {
    if (extValues_[static_cast<size_t>(k)] || extSections_[static_cast<size_t>(k)]) {
      level = std::max(level, ExtensionThreshold(k));
      highest = k;
    }
  }
  // A given level replaces the computed one but does not drop words already in use, since the
  // highest word is kept and can only grow below.
  if (extLevel_) level = *extLevel_;
  // Several words can share a level. If only word 15 is set, the level becomes 14, which also
  // includes word 16, so 16 words are written and the last one is zero.
  for (int k = 1; k < 22; ++k)
    if (ExtensionThreshold(k) != 0 && ExtensionThreshold(k) <= level) highest = std::max(highest, k);
  w.U32(level);
  for (int k = 1; k <= highest; ++k) w.U32(extValues_[static_cast<size_t>(k)].value_or(0));
  for (int k = 1; k < 22; ++k) {
    if (!extSections_[static_cast<size_t>(k)]) continue;
    w.Align(4);
    uint32_t at = w.Pos();
    L.extSections[static_cast<size_t>(k)] = at;
    w.Put32(L.extDir + 4 * static_cast<uint32_t>(k), at);
    const Bytes& s = *extSections_[static_cast<size_t>(k)];
    w.Raw(s);
    bool dataTables = k == kExtDataTables && dataTablesRelative_;
    if (k == kExtTextTables || k == kExtSignalTables || dataTables) {
      // Directory offsets were written relative to the section: make them
      // absolute (for data tables also each table's entry offsets, which
      // were written relative to their table).
      auto get32 = [&](uint32_t p) {
        const Bytes& d = w.Data();
        // The top byte is made unsigned before the shift, because shifting a value of 0x80 or more
        // by 24 would overflow int.
        return d[p] | (d[p + 1] << 8) | (d[p + 2] << 16) | (static_cast<uint32_t>(d[p + 3]) << 24);
      };
      uint16_t count = static_cast<uint16_t>(s[2] | (s[3] << 8));
      for (uint32_t t = 0; t < count; ++t) {
        uint32_t p = at + 4 + 4 * t;
        uint32_t table = get32(p) + at;
        // For a section placed at 1000, a stored offset of 12 becomes 1012. The entry offsets
        // below need this absolute position, both to find the table and as the base they are moved
        // by.
        w.Put32(p, table);
        if (!dataTables) continue;
        uint16_t entries = static_cast<uint16_t>(w.Data()[table] | (w.Data()[table + 1] << 8));
        for (uint32_t e = 0; e < entries; ++e) w.Put32(table + 4 + 4 * e, get32(table + 4 + 4 * e) + table);
      }
    }
  }
  w.Align(4);

  // I/O configuration.
  L.ioConfig = w.Pos();
  if (ioRaw_) {
    w.Raw(*ioRaw_);
  } else {
    for (const Bytes& r : ioRecords_) w.Raw(r);
    w.U16(0);
    w.U16(0);
  }
  w.Align(4);

  // Program code.
  for (size_t k = 0; k < programs_.size(); ++k) {
    uint32_t at = w.Pos();
    L.programCode.push_back(at);
    w.Put32(L.progList + 12 * static_cast<uint32_t>(k), at);
    for (uint16_t word : programs_[k].code) w.U16(word);
    // The padding is not counted in the code size already written to the program list.
    w.Align(4);
  }

  // Header offsets, image size and checksum.
  w.Put32(0x04, L.signature);
  w.Put32(0x08, L.appHeader);
  w.Put32(0x0C, L.functions);
  w.Put32(0x10, L.classes);
  w.Put32(0x14, L.namedLists);
  w.Put32(0x1C, L.instances);
  w.Put32(0x20, L.typeCounts);
  w.Put32(0x24, L.initDir);
  w.Put32(0x28, L.extDir);
  w.Put32(0x2C, L.ioConfig);
  w.Put32(0x30, L.progHeader);
  w.Put32(0x38, L.progList);
  L.checksum = w.Pos();
  // The size includes the 4 checksum bytes that are still to come.
  L.size = L.checksum + 4;
  w.Put32(sizeField, L.size);
  uint32_t sum = 0;
  // The sum runs over every byte before the checksum, modulo 2^32. It must follow the last patch,
  // the size field included, or it would not match the finished image.
  for (uint8_t b : w.Data()) sum += b;
  w.U32(checksum_ ? *checksum_ : sum);
  if (layoutOut) *layoutOut = L;
  return w.Data();
}

Bytes BindingPartnerRecord(uint16_t port, uint16_t flags, uint16_t first, uint16_t count,
                           const std::string& address) {
  Bytes r;
  // The length counts the whole record, itself included: five 16-bit fields, the address and its
  // NUL. A 9-character address gives 20.
  for (uint32_t v : {static_cast<uint32_t>(10 + address.size() + 1), uint32_t{port}, uint32_t{flags},
                     uint32_t{first}, uint32_t{count}}) {
    r.push_back(static_cast<uint8_t>(v));
    r.push_back(static_cast<uint8_t>(v >> 8));
  }
  r.insert(r.end(), address.begin(), address.end());
  r.push_back(0);
  return r;
}

}  // namespace z9img
