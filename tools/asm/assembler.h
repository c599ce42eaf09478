// The assembler: the parsed text form resolved into the application's
// image description (variables with their indexes, initial values and STRING
// capacities, encoded program code, program lists), which the code-image
// builder turns into a code image.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tools/asm/asmtext.h"

namespace z9asm {

// One variable's initial value: raw bits for the fixed-size classes, the
// text for STRING.
struct InitValue {
  VarClass cls = VarClass::B32;
  uint16_t index = 0;
  uint64_t bits = 0;
  std::string text;
};

struct ProgramCode {
  std::string name;
  uint16_t kind = 0;
  std::vector<uint16_t> words;
};

struct ListCode {
  std::string name;  // "" for the cycle list
  std::vector<uint16_t> programs;
};

struct ClassEntry {
  std::string name;
  uint16_t number = 0;
  uint16_t report = 1;
};

struct InstanceEntry {
  std::string name;    // not stored in the image
  uint16_t lookup = 0;  // nonzero: a built-in class found by its identifier
  uint16_t classNumber = 0;
  uint32_t identity = 0;
};

// Raw parts of the image kept as bytes.
enum RawTarget : int { kRawIo = 0, kRawInitSection = 1, kRawExt = 2 };  // kRawExt + word n

struct InstanceMemoryInit {
  uint32_t offset = 0;
  std::vector<uint8_t> bytes;
};

// Bytes written over the finished image, for what the statements do not
// give (the disassembler writes them). A patch starts inside the image or at
// its end, and extends it when it reaches past the end.
struct ImagePatch {
  uint32_t offset = 0;
  std::vector<uint8_t> bytes;
  int line = 0;
};

// A declared variable: where the assembler put it (not stored in the image).
struct Symbol {
  VarClass cls = VarClass::B32;
  uint8_t typeCode = 0;  // 0 for a bare class name
  uint16_t index = 0;    // first element
  uint16_t count = 1;
};

// Everything the image holds, resolved.
struct AppModel {
  Header header;
  // Per class (VarClass order): highest index in use, highest index whose
  // value an on-line change keeps, capacity - 1.
  std::array<uint16_t, 6> highest{}, kept{}, capMinus1{};
  std::vector<uint8_t> stringCaps;  // capacity of STRING index 1, 2, ...
  std::vector<InitValue> inits;
  std::vector<ProgramCode> programs;
  std::vector<ListCode> lists;
  uint16_t steps = 0, transitions = 0, timers = 0;  // highest index / count
  std::vector<std::string> functions;
  std::vector<ClassEntry> classes;
  std::vector<InstanceEntry> instances;

  // Variables by lower-case name, for tests that read them back.
  std::unordered_map<std::string, Symbol> symbols;

  // Settings the builder defaults when absent.
  std::optional<uint32_t> checksum, stringBufferMin, programTotal, extLevel;
  std::optional<uint32_t> instanceCapacity, functionCapacity;
  std::optional<uint16_t> instanceKept;
  uint32_t fixedInstanceSize = 0, initOptions = 0;
  std::array<std::optional<uint32_t>, 22> extWords{};  // value words (1, 12, 18, 19, 21, ...)
  std::optional<std::pair<uint32_t, uint32_t>> instanceMemory;  // size, kept
  std::vector<InstanceMemoryInit> instanceMemoryInit;
  // Raw bytes: I/O configuration, initial-value section (directory word 7),
  // extension sections (kRawExt + word).
  std::array<std::optional<std::vector<uint8_t>>, kRawExt + 22> raw{};
  // The finished image cut to this size, then patched (text only: an image
  // read back never has them).
  std::optional<uint32_t> imageSize;
  int imageSizeLine = 0;
  std::vector<ImagePatch> patches;
};

// The code image of a model, built with the code-image builder, then cut to
// the model's image size and patched. A cut or patch that does not fit the
// image is left out and reported to diags when given.
std::vector<uint8_t> BuildImage(const AppModel& m, std::vector<Diag>* diags = nullptr);

// Text to image in one step; empty with diags on errors.
std::vector<uint8_t> AssembleImage(const std::string& text, std::vector<Diag>& diags);

// Resolves a parsed source. Problems go to diags with their line.
AppModel Resolve(const Source& src, std::vector<Diag>& diags);

// Text to model in one step: parse and resolve.
AppModel Assemble(const std::string& text, std::vector<Diag>& diags);

}  // namespace z9asm
