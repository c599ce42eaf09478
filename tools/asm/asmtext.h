// Parser of the assembler's text form (see docs/asm.md) into a plain
// description of the application: header settings, variables, programs with
// their labelled instructions, and program lists. Operands are kept as
// written; the assembler resolves and encodes them with the opcode table.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace z9asm {

// One problem found in the text, with the line it is on (1-based).
struct Diag {
  int line = 0;
  std::string message;
};
std::string FormatDiag(const std::string& file, const Diag& d);

// An operand as written.
struct Operand {
  enum class Kind { Name, Raw, Int, Float, Text, List };
  Kind kind = Kind::Int;
  std::string name;        // Name: variable, label, program, step, ...; Text: the characters
  int64_t element = 0;     // Name: constant element offset of name[k]
  bool hasElement = false;
  int64_t intValue = 0;    // Int, Raw (#n)
  double floatValue = 0;   // Float
  std::vector<Operand> items;  // List
  int line = 0;
};

struct Instruction {
  int line = 0;
  std::string mnemonic;  // as written, lower case
  std::vector<Operand> operands;
};

struct Label {
  int line = 0;
  std::string name;
  size_t before = 0;  // index of the instruction the label names
};

struct Program {
  int line = 0;
  std::string name;
  uint16_t kind = 0;
  std::vector<Instruction> code;
  std::vector<Label> labels;
};

// Storage classes of variables, in type-count row order.
enum class VarClass : uint8_t { B8, B16, B32, B64, Time, String };

struct Variable {
  int line = 0;
  std::string name;
  std::string type;        // upper case: BOOL, DINT, ..., or a class name B8 ... STRING
  VarClass cls = VarClass::B32;
  uint8_t typeCode = 0;    // Z9TypeCode; 0 for a bare class name
  int explicitIndex = -1;  // @n
  uint16_t count = 1;      // array elements
  uint8_t capacity = 0;    // STRING
  std::vector<Operand> init;  // one per element, or a single one for all
};

// A named program list; the first one is the cycle's program order.
struct NamedList {
  int line = 0;
  std::string name;
  std::vector<Operand> programs;  // program names or numbers
};

// Directive-level settings of the application header and the image header.
struct Header {
  std::string name = "APP";
  uint32_t cycleUs = 0;
  uint16_t startMode = 0;  // 0 runs at start
  uint16_t callDepth = 0;  // 0 = 16
  uint32_t appId1 = 1, appId2 = 0;
  uint32_t codeId = 0;
  uint32_t word10 = 0, word14 = 0;
  uint16_t word22 = 0;
  int line = 0;
};

// Other named objects that code refers to.
struct Named {
  int line = 0;
  std::string name;
  std::vector<Operand> args;
};

struct Source {
  Header header;
  std::vector<Variable> vars;
  std::vector<Program> programs;
  std::vector<NamedList> lists;
  std::vector<Named> steps, transitions, functions, classes, instances;
  std::vector<Named> settings;   // other "name value..." directives, kept for the assembler
};

// Parses text; problems go to diags (parsing goes on after an error line).
Source Parse(const std::string& text, std::vector<Diag>& diags);

// Type name (upper case) to class and type code; false when unknown.
bool LookupType(const std::string& upper, VarClass& cls, uint8_t& typeCode);
const char* ClassName(VarClass c);

}  // namespace z9asm
