/*
 * Puts the controller's hardware calls onto host resources. Register access goes to the backplane,
 * settings-backed queries read HostSettings_Get at the time of the call, and LED and slot
 * selections sit in atomics that the NebHost_ readers return. Both memories are files that
 * MapLocked maps on first use, with g_memMutex covering their pointers, flags and copies. The
 * watchdog thread shares only atomics and a wake-up condition with its callers: a refresh stores a
 * counter reading, and the thread ends the process once the current counter is further from it
 * than the timeout.
 */
#include "platform/host/nebsdk.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/host/atomicfile.h"
#include "platform/host/backplane.h"
#include "platform/host/hostlog.h"
#include "platform/host/hostpath.h"
#include "platform/host/hostregistry.h"
#include "platform/host/hostsettings.h"
#include "platform/host/hosttime.h"

namespace {

// ---- memories -------------------------------------------------------------

struct MappedFile {
  const char* name;
  uint32_t size;
  uint8_t* data = nullptr;
};

// Held during each copy as well as during mapping, so that NebHost_CloseMemories cannot unmap a
// memory while a read or write is inside it.
std::mutex g_memMutex;
MappedFile g_battery{"battery.bin", kNebBatteryBytes};
MappedFile g_eeprom{"eeprom.bin", kNebEepromBytes};
// One-shot permission: neb_EnableEEPROM sets it, and the next EEPROM write that passes the range
// and mapping checks clears it.
bool g_eepromArmed = false;
bool g_batteryLost = false;

// The caller holds g_memMutex. Once mapped, a memory is answered by the first test; after a
// failure data stays null, so the next access tries again.
bool MapLocked(MappedFile* m) {
  if (m->data) return true;
  std::string path = HostPath_HostFile(m->name);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    HostLog(kHostLogError, "cannot open %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  // A battery memory missing or shorter than its size has lost what it held,
  // as a controller's memory does when its battery ran flat.
  struct stat st {};
  // The size must be read before posix_fallocate, which extends a short file and would hide the
  // loss. A battery file of 1000 bytes is below 65536 and counts as lost; a longer file does not.
  bool lost = fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(m->size);
  if (m == &g_battery) g_batteryLost = lost;
  // Every block of the file is reserved before it is mapped: a page of a
  // shared mapping without disk behind it would fault at its first write
  // (SIGBUS) when the disk is full.
  int err = posix_fallocate(fd, 0, m->size);
  // posix_fallocate returns its error number instead of setting errno, so the message is built
  // from err.
  if (err != 0) {
    close(fd);
    HostLog(kHostLogError, "cannot reserve %u bytes for %s: %s", m->size, path.c_str(),
            strerror(err));
    return false;
  }
  void* p = mmap(nullptr, m->size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  // A shared mapping outlives its descriptor, so nothing has to keep fd open.
  close(fd);
  if (p == MAP_FAILED) {
    HostLog(kHostLogError, "cannot map %s: %s", path.c_str(), strerror(errno));
    return false;
  }
  m->data = static_cast<uint8_t*>(p);
  // What a short file still holds is not to be trusted either (the flag
  // word may sit in it): a lost memory starts blank.
  if (m == &g_battery && lost) memset(m->data, 0, m->size);
  if (m == &g_battery && lost)
    HostLog(kHostLogWarning, "battery memory lost: retain values start from their initial values "
            "(%s %s)", path.c_str(), st.st_size == 0 ? "is new" : "is shorter than its size");
  return true;
}

}  // namespace

bool NebHost_BatteryLost() {
  std::lock_guard<std::mutex> lock(g_memMutex);
  return g_batteryLost;
}

bool NebHost_OpenMemories() {
  std::lock_guard<std::mutex> lock(g_memMutex);
  // The EEPROM is not tried when the battery memory fails; its own first access would still map
  // it.
  return MapLocked(&g_battery) && MapLocked(&g_eeprom);
}

namespace {

void UnmapLocked(MappedFile* m) {
  if (m->data) munmap(m->data, m->size);
  m->data = nullptr;
}

MappedFile* MemoryOf(int mode) {
  return mode == 0 ? &g_battery : mode == 1 ? &g_eeprom : nullptr;
}

// Subtracting from the size avoids a sum that could wrap: offset 0xFFFFFFF0 plus length 0x20 would
// give 0x10 and seem to fit. At offset 8190 of the 8192-byte EEPROM, length 2 passes and 4 fails.
// The first test keeps the subtraction from going below zero.
bool InRange(const MappedFile* m, uint32_t offset, uint32_t length) {
  return offset <= m->size && length <= m->size - offset;
}

// ---- watchdog -------------------------------------------------------------

std::once_flag g_wdThreadOnce;
std::atomic<bool> g_wdArmed{false};
std::atomic<int64_t> g_wdTimeoutMs{0};
std::atomic<uint64_t> g_wdLastRefresh{0};  // HostTime_Counter at the last refresh

// Divides by whole counts per millisecond, so the frequency must be at least 1000. With 10,000,000
// counts per second, 25,000 counts give 2 ms.
uint64_t CounterMs(uint64_t counts) {
  return counts / (HostTime_CounterFrequency() / 1000u);
}

// The watchdog thread sleeps until the timeout could have passed; arming and
// disarming wake it at once. A replaced time source (a test's fake clock)
// moves without it: then it looks at least every kWdLongestWaitMs.
constexpr int64_t kWdLongestWaitMs = 250;
constexpr int64_t kWdLongestSystemWaitMs = 3600000;
// Never destroyed: the detached thread may wait on them while the process ends.
std::mutex& g_wdWakeLock = *new std::mutex;
std::condition_variable& g_wdWake = *new std::condition_variable;

void WakeWatchdog() {
  { std::lock_guard<std::mutex> hold(g_wdWakeLock); }
  g_wdWake.notify_all();
}

// Runs until the process ends; disarming only makes it skip the check. A refresh does not wake it:
// when its wait ends it finds the newer reading and waits for what is left of the timeout.
void WatchdogThread() {
  uint32_t generation = HostTime_SourceGeneration();
  int64_t waitMs = 10;
  for (;;) {
    {
      std::unique_lock<std::mutex> hold(g_wdWakeLock);
      g_wdWake.wait_for(hold, std::chrono::milliseconds(waitMs));
    }
    waitMs = HostTime_SourceIsSystem() ? kWdLongestSystemWaitMs : kWdLongestWaitMs;
    int64_t timeout = g_wdTimeoutMs.load();
    if (!g_wdArmed.load() || timeout <= 0) continue;
    uint64_t now = HostTime_Counter();
    uint64_t last = g_wdLastRefresh.load();
    // A replaced time source (a test's fake clock) restarts the timeout, as
    // does a reading before the last refresh.
    if (uint32_t g = HostTime_SourceGeneration(); g != generation || now < last) {
      generation = g;
      g_wdLastRefresh.compare_exchange_strong(last, HostTime_Counter());
      continue;
    }
    uint64_t elapsed = CounterMs(now - last);
    // The armed flag is read again so that a disarm since the first test still prevents the exit.
    if (elapsed > static_cast<uint64_t>(timeout) && g_wdArmed.load()) {
      HostLog(kHostLogError, "watchdog not refreshed for %lld ms: ending with exit code %d",
              static_cast<long long>(timeout), kNebExitWatchdog);
      fflush(nullptr);
      // _exit skips exit handlers and static destructors, which could hang on whatever stalled the
      // program. It does not flush stdio either, hence the fflush before it.
      _exit(kNebExitWatchdog);
    }
    // The extra millisecond matches the strict comparison above. With a timeout of 2000 and 500
    // elapsed, the thread waits 1501 ms and looks again at 2001, the first value that counts as
    // expired.
    int64_t left = timeout - static_cast<int64_t>(elapsed) + 1;
    if (left < waitMs) waitMs = left;
  }
}

// ---- recorded state -------------------------------------------------------

std::atomic<int> g_leds[3];
std::atomic<int> g_serialSlot{-1};

}  // namespace

uint32_t _neb_get_slot_offset(int slot) { return Backplane_SlotBase(slot); }

uint8_t _neb_inp(uint32_t addr) { return Backplane_Read(addr); }

void _neb_outp(uint32_t addr, uint8_t value) { Backplane_Write(addr, value); }

int neb_GetSlotCount() { return HostSettings_Get().slotCount; }

void neb_ChangeSlot(int slot) { g_serialSlot.store(slot); }

int neb_EnableWatchDog(int which, int timeoutSeconds) {
  if (which != 1) return 0;
  int64_t override = HostSettings_Get().watchdogOverrideMs;
  // An override of 0 or more wins, and 0 leaves the watchdog armed without ever firing. Otherwise
  // the seconds are raised to at least 1: an argument of 0 gives 1000 ms, 5 gives 5000 ms.
  int64_t timeout = override >= 0 ? override
                                  : static_cast<int64_t>(timeoutSeconds < 1 ? 1 : timeoutSeconds) * 1000;
  // The refresh is stored before the armed flag, so a thread that sees the flag set does not
  // measure from a reading left by an earlier arming.
  g_wdLastRefresh.store(HostTime_Counter());
  g_wdTimeoutMs.store(timeout);
  g_wdArmed.store(true);
  // Arming again after a disarm reuses the same thread, since it never returns.
  std::call_once(g_wdThreadOnce, [] { std::thread(WatchdogThread).detach(); });
  WakeWatchdog();
  return 1;
}

int neb_RefreshWatchDog(int which) {
  if (which != 1) return 0;
  g_wdLastRefresh.store(HostTime_Counter());
  return 1;
}

int neb_DisableWatchDog(int which) {
  if (which != 1) return 0;
  g_wdArmed.store(false);
  WakeWatchdog();
  return 1;
}

int neb_GetRotaryID() { return HostSettings_Get().rotary; }

int neb_GetSerialNumber(char* text, size_t size) {
  if (!text || size == 0) return 0;
  snprintf(text, size, "%s", HostSettings_Get().serialNumber.c_str());
  return 1;
}

int neb_GetBatteryLevel(int battery) {
  (void)battery;
  return HostSettings_Get().batteryGood ? 1 : 0;
}

int neb_EnableLEDs(int led, int on) {
  // The LED number is used directly as the array index, so this test also keeps the index in
  // bounds.
  if (led != 1 && led != 2) return 0;
  g_leds[led].store(on ? 1 : 0);
  return 1;
}

int neb_EnableEEPROM(int enable) {
  std::lock_guard<std::mutex> lock(g_memMutex);
  g_eepromArmed = enable != 0;
  return 1;
}

int neb_ReadMemory(uint32_t offset, void* buffer, uint32_t length, int mode) {
  MappedFile* m = MemoryOf(mode);
  // A null buffer is accepted with length 0; such a call copies nothing but still answers 1 if the
  // offset is within the memory and the file can be mapped.
  if (!m || (!buffer && length > 0)) return 0;
  std::lock_guard<std::mutex> lock(g_memMutex);
  if (!InRange(m, offset, length) || !MapLocked(m)) return 0;
  if (length > 0) memcpy(buffer, m->data + offset, length);
  return 1;
}

int neb_WriteMemory(uint32_t offset, const void* buffer, uint32_t length, int mode) {
  MappedFile* m = MemoryOf(mode);
  if (!m || (!buffer && length > 0)) return 0;
  std::lock_guard<std::mutex> lock(g_memMutex);
  if (!InRange(m, offset, length) || !MapLocked(m)) return 0;
  if (mode == 1) {
    if (!g_eepromArmed) return 0;
    // The permission is used up here even by a write of length 0, whereas a write refused by the
    // checks above leaves it in place.
    g_eepromArmed = false;
  }
  if (length > 0) memcpy(m->data + offset, buffer, length);
  if (mode == 0 && length > 0) g_batteryLost = false;  // it holds something saved now
  if (mode == 1 && length > 0) {
    long page = sysconf(_SC_PAGESIZE);
    // msync needs a page-aligned address, so the flush starts at the page holding the offset. With
    // 4096-byte pages, offset 5000 and length 100 flush 1004 bytes from 4096. A failed flush still
    // answers 1, because the mapped bytes have changed.
    uint32_t start = offset - offset % static_cast<uint32_t>(page);
    // The cells are written; a flush that fails is told, once, as any
    // stored file's failed write is.
    std::string path = HostPath_HostFile(m->name);
    if (msync(m->data + start, offset + length - start, MS_SYNC) == 0) HostWrite_Succeeded(path);
    else HostWrite_Failed(path, errno);
  }
  return 1;
}

namespace {

std::string Utf16ToUtf8(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) {
    uint32_t c = *s;
    if (c >= 0xD800 && c <= 0xDBFF && s[1] >= 0xDC00 && s[1] <= 0xDFFF) {
      // Joins a surrogate pair into one code point: D83D DE00 becomes 0x10000 + 0xF400 + 0x200 =
      // 0x1F600, written below as F0 9F 98 80. Looking at s[1] stays within the text, as it is at
      // worst the terminator.
      c = 0x10000 + ((c - 0xD800) << 10) + (s[1] - 0xDC00);
      ++s;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// UTF-8 to UTF-16; a malformed byte becomes U+FFFD.
std::u16string Utf8ToUtf16(const std::string& s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    uint32_t c;
    // The lead byte's high bits give the sequence length; a stray continuation byte such as 0x82
    // matches none and gives 0.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out += u'\uFFFD';
      ++i;
      continue;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. E2 82 AC starts with 2 and ends as 0x20AC.
    c = n == 1 ? b : (b & (0x7F >> n));
    bool ok = true;
    for (size_t k = 1; k < n; ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t >> 6) != 2) ok = false;
      c = (c << 6) | (t & 0x3F);
    }
    if (!ok || c > 0x10FFFF) {
      out += u'\uFFFD';
      // Only one byte is skipped, so a valid character right after a broken lead byte is still
      // decoded.
      ++i;
      continue;
    }
    if (c >= 0x10000) {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
    i += n;
  }
  return out;
}

}  // namespace

int neb_RegGetString(const char16_t* path, char16_t* buffer, int length) {
  if (!buffer || length <= 0) return 0;
  // Emptied first, so that each failure below leaves an empty text.
  buffer[0] = 0;
  std::string key, name, text;
  if (!path || !HostReg_SplitPath(Utf16ToUtf8(path), &key, &name) ||
      !HostReg_GetText(key.c_str(), name.c_str(), &text))
    return 0;
  std::u16string wide = Utf8ToUtf16(text);
  size_t n = wide.size() < static_cast<size_t>(length) - 1 ? wide.size() : static_cast<size_t>(length) - 1;
  // Do not cut a surrogate pair in half.
  if (n > 0 && n < wide.size() && wide[n - 1] >= 0xD800 && wide[n - 1] <= 0xDBFF) --n;
  memcpy(buffer, wide.data(), n * sizeof(char16_t));
  buffer[n] = 0;
  return 1;
}

void neb_Reboot() {
  HostLog(kHostLogInfo, "reboot requested: ending with exit code %d", kNebExitReboot);
  fflush(nullptr);
  _exit(kNebExitReboot);
}

int NebHost_Led(int led) { return led == 1 || led == 2 ? g_leds[led].load() : 0; }

int NebHost_SerialSlot() { return g_serialSlot.load(); }

int64_t NebHost_WatchdogTimeoutMs() { return g_wdArmed.load() ? g_wdTimeoutMs.load() : 0; }

void NebHost_CloseMemories() {
  std::lock_guard<std::mutex> lock(g_memMutex);
  UnmapLocked(&g_battery);
  UnmapLocked(&g_eeprom);
}
