// The backup's side of one data pass: reads the records of the active
// controller and applies them, refusing anything that does not fit.
//
// Bytes come through a reader (the partner socket with its deadlines, or a
// buffer in tests and fuzzing); what the records change goes to the target:
// table pieces straight into the database, retain records and the schedule
// file through its callbacks. The pass ends complete at the end record (the
// settings block is then in the target) or failed at the first record that
// is cut short, out of range or refused.
#pragma once

#include <cstdint>

#include "redundancy/redwire.h"

struct RedReader {
  // Reads exactly n bytes; false when they do not arrive.
  bool (*read)(void* context, uint8_t* buffer, uint32_t n);
  void* context;
};

struct RedPassTarget {
  Z9Database* db;       // null: table pieces fail the pass
  uint32_t dbSize;
  void* context;
  void (*retainFlag)(void* context, uint32_t word);
  void (*retainBlock)(void* context, int block, const uint8_t* bytes);
  // The schedule file: start (the name passed the check), data, end. A false
  // answer fails the pass.
  bool (*fileStart)(void* context);
  bool (*fileData)(void* context, const uint8_t* bytes, uint32_t n);
  bool (*fileEnd)(void* context);
  RedSettings settings;  // filled by the end record
  uint32_t pieces;       // table pieces written
  const char* refusal;   // why the pass failed (null when it did not)
};

// True when the pass ended complete.
bool Red_ReceivePass(RedReader* reader, RedPassTarget* target);
