// Trace recorder (table 27): set-up and control from the VM code, one sample
// step per cycle, settings and data answers for the debugger.
#include "kernel/trace.h"

#include <algorithm>
#include <cstring>

#include "kernel/database.h"
#include "kernel/kclock.h"
#include "kernel/sfc.h"
#include "platform/bytes.h"

namespace {

// Value of BOOL variable index (8-bit table); an index past the table reads
// FALSE, so that a record taken from a saved image cannot read outside it.
bool ReadBool(const Z9Database* db, uint16_t index) {
  const auto* p = static_cast<const uint8_t*>(Z9Db_GetVarPtr(db, Z9TYPE_BOOL, index, nullptr, nullptr));
  return p != nullptr && *p != 0;
}
// The index when it names a BOOL variable, else 0 (none).
uint16_t CheckedIndex(const Z9Database* db, uint16_t index) {
  return Z9Db_GetVarPtr(db, Z9TYPE_BOOL, index, nullptr, nullptr) != nullptr ? index : 0;
}

uint32_t Now(const Z9Database* db) { return Z9Db_Status(db)->cycleClock; }

// n x period, saturated (a delay of more than 49 days is as good as forever).
uint32_t Times(uint32_t n, uint32_t period) {
  uint64_t v = static_cast<uint64_t>(n) * period;
  return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v);
}

// An edge of a trigger: v differs from the last value seen and matches the
// edge the flag asks for (set: falling).
bool Edge(bool v, uint8_t lastSeen, bool falling) { return v != (lastSeen != 0) && v != falling; }

void StopRecording(Z9TraceRec* r) {
  r->flags &= ~Z9TRACE_RECORDING;
  Z9Trace_Stamp(r);
}

// Start trigger and start delay; true when the recorder is recording after them.
bool StartStep(const Z9Database* db, Z9TraceRec* r, uint32_t now) {
  if (r->startTrigger != 0 && !(r->flags & Z9TRACE_STARTED)) {
    bool v = ReadBool(db, r->startTrigger);
    if (!(r->flags & Z9TRACE_RECORDING) && Edge(v, r->lastStart, r->flags & Z9TRACE_START_FALL)) {
      if (r->startDelay != 0)
        r->remaining = r->period != 0 ? Times(r->startDelay, r->period) : r->startDelay + 1u;
      else
        r->flags |= Z9TRACE_RECORDING;
      if (r->period != 0) r->last = now;
      r->flags |= Z9TRACE_STARTED;
    }
    r->lastStart = v ? 1 : 0;
  }
  if (!(r->flags & Z9TRACE_RECORDING) && r->remaining != 0) {
    if (r->period == 0) {
      --r->remaining;
    } else {
      r->remaining -= std::min(r->remaining, Z9VM_DayElapsed(now, r->last));
      r->last = now;
    }
    if (r->remaining == 0) {
      r->flags |= Z9TRACE_RECORDING;
      if (r->period != 0) r->last = now;
    }
  }
  return (r->flags & Z9TRACE_RECORDING) != 0;
}

// Stop delay or stop trigger after a sample.
void StopStep(const Z9Database* db, Z9TraceRec* r, uint32_t now) {
  if (r->remaining != 0) {
    r->remaining -= std::min(r->remaining, r->period != 0 ? r->period : 1u);
    if (r->remaining == 0) StopRecording(r);
    return;
  }
  if (r->stopTrigger == 0) return;
  bool v = ReadBool(db, r->stopTrigger);
  if (Edge(v, r->lastStop, r->flags & Z9TRACE_STOP_FALL)) {
    if (r->stopDelay != 0)
      r->remaining = r->period != 0 ? Times(r->stopDelay, r->period) : r->stopDelay;
    else
      StopRecording(r);
    if (r->period != 0) r->last = now;
  }
  r->lastStop = v ? 1 : 0;
}

}  // namespace

Z9TraceRec* Z9Trace_Record(const Z9Database* db) {
  if (db == nullptr) return nullptr;
  const Z9DbTable& t = db->table[Z9DB_TRACE];
  if (t.data == 0 || t.capacity < 1 || t.itemSize < sizeof(Z9TraceRec)) return nullptr;
  return VmMem_As<Z9TraceRec>(t.data);
}

void Z9Trace_Stamp(Z9TraceRec* rec) { Z9Clock_DateTime(0, &rec->date, &rec->timeOfDay, nullptr); }

void Z9Trace_Setup(Z9Database* db, const uint8_t* operand) {
  Z9TraceRec* r = Z9Trace_Record(db);
  if (r == nullptr) return;
  std::memset(r, 0, sizeof *r);
  if (operand == nullptr) return;
  auto word = [operand](int k) { return z9::LoadLE16(operand + 2 * k); };
  r->flags = word(0) & ~(Z9TRACE_RECORDING | Z9TRACE_FILLED | Z9TRACE_STARTED);
  r->period = static_cast<uint32_t>(word(1)) << 16 | word(2);
  r->startTrigger = CheckedIndex(db, word(3));
  r->stopTrigger = CheckedIndex(db, word(4));
  r->startDelay = word(5);
  r->stopDelay = word(6);
  uint16_t n = std::min<uint16_t>(word(7), Z9TRACE_VARS);
  for (uint16_t i = 0; i < n; ++i) r->vars[i] = CheckedIndex(db, word(8 + i));
  r->lastStart = ReadBool(db, r->startTrigger) ? 1 : 0;
  r->lastStop = ReadBool(db, r->stopTrigger) ? 1 : 0;
  if ((r->flags & (Z9TRACE_SETUP | Z9TRACE_AT_ONCE)) == (Z9TRACE_SETUP | Z9TRACE_AT_ONCE))
    r->flags |= Z9TRACE_STARTED | Z9TRACE_RECORDING;
  if (r->period != 0) r->last = Now(db);
}

void Z9Trace_Control(Z9Database* db, bool on) {
  Z9TraceRec* r = Z9Trace_Record(db);
  if (r == nullptr || !(r->flags & Z9TRACE_SETUP)) return;
  if (on) {
    if (r->flags & Z9TRACE_STARTED) return;
    r->flags |= Z9TRACE_STARTED | Z9TRACE_RECORDING;
    if (r->period != 0) r->last = Now(db);
  } else if (r->flags & Z9TRACE_RECORDING) {
    StopRecording(r);
  }
}

uint16_t Z9Trace_Sample(Z9Database* db, uint32_t) {
  Z9TraceRec* r = Z9Trace_Record(db);
  if (r == nullptr) return 0;
  if (!(r->flags & Z9TRACE_SETUP)) return r->flags;
  uint32_t now = Now(db);
  if (!StartStep(db, r, now)) return r->flags;
  if (r->period == 0) {
    ++r->last;
  } else {
    if (Z9VM_DayElapsed(now, r->last) < r->period) return r->flags;
    r->last = now;
  }
  if (++r->countLow == 0) ++r->countHigh;
  uint8_t sample = 0;
  for (int i = 0; i < Z9TRACE_VARS && r->vars[i] != 0; ++i)
    if (ReadBool(db, r->vars[i])) sample |= static_cast<uint8_t>(1u << i);
  // A position from a saved or raw-written record is taken modulo the buffer.
  if (r->position >= Z9TRACE_SAMPLES) r->position = 0;
  r->samples[r->position++] = sample;
  if (r->position == Z9TRACE_SAMPLES) {
    r->flags |= Z9TRACE_FILLED;
    if (r->flags & Z9TRACE_STOP_FULL) {
      r->flags &= ~Z9TRACE_RECORDING;
      return r->flags;
    }
    r->position = 0;
  }
  StopStep(db, r, now);
  return r->flags;
}

uint16_t Z9Trace_GetSettings(const Z9Database* db, uint8_t* out) {
  std::memset(out, 0, Z9Trace_SettingsSize());
  out[1] = 30;
  const Z9TraceRec* r = Z9Trace_Record(db);
  if (r == nullptr) return Z9Trace_SettingsSize();
  z9::StoreBE16(out + 2, r->flags);
  z9::StoreBE32(out + 4, r->period);
  z9::StoreBE16(out + 8, r->startDelay);
  z9::StoreBE16(out + 10, r->stopDelay);
  z9::StoreBE16(out + 12, r->startTrigger);
  z9::StoreBE16(out + 14, r->stopTrigger);
  for (int i = 0; i < Z9TRACE_VARS; ++i) z9::StoreBE16(out + 16 + 2 * i, r->vars[i]);
  return Z9Trace_SettingsSize();
}

uint16_t Z9Trace_GetData(const Z9Database* db, uint8_t* out) {
  std::memset(out, 0, Z9Trace_DataSize());
  z9::StoreBE16(out, Z9Trace_DataSize() - 2);
  Z9TraceRec* r = Z9Trace_Record(db);
  if (r == nullptr) return Z9Trace_DataSize();
  if (r->flags & Z9TRACE_RECORDING) Z9Trace_Stamp(r);
  z9::StoreBE32(out + 2, r->countHigh);
  z9::StoreBE32(out + 6, r->countLow);
  z9::StoreBE16(out + 10, r->flags);
  z9::StoreBE16(out + 12, std::min(r->position, Z9TRACE_SAMPLES));
  z9::StoreBE32(out + 14, r->date);
  z9::StoreBE32(out + 18, r->timeOfDay);
  std::memcpy(out + 22, r->samples, Z9TRACE_SAMPLES);
  return Z9Trace_DataSize();
}
