// One call of a block or custom function: the database, the instance bytes
// and the operand list, with the pins read and written through it. An output
// is written only while its lock bit is clear (unless the call says its
// outputs are never held), and an operand index outside its table reads 0
// and writes nothing. Every library's blocks use it.
#pragma once

#include <cstdint>

#include "kernel/database.h"
#include "platform/bytes.h"

// One call of a block: database, instance bytes and operand list.
struct Z9BlkCall {
  Z9Database* db;
  uint8_t* inst;        // instance data, null for blocks without state
  const uint8_t* ops;   // operand indexes, inputs first (null outside Run)
  // Outputs are written without the lock test (the serial port and queue
  // blocks, whose outputs are never held).
  bool ignoreLocks = false;

  uint16_t Op(int k) const { return z9::LoadLE16(ops + 2 * k); }

  bool Bool(int k) const;
  uint8_t Usint(int k) const;
  int16_t Int(int k) const;
  int32_t Dint(int k) const;
  uint32_t Time(int k) const;
  float Real(int k) const;
  double Lreal(int k) const;
  void SetBool(int k, bool v) const;
  void SetUsint(int k, uint8_t v) const;
  void SetInt(int k, int16_t v) const;
  void SetDint(int k, int32_t v) const;
  void SetTime(int k, uint32_t v) const;
  void SetReal(int k, float v) const;
  void SetLreal(int k, double v) const;

  // Operand k as a variable of type code `type`: its address in the table of
  // the type's size class (null for STRING, a code naming no type or an index
  // outside the table) and its storage width in bytes.
  uint8_t* Typed(int k, uint16_t type, uint8_t* width) const;
  // True when operand k's lock bit for the size class of `type` is set.
  bool LockedAs(int k, uint16_t type) const;

  // Instance fields.
  uint8_t& Byte(int offset) const { return inst[offset]; }
  uint32_t Word(int offset) const { return z9::LoadLE32(inst + offset); }
  void SetWord(int offset, uint32_t v) const { z9::StoreLE32(inst + offset, v); }

  // The cycle clock (status byte 28) and the run-time seconds (byte 240).
  uint32_t Now() const;
  uint32_t RunSeconds() const;
  uint32_t Options() const;
};
