/*
 * Keeps numbered registers and strings in one UserShareSegment, held either in process memory or
 * in a POSIX shared memory object that other processes can map. Accessors reach the current
 * segment through Seg(), which creates the in-process one if no backend was chosen before the
 * first access. UserShare_Open and UserShare_UseInProcess switch backends by publishing a new
 * pointer in g_seg under g_mutex. Numeric values of each type pass through SetTyped and GetTyped
 * into 64-bit cells that are loaded and stored atomically.
 */
#include "platform/host/usershare.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

#include "platform/host/hostlog.h"
#include "platform/host/hostpath.h"
#include "platform/host/hostsettings.h"

namespace {

constexpr char kMagic[8] = {'Z', '9', 'H', 'M', 'I', '0', '1', '\0'};

std::mutex g_mutex;  // guards switching backends, not register access
// Not freed when a shared segment takes over, so a pointer to it obtained earlier stays valid.
std::unique_ptr<UserShareSegment> g_local;
UserShareSegment* g_mapped = nullptr;
std::atomic<UserShareSegment*> g_seg{nullptr};

// Marks the layout a segment was built with; UserShare_Open compares these three fields before it
// keeps the contents of an existing segment.
void InitHeader(UserShareSegment* s) {
  memcpy(s->magic, kMagic, sizeof kMagic);
  s->regMax = kUserShareRegMax;
  s->strMax = kUserShareStrMax;
}

// The usual path is one atomic load without the lock. The acquire pairs with the release store, so
// a thread that sees the pointer also sees the cleared segment and its header. Code that already
// holds g_mutex must not call this, since creating the segment takes the same mutex.
UserShareSegment* Seg() {
  UserShareSegment* s = g_seg.load(std::memory_order_acquire);
  if (s) return s;
  std::lock_guard<std::mutex> lock(g_mutex);
  // Checked again under the lock: of two threads that both found null, the second must not replace
  // the segment the first may already be writing to.
  if (!g_seg.load()) {
    g_local = std::make_unique<UserShareSegment>();
    memset(g_local.get(), 0, sizeof(UserShareSegment));
    InitHeader(g_local.get());
    g_seg.store(g_local.get(), std::memory_order_release);
  }
  return g_seg.load();
}

std::string ShmName(const char* instance) { return std::string("/z9hmi-") + instance; }

// Register numbers start at 1, so 0 is refused like a number above the maximum.
bool ValidReg(int reg) { return reg >= 1 && reg <= kUserShareRegMax; }
bool ValidStr(int reg) { return reg >= 1 && reg <= kUserShareStrMax; }

bool Store(int reg, uint64_t bits) {
  // Tested before Seg(), so a bad number neither indexes the array nor creates a segment.
  if (!ValidReg(reg)) return false;
  __atomic_store_n(&Seg()->cells[reg], bits, __ATOMIC_RELEASE);
  return true;
}

uint64_t Load(int reg) {
  if (!ValidReg(reg)) return 0;
  return __atomic_load_n(&Seg()->cells[reg], __ATOMIC_ACQUIRE);
}

template <typename T>
bool SetTyped(int reg, T value) {
  // Starting from zero clears the bytes a narrow value does not fill. A short of -2 is stored as
  // 0xFFFE, not sign-extended, so reading the same register as a long gives 65534. T may be at
  // most 8 bytes wide.
  uint64_t bits = 0;
  memcpy(&bits, &value, sizeof value);  // low bytes (little-endian)
  return Store(reg, bits);
}

template <typename T>
bool GetTyped(int reg, T* value) {
  // For an invalid register the load gives 0, so the caller's value is set to zero as well as
  // false being answered.
  uint64_t bits = Load(reg);
  if (value) memcpy(value, &bits, sizeof *value);
  return ValidReg(reg);
}

std::string g_defaultInstance;

}  // namespace

bool UserShare_Open(const char* instance) {
  // POSIX shared memory names have one leading slash, added by ShmName, and no others, so an
  // instance containing a slash is refused.
  if (!instance || !*instance || strchr(instance, '/')) return false;
  std::string name = ShmName(instance);
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    HostLog(kHostLogError, "cannot open shared memory %s: %s", HostLog_Quote(name).c_str(),
            strerror(errno));
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  // A size other than this build's segment, including 0 for a newly created object, means the
  // contents cannot be used as they are; the object is resized here and cleared below.
  bool fresh = ok && st.st_size != static_cast<off_t>(sizeof(UserShareSegment));
  if (fresh) ok = ftruncate(fd, sizeof(UserShareSegment)) == 0;
  // Every page is reserved before it is mapped: a page of the segment that
  // the memory file system cannot back would fault at its first touch
  // (SIGBUS). Without room the registers stay in the process.
  int err = ok ? posix_fallocate(fd, 0, sizeof(UserShareSegment)) : 0;
  if (err != 0) {
    close(fd);
    HostLog(kHostLogError, "cannot reserve shared memory %s: %s; the registers stay in the process",
            HostLog_Quote(name).c_str(), strerror(err));
    return false;
  }
  void* p = ok ? mmap(nullptr, sizeof(UserShareSegment), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
               : MAP_FAILED;
  close(fd);
  if (p == MAP_FAILED) {
    HostLog(kHostLogError, "cannot map shared memory %s", HostLog_Quote(name).c_str());
    return false;
  }
  auto* seg = static_cast<UserShareSegment*>(p);
  // A segment with the right size and header keeps its registers, so values outlast a restart of
  // the process until the object is unlinked. A mismatch in any of them clears everything.
  if (fresh || memcmp(seg->magic, kMagic, sizeof kMagic) != 0 ||
      seg->regMax != kUserShareRegMax || seg->strMax != kUserShareStrMax) {
    memset(seg, 0, sizeof *seg);
    InitHeader(seg);
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  UserShareSegment* old = g_mapped;
  g_mapped = seg;
  // Published only now that the segment is mapped and its header is valid. The failure returns
  // above leave g_seg alone, so the backend in use before the call continues.
  g_seg.store(seg, std::memory_order_release);
  // The previous mapping stays valid for callers racing with the switch only
  // until here; backends are switched at start-up and in tests.
  if (old) munmap(old, sizeof(UserShareSegment));
  return true;
}

void UserShare_UseInProcess() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_local) g_local = std::make_unique<UserShareSegment>();
  // An existing local segment is cleared too, so each call starts with all registers and strings
  // at zero.
  memset(g_local.get(), 0, sizeof(UserShareSegment));
  InitHeader(g_local.get());
  // The pointer moves to the local segment before the shared one is unmapped, so later calls to
  // Seg() cannot pick up the old address.
  g_seg.store(g_local.get(), std::memory_order_release);
  if (g_mapped) munmap(g_mapped, sizeof(UserShareSegment));
  g_mapped = nullptr;
}

void UserShare_Unlink(const char* instance) {
  // Removes only the name: processes that have the segment mapped go on using it, while the next
  // UserShare_Open of this instance creates a new one.
  if (instance && *instance && !strchr(instance, '/')) shm_unlink(ShmName(instance).c_str());
}

const char* UserShare_DefaultInstance() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::string configured = HostSettings_Get().hmiInstance;
  if (!configured.empty()) {
    g_defaultInstance = configured;
  } else {
    // FNV-1a of the root path: one segment per data root.
    uint32_t h = 2166136261u;
    // The 32-bit product wraps as FNV-1a expects. The eight hex digits plus the NUL fill hex
    // exactly, and the same root path gives the same name in each process.
    for (unsigned char c : HostPath_Root()) h = (h ^ c) * 16777619u;
    char hex[9];
    snprintf(hex, sizeof hex, "%08x", h);
    g_defaultInstance = hex;
  }
  // Points into g_defaultInstance, which the next call assigns again, so a caller that needs the
  // name for longer should copy it.
  return g_defaultInstance.c_str();
}

bool UserShare_Set_Coil(int reg, bool value) { return SetTyped<uint8_t>(reg, value ? 1 : 0); }
bool UserShare_Get_Coil(int reg, bool* value) {
  uint8_t b = 0;
  bool ok = GetTyped(reg, &b);
  // Only the low byte is looked at: a register set to 256 through another type reads as false, one
  // set to 2 as true.
  if (value) *value = b != 0;
  return ok;
}
bool UserShare_Set_Char(int reg, int8_t value) { return SetTyped(reg, value); }
bool UserShare_Get_Char(int reg, int8_t* value) { return GetTyped(reg, value); }
bool UserShare_Set_UChar(int reg, uint8_t value) { return SetTyped(reg, value); }
bool UserShare_Get_UChar(int reg, uint8_t* value) { return GetTyped(reg, value); }
bool UserShare_Set_Short(int reg, int16_t value) { return SetTyped(reg, value); }
bool UserShare_Get_Short(int reg, int16_t* value) { return GetTyped(reg, value); }
bool UserShare_Set_UShort(int reg, uint16_t value) { return SetTyped(reg, value); }
bool UserShare_Get_UShort(int reg, uint16_t* value) { return GetTyped(reg, value); }
bool UserShare_Set_Long(int reg, int32_t value) { return SetTyped(reg, value); }
bool UserShare_Get_Long(int reg, int32_t* value) { return GetTyped(reg, value); }
bool UserShare_Set_ULong(int reg, uint32_t value) { return SetTyped(reg, value); }
bool UserShare_Get_ULong(int reg, uint32_t* value) { return GetTyped(reg, value); }
bool UserShare_Set_Float(int reg, float value) { return SetTyped(reg, value); }
bool UserShare_Get_Float(int reg, float* value) { return GetTyped(reg, value); }
bool UserShare_Set_Double(int reg, double value) { return SetTyped(reg, value); }
bool UserShare_Get_Double(int reg, double* value) { return GetTyped(reg, value); }
bool UserShare_Set_Int64(int reg, int64_t value) { return SetTyped(reg, value); }
bool UserShare_Get_Int64(int reg, int64_t* value) { return GetTyped(reg, value); }
bool UserShare_Set_UInt64(int reg, uint64_t value) { return SetTyped(reg, value); }
bool UserShare_Get_UInt64(int reg, uint64_t* value) { return GetTyped(reg, value); }

bool UserSetReg_Str_Orvane(int reg, const char* text, int length) {
  if (!ValidStr(reg) || length < 0 || (!text && length > 0)) return false;
  // Longer texts are cut to the string's size. No NUL is added and bytes past n keep what they
  // held: three bytes "ABC" written over "HELLO" leave "ABCLO".
  size_t n = length > kUserShareStrBytes ? kUserShareStrBytes : static_cast<size_t>(length);
  memcpy(Seg()->strings[reg].bytes, text, n);
  return true;
}

bool UserGetReg_Str_Orvane(int reg, char* buffer, int length) {
  if (!buffer || length <= 0) return false;
  // At most kUserShareStrBytes are filled; the rest of a larger buffer is untouched and no
  // terminator is added, so the caller has to bound the text itself.
  size_t n = length > kUserShareStrBytes ? kUserShareStrBytes : static_cast<size_t>(length);
  if (!ValidStr(reg)) {
    memset(buffer, 0, n);
    return false;
  }
  memcpy(buffer, Seg()->strings[reg].bytes, n);
  return true;
}

bool UserGetReg_Str_flag_for_Lumora(int reg) {
  if (!ValidStr(reg)) return false;
  return __atomic_load_n(&Seg()->strings[reg].hmiHolds, __ATOMIC_ACQUIRE) != 0;
}

bool UserShareHost_SetHeld(int reg, bool held) {
  if (!ValidStr(reg)) return false;
  // The release store pairs with the acquire load in UserGetReg_Str_flag_for_Lumora, so whoever
  // sees the new flag also sees what this thread wrote before it.
  __atomic_store_n(&Seg()->strings[reg].hmiHolds, static_cast<uint8_t>(held ? 1 : 0),
                   __ATOMIC_RELEASE);
  return true;
}
