/*
 * Sits between the runtime and the controller's hardware library. Board accesses turn a slot
 * number into an address through g_slotTable, so Hw_InitSlotBases has to run before the first of
 * them; until then each base is 0. The fixed-width input and output functions share two loops that
 * move one byte per 2-byte step. The watchdog work is split by one atomic flag: callers set it,
 * and a detached thread clears it and refreshes the hardware.
 */
#include "platform/hwaccess.h"

#include <pthread.h>
#include <time.h>

#include <cstdio>

#include "platform/host/hostlog.h"
#include "platform/host/nebsdk.h"

SlotTableRec g_slotTable{};
std::atomic<uint8_t> WatchdogRefreshFlag{0};
std::atomic<uint16_t> BatteryLevel[2] = {99, 99};

namespace {

std::atomic<bool> g_watchdogThreadStarted{false};

void* WatchdogThreadProc(void*) {
  Hw_WatchdogThread();
  return nullptr;
}

// Answers -1 for other characters, the terminating zero included, which is how the caller notices
// a text that is too short.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Hw_InitSlotBases() {
  for (int n = 0; n < 8; ++n) g_slotTable.base[n] = _neb_get_slot_offset(n);
}

// One unsigned test covers both ends (a register access makes this call).
uint32_t Hw_GetSlotBase(int slot) { return static_cast<unsigned>(slot) < 8u ? g_slotTable.base[slot] : 0; }

int Hw_GetSerialNumber(uint8_t out[8]) {
  char text[17] = {};
  neb_GetSerialNumber(text, sizeof text);
  // Two digits make one byte: "3F" gives 3 * 16 + 15 = 63. The buffer starts zeroed, so digits
  // left unwritten count as invalid and their byte becomes 0.
  for (int i = 0; i < 8; ++i) {
    int hi = HexDigit(text[2 * i]);
    int lo = hi < 0 ? -1 : HexDigit(text[2 * i + 1]);
    out[i] = (hi < 0 || lo < 0) ? 0 : static_cast<uint8_t>(hi * 16 + lo);
  }
  return 0;
}

void Hw_ReadBatteryLevel(uint16_t* level) {
  uint16_t v = neb_GetBatteryLevel(1) == 1 ? 99 : 0;
  BatteryLevel[0].store(v);
  if (level) *level = v;
}

void Hw_StartWatchdog(uint32_t timeoutMs) {
  // The exchange lets one caller create the thread even when several start at once. If creation
  // fails the flag is taken back, so a later call tries again.
  if (!g_watchdogThreadStarted.exchange(true)) {
    pthread_t t;
    if (pthread_create(&t, nullptr, WatchdogThreadProc, nullptr) == 0) {
      pthread_detach(t);  // runs for the life of the process
    } else {
      HostLog(kHostLogError, "cannot start the watchdog refresh thread");
      g_watchdogThreadStarted.store(false);
    }
  }
  // The division drops the part below a second: 2500 ms becomes 2 s.
  neb_EnableWatchDog(1, static_cast<int>(timeoutMs / 1000));
  WatchdogRefreshFlag.store(1);
}

void Hw_WatchdogThread() {
  for (;;) {
    // Reading and clearing in one step keeps a kick that arrives during the refresh for the next
    // pass. Several kicks within one pass give one refresh, and without a kick the hardware timer
    // runs on.
    if (WatchdogRefreshFlag.exchange(0)) neb_RefreshWatchDog(1);
    timespec ts{1, 0};
    nanosleep(&ts, nullptr);
  }
}

void Hw_KickWatchdog() { WatchdogRefreshFlag.store(1); }

void Hw_StopWatchdog() { neb_DisableWatchDog(1); }

// --- Board registers -----------------------------------------------------------

uint8_t Board_ReadByte(int slot, uint32_t offset) { return _neb_inp(Hw_GetSlotBase(slot) + offset); }

void Board_WriteByte(int slot, uint32_t offset, uint8_t value) {
  _neb_outp(Hw_GetSlotBase(slot) + offset, value);
}

uint8_t Board_ReadId(int slot) { return Board_ReadByte(slot, 0); }

namespace {

// `bytes` inverted input bytes from + 2 on, low byte first.
uint32_t ReadInputs(int slot, int bytes) {
  uint32_t bits = 0;
  // With 2 bytes, 0xFE at + 2 and 0xFF at + 4 give 0x01 and 0x00, so the result is 0x0001. The
  // cast to a byte drops the high one bits that ~ produces after promotion to int.
  for (int i = 0; i < bytes; ++i)
    bits |= uint32_t{static_cast<uint8_t>(~Board_ReadByte(slot, 2 + 2 * static_cast<uint32_t>(i)))}
            << (8 * i);
  return bits;
}

// `bytes` output bytes from + 0 on, low byte first.
void WriteOutputs(int slot, int bytes, uint32_t bits) {
  // With 2 bytes, 0x1234 puts 0x34 at + 0 and 0x12 at + 2. Bits above the requested width are
  // dropped.
  for (int i = 0; i < bytes; ++i)
    Board_WriteByte(slot, 2 * static_cast<uint32_t>(i), static_cast<uint8_t>(bits >> (8 * i)));
}

}  // namespace

uint32_t Board_ReadDI8(int slot) { return ReadInputs(slot, 1); }
uint32_t Board_ReadDI16(int slot) { return ReadInputs(slot, 2); }
uint32_t Board_ReadDI32(int slot) { return ReadInputs(slot, 4); }
void Board_WriteDO8(int slot, uint32_t bits) { WriteOutputs(slot, 1, bits); }
void Board_WriteDO16(int slot, uint32_t bits) { WriteOutputs(slot, 2, bits); }
void Board_WriteDO32(int slot, uint32_t bits) { WriteOutputs(slot, 4, bits); }
void Board_WriteMixedDO8(int slot, uint32_t bits) { WriteOutputs(slot, 1, bits); }
void Board_WriteMixedDO16(int slot, uint32_t bits) { WriteOutputs(slot, 2, bits); }

void Board_WriteWord46(int slot, uint16_t value) {
  Board_WriteByte(slot, 4, static_cast<uint8_t>(value));
  Board_WriteByte(slot, 6, static_cast<uint8_t>(value >> 8));
}
