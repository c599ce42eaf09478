/*
 * Gives the application the controller's own services: thread priority, load, battery, reboot,
 * serial number, EEPROM cells and the clock. Most handlers keep nothing between calls and run
 * through AddonFn_Run. The two clock blocks report an instance size, so they answer the commands
 * themselves. EEPROM reads and writes share Eep_CellFor and so agree on where a cell lies.
 */
#include "addons/ctlblocks.h"

#include <bit>
#include <cmath>
#include <cstring>

#include "addons/addonhost.h"
#include "addons/addonpins.h"
#include "kernel/kclock.h"
#include "platform/debugprint.h"
#include "platform/host/hosttime.h"
#include "platform/host/nebsdk.h"
#include "platform/hwaccess.h"
#include "platform/threadprio.h"

namespace {

// -1 means nothing was applied yet; an applied priority is held at 0 or above, so the two cannot
// be confused.
LogicPriority g_lastPriority = {-1, -1};

bool SixtyFourBit(uint16_t type) {
  return type == Z9TYPE_LINT || type == Z9TYPE_LREAL || type == Z9TYPE_ULINT;
}

}  // namespace

bool Eep_CellFor(int32_t cell, uint16_t type, uint32_t* offset, uint32_t* size) {
  // The range test relies on the numeric order of the type codes: a new code placed between SINT
  // and ULINT would be accepted as well.
  bool known = type == Z9TYPE_BOOL || type == Z9TYPE_DINT || type == Z9TYPE_REAL || type == Z9TYPE_TIME ||
               (type >= Z9TYPE_SINT && type <= Z9TYPE_ULINT);
  if (!known) return false;
  // Cell 1 lies at offset 0 and cell 1000 at 3996, so this area ends at 4000. A 64-bit type falls
  // through and is refused, as the next range starts at 1001.
  if (cell >= 1 && cell <= 1000 && !SixtyFourBit(type)) {
    *offset = static_cast<uint32_t>(cell - 1) * 4;
    *size = 4;
    return true;
  }
  // Cell 1001 lies at 500 x 8 = 4000, right behind the 4-byte area, and cell 1200 at 5592.
  // Narrower types may use these cells too.
  if (cell >= 1001 && cell <= 1200) {
    *offset = static_cast<uint32_t>(cell - 501) * 8;
    *size = 8;
    return true;
  }
  return false;
}

LogicPriority Ctl_LastLogicPriority() { return g_lastPriority; }

// PRIORITY QUANTUM: the VM cycle thread's priority (held at 0..255) and its
// quantum, which a Linux scheduler has no use for and is only recorded.
int32_t Z9Ctl_SetLogicPrior(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 2, [](const AddonCall& c) {
    int32_t priority = c.Dint(0);
    priority = priority > 255 ? 255 : priority < 0 ? 0 : priority;
    // Records the priority after the limit, so 300 is kept as 255, but the quantum exactly as
    // given.
    g_lastPriority = {priority, c.Dint(1)};
    Thread_ApplyPriority(priority);
    // Affects the printed line only; the priority is already applied. Without the host's callback
    // the line reads "different handle".
    bool same = Addon_Host.onVmThread != nullptr && Addon_Host.onVmThread();
    Debug_Print("%s", same ? "the same handle\n" : "different handle\n");
  });
}

// SELECT | load in per mille (0 CPU, 1 memory, other 0).
int32_t Z9Ctl_GetSysUsage(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 2, [](const AddonCall& c) {
    int32_t select = c.Dint(0);
    // An unknown SELECT and a service the host has not filled in both end as null and answer 0.
    uint32_t (*fn)() = select == 0 ? Addon_Host.cpuLoad : select == 1 ? Addon_Host.memoryLoad : nullptr;
    c.SetDint(1, fn != nullptr ? static_cast<int32_t>(fn()) : 0);
  });
}

// BATTERY | TRUE when battery 1 or 2 reads good.
int32_t Z9Ctl_Battery(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 2, [](const AddonCall& c) {
    int32_t n = c.Dint(0);
    bool good = false;
    // The range check has to come before the index, since the array is addressed with n - 1.
    if (n == 1 || n == 2) good = BatteryLevel[n - 1] == 99;
    c.SetBool(1, good);
  });
}

// | TRUE, then the process ends with the reboot exit code.
int32_t Z9Ctl_Reboot(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 1, [](const AddonCall& c) {
    c.SetBool(0, true);
    neb_Reboot();
  });
}

// | eight DINTs: the serial number's bytes in order.
int32_t Z9Ctl_SerialNumber(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 8, [](const AddonCall& c) {
    // Zeroed first, so a byte the call leaves unwritten reads as 0.
    uint8_t sn[8] = {};
    Hw_GetSerialNumber(sn);
    for (int k = 0; k < 8; ++k) c.SetDint(k, sn[k]);
  });
}

// Type code, CELL, VALUE, OK.
int32_t Z9Ctl_EepRead(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 4, [](const AddonCall& c) {
    c.SetBool(3, false);
    // Operand 0 is the type code itself, taken raw and not looked up as a variable.
    uint16_t type = c.Op(0);
    uint32_t offset, size;
    uint8_t width;
    uint8_t* value = c.Typed(2, type, &width);
    // offset and size are set only when Eep_CellFor returns true, so nothing may use them before
    // this check.
    if (!Eep_CellFor(c.Dint(1), type, &offset, &size) || value == nullptr) return;
    uint8_t cell[8] = {};
    if (neb_ReadMemory(offset, cell, size, 1) != 1) return;
    // A locked variable keeps its value, yet the block still answers TRUE when the read succeeds.
    bool locked = c.LockedAs(2, type);
    // A cell full of 0xFF bytes decodes as NaN in both real types. Such a value never reaches the
    // application: the variable becomes 0 unless locked, and OK stays FALSE.
    bool nan = (type == Z9TYPE_REAL && std::isnan(std::bit_cast<float>(z9::LoadLE32(cell)))) ||
               (type == Z9TYPE_LREAL && std::isnan(std::bit_cast<double>(z9::LoadLE64(cell))));
    if (nan) {
      if (!locked) std::memset(value, 0, width);
      return;
    }
    // width is the size of the variable and size that of the cell. The value sits at the start of
    // the cell, so a DINT from cell 1001 takes the first 4 of the 8 bytes read.
    if (!locked) std::memcpy(value, cell, width);
    Hw_KickWatchdog();
    c.SetBool(3, true);
  });
}

int32_t Z9Ctl_EepWrite(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 4, [](const AddonCall& c) {
    c.SetBool(3, false);
    uint16_t type = c.Op(0);
    uint32_t offset, size;
    uint8_t width;
    const uint8_t* value = c.Typed(2, type, &width);
    if (!Eep_CellFor(c.Dint(1), type, &offset, &size) || value == nullptr) return;
    // Narrow values widened without sign; the rest of the cell zero.
    uint8_t cell[8] = {};
    std::memcpy(cell, value, width);
    neb_EnableEEPROM(1);
    // Any result other than 1 leaves OK at FALSE.
    if (neb_WriteMemory(offset, cell, size, 1) != 1) return;
    Hw_KickWatchdog();
    c.SetBool(3, true);
  });
}

// EN YEAR MONTH DAY HOUR MINUTE SECOND; instance: previous EN.
int32_t Z9Ctl_TimeSet(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops) {
  switch (command) {
    // The two commands share the answer 1 with different meanings: one byte of instance memory,
    // and operand types accepted.
    case Z9FB_CMD_GET_INSTANCE_SIZE:
    case Z9FB_CMD_CHECK_TYPES:
      return 1;
    case Z9FB_CMD_INIT_INSTANCE:
    case Z9FB_CMD_EXIT_INSTANCE:
      // With the byte cleared, an EN that is already TRUE at the first run counts as a rising
      // edge.
      if (instance != 0) *VmMem_As<uint8_t>(instance) = 0;
      return 0;
    case Z9FB_CMD_RUN:
      break;
    default:
      return 0;
  }
  if (db == nullptr || instance == 0 || ops == nullptr || z9::LoadLE16(ops - 2) < 7) return 0;
  AddonCall c{db, VmMem_As<uint8_t>(instance), ops};
  bool en = c.Bool(0);
  bool rising = en && c.inst[0] == 0;
  // Stored on every run, before the early return, so that holding EN sets the clock once. EN of 0,
  // 1, 1, 0, 1 sets it on the second and fifth runs.
  c.inst[0] = en ? 1 : 0;
  if (!rising) return 0;
  // Starts from the current local time, so a field without a pin here keeps a valid value.
  HostLocalTime t = HostTime_LocalNow();
  t.year = c.Dint(1);
  t.month = c.Dint(2);
  t.day = c.Dint(3);
  t.hour = c.Dint(4);
  t.minute = c.Dint(5);
  t.second = c.Dint(6);
  HostTime_SetLocal(t);  // refused when the fields are no date and time
  return 0;
}

// | YEAR MONTH DAY WEEKDAY HOUR MINUTE SECOND from the clock snapshot.
int32_t Z9Ctl_TimeGet(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* ops) {
  switch (command) {
    case Z9FB_CMD_GET_INSTANCE_SIZE: return 4;
    case Z9FB_CMD_CHECK_TYPES: return 1;
    case Z9FB_CMD_RUN: break;
    default: return 0;
  }
  if (db == nullptr || instance == 0 || ops == nullptr || z9::LoadLE16(ops - 2) < 7) return 0;
  // The handler stores nothing in its instance, so the call record gets null for it, although a
  // run without an instance is refused above.
  AddonCall c{db, nullptr, ops};
  // One snapshot serves all seven pins, so they belong to the same moment even when a minute or
  // day is turning over.
  ClockSnapshot s = Z9Clock_Snapshot();
  // The order is the pin order, with the weekday between day and hour; moving an entry would move
  // its pin.
  const uint16_t fields[7] = {s.year, s.month, s.day, s.dayOfWeek, s.hour, s.minute, s.second};
  for (int k = 0; k < 7; ++k) c.SetDint(k, fields[k]);
  return 0;
}
