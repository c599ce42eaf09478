// Operand access of the add-on custom blocks and functions: the operand list
// of a call (u16 variable indexes, the word before them their count), pins
// read and written through it (an output is written only while its lock bit
// is clear, and an index outside its table reads 0 and writes nothing), STRING
// operands, byte-array windows and the commands every custom function answers
// alike.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/database.h"
#include "kernel/fbreg.h"
#include "platform/bytes.h"

struct AddonCall {
  Z9Database* db;
  uint8_t* inst;       // instance data, null for functions
  const uint8_t* ops;  // operand indexes (null outside a run)

  uint16_t Op(int k) const { return z9::LoadLE16(ops + 2 * k); }
  uint16_t Count() const { return ops == nullptr ? 0 : z9::LoadLE16(ops - 2); }

  bool Bool(int k) const;
  int16_t Int(int k) const;
  int32_t Dint(int k) const;
  uint32_t Time(int k) const;
  float Real(int k) const;
  void SetBool(int k, bool v) const;
  void SetDint(int k, int32_t v) const;
  void SetReal(int k, float v) const;

  // Operand k as a variable of type code `type`: its address (null for
  // STRING, an unknown code or an index outside the table) and width.
  uint8_t* Typed(int k, uint16_t type, uint8_t* width) const;
  bool LockedAs(int k, uint16_t type) const;

  // STRING operand k: its buffer (capacity byte first), null for none.
  uint8_t* Str(int k) const;
  // Its current text (never longer than its capacity), "" for none.
  std::string Text(int k) const;
  bool StrLocked(int k) const;

  // An array of 8-bit values passed as its first element (operand k) and its
  // size in bytes (operand k + 1, a constant): the bytes inside the table,
  // the count cut to what the table holds (0 with data null when none).
  struct Bytes {
    uint8_t* data;
    uint32_t count;
  };
  Bytes Array8(int k) const;

  // The cycle clock of the status record (ms).
  uint32_t Now() const { return Z9Db_Status(db)->cycleClock; }
};

// The commands of a custom function (instance size 0): 9 answers 1, the
// others 0. True (with *answer) unless the call is a run with a database and
// at least `pins` operands, which the caller then performs (answering 0).
bool AddonFn_Command(uint16_t command, Z9Database* db, const uint8_t* ops, uint16_t pins,
                     int32_t* answer);

// Runs `body` (called with the AddonCall) for a custom function's run of at
// least `pins` operands; the other commands answer as AddonFn_Command says.
template <typename Body>
int32_t AddonFn_Run(uint16_t command, Z9Database* db, const uint8_t* ops, uint16_t pins, Body body) {
  int32_t answer;
  if (AddonFn_Command(command, db, ops, pins, &answer)) return answer;
  body(AddonCall{db, nullptr, ops});
  return 0;
}
