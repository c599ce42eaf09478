/*
 * Gives applications access to runtime status, the kernel clock, the event log and a few run-time
 * switches. Each handler wraps the database and its operands in a call object, reads inputs from
 * operand 1 upward, writes its result to operand 0 and returns 1. The switches and most status
 * queries work on the one shared status record in the database. Log text passes through the
 * integer formatter at the end, which bounds both what it reads and what it writes.
 */
#include "stdlib/sysfn.h"

#include <cstdio>
#include <cstring>

#include "kernel/errlog.h"
#include "kernel/heap.h"
#include "kernel/kclock.h"
#include "kernel/vmstring.h"
#include "stdlib/blockpins.h"
#include "stdlib/strfn.h"

namespace {

bool Locked(const Z9BlkCall& c, int k, uint8_t bit) { return Z9Str_Locked(c.db, c.Op(k), bit); }

Z9Status* St(const Z9BlkCall& c) { return Z9Db_Status(c.db); }

// Clears first and sets second, so a bit named in both masks ends up set. For example, state 0x05
// with set 0x02 and clear 0x01 becomes 0x06.
void SetState(Z9Status* st, uint16_t set, uint16_t clear) {
  st->state = static_cast<uint16_t>((st->state & ~clear) | set);
}

// The divisions by 1000 drop the remainder, so 1999 reads as 1. An unknown selector gives 0, which
// the application cannot tell from a genuine zero.
int32_t SysInfo(const Z9BlkCall& c, int32_t sel) {
  const Z9Status* st = St(c);
  switch (sel) {
    case 0: return static_cast<int32_t>(st->cycleTime);
    case 1: return static_cast<int32_t>(st->cycleTime / 1000);
    case 2: return static_cast<int32_t>(st->lastCycle);
    case 3: return static_cast<int32_t>(st->lastCycle / 1000);
    case 4: return static_cast<int32_t>(st->longestCycle);
    case 5: return static_cast<int32_t>(st->longestCycle / 1000);
    case 6: return static_cast<int32_t>(st->cycleClock);
    case 7: return static_cast<int32_t>(st->overruns);
    case 8: return static_cast<int32_t>(st->cycleCount);
    case 9: return static_cast<int32_t>(st->appWord22);
    case 10: return static_cast<int32_t>(st->appWord10);
    case 11: return static_cast<int32_t>(st->checksum);
    case 12: return static_cast<int32_t>(st->appWord14);
    case 13: return (st->state & Z9ST_ERROR_STOP) ? 1 : 0;
    case 14: {
      VmAddr heap = Z9Db_Table<Z9ExecContext>(c.db, Z9DB_EXEC)->heapCtl;
      // A zero control address means there is no heap to ask, so it reports no free space.
      return heap == 0 ? 0 : Z9Heap_FreeSpace(heap);
    }
    case 15: return static_cast<int32_t>(Z9Db_TotalSize(c.db->table));
    case 16: return static_cast<int32_t>(st->runSeconds);
    case 17: return (st->options & 0x10) ? 1 : 0;
    case 18: return (st->options & 0x40) ? 1 : 0;
    case 19: return static_cast<int32_t>(st->lockCount);
    case 20: {
      int32_t n = 0;
      // Slots of kind 0 and 3 are left out: kinds 0, 1, 3, 2 count as 2.
      for (const Z9Breakpoint& b : st->breakpoints) n += (b.kind != 0 && b.kind != 3) ? 1 : 0;
      return n;
    }
    default: return 0;
  }
}

// SYS_INFO (D; SEL D).
Z9VMSF_HANDLER(SysInfoFn) {
  Z9BlkCall c{db, nullptr, operands};
  if (!Locked(c, 0, Z9LOCK_32BIT)) c.SetDint(0, SysInfo(c, c.Dint(1)));
  return 1;
}

// CURRENT_TIME (D), CURRENT_DATE (D): the kernel clock.
Z9VMSF_HANDLER(CurrentTime) {
  Z9BlkCall c{db, nullptr, operands};
  if (!Locked(c, 0, Z9LOCK_32BIT)) c.SetDint(0, static_cast<int32_t>(Z9Clock_TimeOfDay()));
  return 1;
}
Z9VMSF_HANDLER(CurrentDate) {
  Z9BlkCall c{db, nullptr, operands};
  if (!Locked(c, 0, Z9LOCK_32BIT)) c.SetDint(0, static_cast<int32_t>(Z9Clock_Date()));
  return 1;
}

// RAISE_EVENT (B; CODE D, ARG D, VALUE D): queued even with a locked output.
Z9VMSF_HANDLER(RaiseEvent) {
  Z9BlkCall c{db, nullptr, operands};
  // CODE and ARG keep only their low 16 bits, read as signed: 65537 arrives as 1 and 65535 as -1.
  // VALUE passes at full width.
  Z9Log_PushError(db, static_cast<int16_t>(c.Dint(1) & 0xFFFF), static_cast<int16_t>(c.Dint(2)), c.Dint(3));
  c.SetBool(0, true);
  return 1;
}

// PAUSE_IF (B; IN B): TRUE clears the running and held flags.
Z9VMSF_HANDLER(PauseIf) {
  Z9BlkCall c{db, nullptr, operands};
  if (c.Bool(1)) SetState(St(c), 0, Z9ST_RUNNING | Z9ST_HELD);
  c.SetBool(0, true);
  return 1;
}

// VAR_EVENTS_ENABLE (B; IN B): switches the production of public variable values.
Z9VMSF_HANDLER(VarEventsEnable) {
  Z9BlkCall c{db, nullptr, operands};
  // Read before the output is written, so both operands may name the same variable. The status
  // flag is inverted: it is set while publishing is off.
  bool on = c.Bool(1);
  if (on)
    SetState(St(c), 0, Z9ST_NO_PUBLISH);
  else
    SetState(St(c), Z9ST_NO_PUBLISH, 0);
  c.SetBool(0, on);
  return 1;
}

// SET_CSV_SEPARATORS (B; SEP STR, DEC STR): both exactly one character.
Z9VMSF_HANDLER(SetCsvSeparators) {
  Z9BlkCall c{db, nullptr, operands};
  if (Locked(c, 0, Z9LOCK_8BIT)) return 1;
  // Both texts are checked before either is stored, so a bad second one leaves the first separator
  // unchanged too.
  bool ok = Z9VMStr_Length(db, c.Op(1)) == 1 && Z9VMStr_Length(db, c.Op(2)) == 1;
  if (ok) {
    St(c)->listSeparator = Z9VMStr_Chars(db, c.Op(1))[0];
    St(c)->decimalPoint = Z9VMStr_Chars(db, c.Op(2))[0];
  }
  c.SetBool(0, ok);
  return 1;
}

// LOG_PRINT (B; FMT STR, A1..A4 D): the formatted text as a message event.
Z9VMSF_HANDLER(LogPrint) {
  Z9BlkCall c{db, nullptr, operands};
  if (Locked(c, 0, Z9LOCK_8BIT)) return 1;
  const int32_t args[4] = {c.Dint(2), c.Dint(3), c.Dint(4), c.Dint(5)};
  char text[512];
  const char* fmt = Z9VMStr_Chars(db, c.Op(1));
  // A missing format string is treated as empty, and an empty message is still reported.
  Z9Sys_FormatInts(fmt ? fmt : "", fmt ? Z9VMStr_Length(db, c.Op(1)) : 0, args, text, sizeof text);
  // The text goes in as an argument, so percent signs left in it are not interpreted a second
  // time.
  Z9Log_Report("%s", text);
  c.SetBool(0, false);
  return 1;
}

// The third column counts the output as well: LOG_PRINT has 6 for its result, the format and four
// arguments.
const Z9VMSf_Row kRows[] = {
    {80, "LOG_PRINT", 6, &LogPrint},
    {94, "RAISE_EVENT", 4, &RaiseEvent},
    {113, "SYS_INFO", 2, &SysInfoFn},
    {118, "CURRENT_TIME", 1, &CurrentTime},
    {119, "CURRENT_DATE", 1, &CurrentDate},
    {136, "PAUSE_IF", 2, &PauseIf},
    {156, "VAR_EVENTS_ENABLE", 2, &VarEventsEnable},
    {198, "SET_CSV_SEPARATORS", 3, &SetCsvSeparators},
};

}  // namespace

std::span<const Z9VMSf_Row> Z9Sys_Rows() { return kRows; }

// Returns the length without the terminator. The format is read by count and needs no terminating
// zero; with size 0 nothing is written.
size_t Z9Sys_FormatInts(const char* format, size_t count, const int32_t args[4], char* out, size_t size) {
  if (size == 0) return 0;
  size_t len = 0;
  int next = 0;
  auto put = [&](const char* s, size_t n) {
    // Keeps one byte free for the terminator; excess text is dropped silently.
    for (size_t k = 0; k < n && len + 1 < size; ++k) out[len++] = s[k];
  };
  size_t i = 0;
  while (i < count) {
    if (format[i] != '%') {
      put(format + i, 1);
      ++i;
      continue;
    }
    // A conversion: flags, width, precision, length letters, the letter.
    size_t j = i + 1;
    while (j < count && std::strchr("-+ #0", format[j]) != nullptr && format[j] != '\0') ++j;
    size_t widthStart = j;
    while (j < count && format[j] >= '0' && format[j] <= '9') ++j;
    // At most three digits each for width and precision, so %1000d is copied as plain text.
    bool sane = j - widthStart <= 3;
    if (j < count && format[j] == '.') {
      size_t p = ++j;
      while (j < count && format[j] >= '0' && format[j] <= '9') ++j;
      sane = sane && j - p <= 3;
    }
    while (j < count && (format[j] == 'l' || format[j] == 'h')) ++j;
    if (j < count && format[j] == '%' && j == i + 1) {
      put("%", 1);
      i = j + 1;
      continue;
    }
    // The zero test is needed because strchr also matches the terminator. Only accepted
    // conversions use up an argument: "%s %d" with 7 first gives "%s 7".
    if (j >= count || !sane || std::strchr("diuxXoc", format[j]) == nullptr || format[j] == '\0' || next >= 4) {
      // Not an integer conversion (or no argument left): copied as it stands.
      put(format + i, 1);
      ++i;
      continue;
    }
    // Rebuild the conversion with the length letters dropped: the argument
    // is always a 32-bit int.
    char conv[16];
    size_t n = 0;
    // Stops at 14 characters, leaving room for the conversion letter and the terminator.
    for (size_t k = i; k < j && n < sizeof conv - 2; ++k)
      if (format[k] != 'l' && format[k] != 'h') conv[n++] = format[k];
    conv[n++] = format[j];
    conv[n] = '\0';
    char piece[512];
    int w = std::snprintf(piece, sizeof piece, conv, args[next++]);
    // snprintf returns the untruncated length: %600d gives 600, but only 511 characters are in the
    // buffer.
    if (w > 0) put(piece, static_cast<size_t>(w) < sizeof piece ? static_cast<size_t>(w) : sizeof piece - 1);
    i = j + 1;
  }
  out[len] = '\0';
  return len;
}
