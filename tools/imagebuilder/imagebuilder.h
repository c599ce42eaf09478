// Code-image builder: writes a valid code image (the file the workbench
// downloads as the code or update file) from a description of the
// application. Written from the image format alone; it shares no code with
// the runtime's reader, so tests that build their images with it check the
// reader rather than echo it.
//
// Usage:
//   z9img::ImageBuilder b;
//   b.SetName("DEMO").SetIdentity(0x1234, 1).SetCycleTime(10000);
//   uint16_t x = b.AddDint(42);            // DINT variable, index 1, init 42
//   uint16_t s = b.AddString(20, "hi");    // STRING of capacity 20
//   uint16_t p = b.AddProgram({0x0001, 0x0000});  // raw instruction words
//   b.SetCycleList({p});
//   std::vector<uint8_t> image = b.Build();
//
// Indexes are answered 1-based, in the order of the calls, per storage class
// (8-bit, 16-bit, 32-bit, 64-bit, TIME, STRING), as the image numbers them.
// Capacities default to the highest index + 1; the TIME class always keeps
// one slot more, because the runtime refuses a TIME row whose highest index
// reaches capacity - 1. Everything defaulted can be overridden to build the
// unusual images that tests need; Layout tells where each part ended up.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace z9img {

using Bytes = std::vector<uint8_t>;

// Storage classes = type-count rows 0 to 5; rows 6 and 7 are SFC steps and
// transitions.
enum class VarClass : int { Bit8 = 0, Bit16 = 1, Bit32 = 2, Bit64 = 3, Time = 4, String = 5 };

// Extension directory words that hold section offsets.
enum ExtWord : int {
  kExtModbus = 2,
  kExtPublicVars = 4,
  kExtPartners = 5,
  kExtBoundVars = 6,
  kExtInstanceMemory = 9,
  kExtCodeBlocks = 10,
  kExtDataTables = 13,
  kExtCsv = 14,
  kExtTextTables = 15,
  kExtSignalTables = 16,
};
// Lowest extension level at which word n is read (0: never read).
uint32_t ExtensionThreshold(int word);

// Where the parts of a built image lie (byte offsets from its start).
struct Layout {
  uint32_t signature = 0, appHeader = 0, functions = 0, classes = 0, namedLists = 0,
           instances = 0, typeCounts = 0, initDir = 0, extDir = 0, ioConfig = 0,
           progHeader = 0, progList = 0, checksum = 0, size = 0;
  std::array<uint32_t, 8> initLists{};        // directory words 0 to 7 (0 = none)
  std::array<uint32_t, 22> extSections{};     // by extension word (0 = none)
  std::vector<uint32_t> programCode;          // code offset of program k at [k - 1]
  std::vector<uint32_t> namedListRecords;     // each record's offset
  // Ascending list of every part's start, for truncation tests.
  std::vector<uint32_t> Boundaries() const;
};

// One I/O configuration record (kind 6 = board record).
struct IoRecord {
  uint16_t kind = 6;
  uint16_t firstChannel = 0;
  uint16_t slot = 0;
  uint16_t group = 0;
  uint16_t channelCount = 0;
  int32_t typeCode = 0;
  std::vector<int32_t> params;
};
Bytes EncodeIoRecord(const IoRecord& r);
// Parameter words of an I/O record: a REAL as its float bits; a text as
// `bytes` NUL-padded bytes (cut to fit), appended as little-endian words
// (bytes is rounded up to whole words).
int32_t IoParamReal(float v);
void AppendIoText(std::vector<int32_t>* params, const std::string& text, size_t bytes);

class ImageBuilder {
 public:
  ImageBuilder();

  // --- Application header and identities ---
  ImageBuilder& SetName(const std::string& name);  // at most 15 characters
  ImageBuilder& SetIdentity(uint32_t appId1, uint32_t appId2);  // header 0x24, 0x28
  ImageBuilder& SetCodeIdentity(uint32_t identity);             // image header 0x3C
  ImageBuilder& SetCycleTime(uint32_t microseconds);            // 0 = free-running
  ImageBuilder& SetStartStopped(bool stopped);                  // start mode 0x20
  // The words the runtime copies to status bytes 44, 52 and 40.
  ImageBuilder& SetHeaderWords(uint32_t word10, uint32_t word14, uint16_t word22);
  // Default: a sum of every byte before it.
  ImageBuilder& SetChecksum(uint32_t checksum);
  // Signature fields, for images the signature test must refuse.
  ImageBuilder& SetVersionWord(uint32_t version);               // default 0x01
  ImageBuilder& SetSignatureText(const std::string& text);      // default "Z9RTI"
  ImageBuilder& SetFormatText(const std::string& text);         // default "1.00"

  // --- Variables (answer the new index) ---
  uint16_t AddBool(bool init = false);
  uint16_t AddSint(int8_t init = 0);
  uint16_t AddUsint(uint8_t init = 0);
  uint16_t AddInt(int16_t init = 0);
  uint16_t AddUint(uint16_t init = 0);
  uint16_t AddDint(int32_t init = 0);
  uint16_t AddUdint(uint32_t init = 0);
  uint16_t AddReal(float init = 0);
  uint16_t AddLint(int64_t init = 0);
  uint16_t AddUlint(uint64_t init = 0);
  uint16_t AddLreal(double init = 0);
  uint16_t AddTime(uint32_t ms = 0);
  // capacity 1 to 255; init is cut to the capacity by the runtime, not here.
  uint16_t AddString(uint8_t capacity, const std::string& init = "");
  // Variables without an initial-value record.
  uint16_t AddVars(VarClass cls, uint16_t count);
  // An initial-value record for an index, raw value bytes (1, 2, 4, 8 by
  // class; the characters for STRING). Records are written in call order.
  ImageBuilder& AddInitRecord(VarClass cls, uint16_t index, const Bytes& value);
  uint16_t VarCount(VarClass cls) const;

  // Type-count row words: capacity (word 0 + 1), highest index in use (word
  // 1), highest kept index (word 2). Defaults: capacity = count + 1 (+ 1 for
  // TIME), in use = kept = count.
  ImageBuilder& SetCapacity(VarClass cls, uint32_t capacity);
  ImageBuilder& SetHighestUsed(VarClass cls, uint16_t index);
  ImageBuilder& SetHighestKept(VarClass cls, uint16_t index);
  ImageBuilder& SetTypeRowWord(int row, int word, uint16_t value);  // any raw word
  ImageBuilder& SetTimerCount(uint32_t timers);                     // row 4 word 5 + 1
  ImageBuilder& SetSfcCounts(uint32_t steps, uint32_t transitions); // rows 6, 7 capacity
  ImageBuilder& SetStringBufferMin(uint32_t bytes);                 // u32 at row byte 92
  // Raw STRING capacity list (without its 0 end); default: the capacities of
  // the added STRINGs.
  ImageBuilder& SetStringCapacities(const Bytes& capacities);
  ImageBuilder& SetInitOptions(uint32_t word10);                    // directory word 10
  ImageBuilder& SetInitSection(const Bytes& section);               // directory word 7

  // --- Programs ---
  // Raw 16-bit instruction words; answers the program number (1-based).
  uint16_t AddProgram(const std::vector<uint16_t>& code, uint16_t kind = 0);
  ImageBuilder& SetCallDepth(uint16_t depth);        // 0 = the runtime's 16
  ImageBuilder& SetProgramTotal(uint32_t total);     // header word 0 + 1; default: added
  size_t ProgramCountAdded() const { return programs_.size(); }

  // --- Named program lists ---
  // The cycle's program order (first record); default: every program in order.
  ImageBuilder& SetCycleList(const std::vector<uint16_t>& programs,
                             const std::string& name = "MAIN");
  // Further records, e.g. "@@B" and "@@E".
  ImageBuilder& AddProgramList(const std::string& name, const std::vector<uint16_t>& programs);

  // --- Blocks and custom functions ---
  ImageBuilder& AddClass(uint16_t classNumber, const std::string& name, uint16_t reportFlag = 1);
  // builtin: looked up by class identifier (lookup flag 1) rather than by name.
  uint16_t AddInstance(uint16_t classNumber, uint32_t identity, bool builtin = false);
  ImageBuilder& SetInstanceCapacity(uint32_t capacity);  // list word 0 + 1
  ImageBuilder& SetInstanceKept(uint16_t highest);       // list word 1
  ImageBuilder& SetFixedInstanceSize(uint32_t bytes);
  uint16_t AddFunction(const std::string& name);         // 1-based index
  ImageBuilder& SetFunctionCapacity(uint32_t capacity);  // list word 0 + 1

  // --- Extension directory ---
  // Default level: the lowest that reads every word given.
  ImageBuilder& SetExtensionLevel(uint32_t level);
  // Value words: 1, 12, 18, 19, 21 (or any word, raw).
  ImageBuilder& SetExtensionWord(int word, uint32_t value);
  ImageBuilder& SetHeapSize(int32_t bytes) { return SetExtensionWord(18, static_cast<uint32_t>(bytes)); }
  ImageBuilder& SetProgramReserve(uint32_t n) { return SetExtensionWord(19, n); }
  // A section whose offset goes into an extension word (ExtWord).
  ImageBuilder& SetExtensionSection(int word, const Bytes& section);
  // Modbus configuration: u32 minimum table size, 4 bytes, then the records
  // (each beginning {u16 length, u16 kind}); the list end is added.
  ImageBuilder& SetModbusConfig(uint32_t minTableSize, const std::vector<Bytes>& records);
  // Raw lists (terminators included by the caller).
  ImageBuilder& SetPublicVarList(const Bytes& list) { return SetExtensionSection(kExtPublicVars, list); }
  ImageBuilder& SetBindingLists(const Bytes& partners, const Bytes& variables);
  // Instance memory: size, kept size and initial-value records {offset, bytes}.
  ImageBuilder& SetInstanceMemory(uint32_t size, uint32_t kept,
                                  const std::vector<std::pair<uint32_t, Bytes>>& init = {});
  // Text tables: each {first text number, texts}; a text is written as a
  // length byte and its characters (an absent text: std::nullopt).
  ImageBuilder& SetTextTables(
      const std::vector<std::pair<uint32_t, std::vector<std::optional<std::string>>>>& tables);
  // Signal tables: raw table bytes, offsets written by the directory.
  ImageBuilder& SetSignalTables(const std::vector<Bytes>& tables);
  // Data tables (numbered from 0): each has its column count and entries;
  // an entry names its target (type code, variable index, or a byte offset
  // into the instance memory when instanceOffset is not 0) and holds the
  // encoded values of all columns (for STRING: length byte and characters
  // per column).
  struct DataEntry {
    uint16_t type;
    uint16_t index;
    uint32_t instanceOffset;
    Bytes values;
  };
  struct DataTable {
    uint16_t columns;
    std::vector<DataEntry> entries;
  };
  ImageBuilder& SetDataTables(const std::vector<DataTable>& tables);

  // --- I/O configuration ---
  // Default: empty (just the end marker).
  ImageBuilder& AddIoRecord(const IoRecord& record);
  ImageBuilder& SetIoConfig(const Bytes& raw);  // given records, end marker included

  // --- Output ---
  Bytes Build(Layout* layout = nullptr) const;

 private:
  struct Program {
    std::vector<uint16_t> code;
    uint16_t kind;
  };
  struct NamedList {
    std::string name;
    std::vector<uint16_t> programs;
  };
  struct InitRecord {
    uint16_t index;
    Bytes value;
  };
  struct Instance {
    uint16_t lookup, classNumber;
    uint32_t identity;
  };
  struct Class {
    uint16_t number, report;
    std::string name;
  };

  uint16_t AddVar(VarClass cls, const Bytes& init);

  std::string name_ = "APP";
  uint32_t appId1_ = 1, appId2_ = 0, codeIdentity_ = 0, cycleTime_ = 0;
  uint16_t startMode_ = 0, word22_ = 0;
  uint32_t word10_ = 0, word14_ = 0;
  std::optional<uint32_t> checksum_;
  uint32_t version_ = 0x01;
  std::string signature_ = "Z9RTI", format_ = "1.00";

  std::array<uint16_t, 6> varCount_{};
  std::array<std::vector<InitRecord>, 6> init_;
  Bytes stringCaps_;
  std::optional<Bytes> stringCapsOverride_;
  std::array<std::array<std::optional<uint16_t>, 6>, 8> rowOverride_{};
  std::optional<uint32_t> stringBufferMin_;
  uint32_t timers_ = 1, steps_ = 1, transitions_ = 1;
  uint32_t initOptions_ = 0;
  Bytes initSection_;

  std::vector<Program> programs_;
  uint16_t callDepth_ = 0;
  std::optional<uint32_t> programTotal_;
  std::optional<NamedList> cycleList_;
  std::vector<NamedList> lists_;

  std::vector<Class> classes_;
  std::vector<Instance> instances_;
  std::optional<uint32_t> instanceCapacity_;
  std::optional<uint16_t> instanceKept_;
  uint32_t fixedInstanceSize_ = 0;
  std::vector<std::string> functions_;
  std::optional<uint32_t> functionCapacity_;

  std::optional<uint32_t> extLevel_;
  std::array<std::optional<uint32_t>, 22> extValues_{};
  std::array<std::optional<Bytes>, 22> extSections_{};
  bool dataTablesRelative_ = false;  // SetDataTables wrote section-relative offsets

  std::vector<Bytes> ioRecords_;
  std::optional<Bytes> ioRaw_;
};

// A bindings partner record (for SetBindingLists): its port, flags, first
// bound variable and their count, and its address.
Bytes BindingPartnerRecord(uint16_t port, uint16_t flags, uint16_t first, uint16_t count,
                           const std::string& address = "127.0.0.1");

}  // namespace z9img
