// Operand access for the I/O subsystem's blocks and custom functions: the
// operand list holds variable indexes (u16 each, count in the word before
// the list). Every read and write checks the index against its table (with
// instance memory, the offset against table 35); a write skips a locked
// variable.
#pragma once

#include <cstdint>

struct Z9Database;

struct IoPins {
  Z9Database* db;
  const uint8_t* ops;

  uint16_t Count() const;   // operands in the list
  uint16_t Op(int k) const;  // the index of operand k (0 past the list)
  bool Bool(int k) const;
  int32_t Dint(int k) const;
  float Real(int k) const;
  void SetBool(int k, bool v) const;
  void SetDint(int k, int32_t v) const;
  // Operand k as a variable of type code `type`: its value sign- or
  // zero-extended to 64 bits by the type (false for a type without an
  // integer value or an index outside its table).
  bool GetInteger(int k, uint16_t type, int64_t* v) const;
  // Writes the low bytes of v into operand k as type `type` (false when not
  // written: bad type or index; a locked variable is not written but the
  // call still answers true).
  bool SetInteger(int k, uint16_t type, uint64_t v) const;
};

// The command answers of the I/O custom functions and blocks: command 9
// answers 1, command 3 the instance size, every other command but 0
// answers 0. True when the command is not a run with a database and at
// least `need` operands (then *answer holds the answer).
bool IoPins_NotRun(uint16_t command, Z9Database* db, const uint8_t* ops, uint16_t need, int32_t instanceSize,
                   int32_t* answer);
