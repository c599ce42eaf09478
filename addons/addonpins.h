// Operand access of the add-on custom blocks and functions: the pins of the
// kernel's block call (kernel/blockcall.h) and, beside them, the operand
// count (the word before the list), STRING operands, byte-array windows and
// the commands every custom function answers alike.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/blockcall.h"
#include "kernel/database.h"
#include "kernel/fbreg.h"
#include "platform/bytes.h"

struct AddonCall : Z9BlkCall {
  AddonCall(Z9Database* d, uint8_t* instance, const uint8_t* operands) : Z9BlkCall{d, instance, operands} {}

  uint16_t Count() const { return ops == nullptr ? 0 : z9::LoadLE16(ops - 2); }

  // STRING operand k: its buffer (capacity byte first), null for none.
  uint8_t* Str(int k) const;
  // Its current text (never longer than its capacity), "" for none.
  std::string Text(int k) const;
  bool StrLocked(int k) const { return LockedAs(k, Z9TYPE_STRING); }

  // An array of 8-bit values passed as its first element (operand k) and its
  // size in bytes (operand k + 1, a constant): the bytes inside the table,
  // the count cut to what the table holds (0 with data null when none).
  struct Bytes {
    uint8_t* data;
    uint32_t count;
  };
  Bytes Array8(int k) const;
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
