#include "platform/host/vmmem.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <map>
#include <mutex>

namespace vmmem_detail {
unsigned char* g_base = nullptr;
}

namespace {

constexpr uint64_t kRegionSize = 1ull << 32;
constexpr uint32_t kAlign = 16;

std::mutex g_mutex;
uint64_t g_pageSize = 4096;
// An allocated block: its rounded length and the size asked for.
struct UsedBlock {
  uint64_t len;
  uint32_t asked;
};
// Free extents (start, length) and allocated blocks, by start offset.
std::map<uint64_t, uint64_t> g_free;
std::map<uint64_t, UsedBlock> g_used;
uint64_t g_inUse = 0;
bool g_initFailed = false;

bool InitLocked() {
  if (vmmem_detail::g_base != nullptr) return true;
  if (g_initFailed) return false;
  g_pageSize = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  void* p = mmap(nullptr, kRegionSize, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    g_initFailed = true;
    return false;
  }
  vmmem_detail::g_base = static_cast<unsigned char*>(p);
  // The first page stays out of use so that address 0 is null.
  g_free.emplace(g_pageSize, kRegionSize - g_pageSize);
  return true;
}

uint64_t PageDown(uint64_t v) { return v & ~(g_pageSize - 1); }
uint64_t PageUp(uint64_t v) { return (v + g_pageSize - 1) & ~(g_pageSize - 1); }

bool AnyUsedIn(uint64_t from, uint64_t to) {
  auto it = g_used.lower_bound(from);
  if (it != g_used.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second.len > from) return true;
  }
  return it != g_used.end() && it->first < to;
}

}  // namespace

bool VmMem_Init() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return InitLocked();
}

VmAddr VmMem_Alloc(uint32_t size) {
  if (size == 0) return 0;
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!InitLocked()) return 0;
  uint64_t need = (static_cast<uint64_t>(size) + kAlign - 1) & ~uint64_t{kAlign - 1};
  // First fit: blocks are few and allocated at starts and stops.
  for (auto it = g_free.begin(); it != g_free.end(); ++it) {
    if (it->second < need) continue;
    uint64_t start = it->first;
    uint64_t rest = it->second - need;
    g_free.erase(it);
    if (rest) g_free.emplace(start + need, rest);
    uint64_t lo = PageDown(start), hi = PageUp(start + need);
    if (mprotect(vmmem_detail::g_base + lo, hi - lo, PROT_READ | PROT_WRITE) != 0) {
      g_free.emplace(start, need);
      return 0;
    }
    // Pages wholly inside a free extent were never touched or were given
    // back (they read zero); only the partly shared edge pages need clearing.
    uint64_t end = start + need;
    uint64_t headEnd = std::min(end, PageUp(start));
    std::memset(vmmem_detail::g_base + start, 0, headEnd - start);
    uint64_t tailStart = std::max(headEnd, PageDown(end));
    std::memset(vmmem_detail::g_base + tailStart, 0, end - tailStart);
    g_used.emplace(start, UsedBlock{need, size});
    g_inUse += need;
    return static_cast<VmAddr>(start);
  }
  return 0;
}

void VmMem_Free(VmAddr addr) {
  if (addr == 0) return;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_used.find(addr);
  if (it == g_used.end()) return;
  uint64_t start = it->first, len = it->second.len;
  const uint64_t blockStart = start, blockEnd = start + len;
  g_used.erase(it);
  g_inUse -= len;
  // Merge with the neighbouring free extents.
  auto next = g_free.lower_bound(start);
  if (next != g_free.end() && start + len == next->first) {
    len += next->second;
    next = g_free.erase(next);
  }
  if (next != g_free.begin()) {
    auto prev = std::prev(next);
    if (prev->first + prev->second == start) {
      start = prev->first;
      len += prev->second;
      g_free.erase(prev);
    }
  }
  g_free.emplace(start, len);
  // Give back the block's pages that no other block touches. Pages of the
  // free extents around it were given back when they became free, so only
  // the block's own pages are handed to the system (the merged extent can
  // be most of the region).
  uint64_t lo = PageDown(blockStart), hi = PageUp(blockEnd);
  if (lo < g_pageSize) lo = g_pageSize;
  if (lo < hi && AnyUsedIn(lo, lo + g_pageSize)) lo += g_pageSize;
  if (lo < hi && AnyUsedIn(hi - g_pageSize, hi)) hi -= g_pageSize;
  if (lo < hi) {
    madvise(vmmem_detail::g_base + lo, hi - lo, MADV_DONTNEED);
    mprotect(vmmem_detail::g_base + lo, hi - lo, PROT_NONE);
  }
}

uint32_t VmMem_BlockSize(VmAddr addr) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_used.find(addr);
  return it == g_used.end() ? 0 : static_cast<uint32_t>(it->second.len);
}

uint32_t VmMem_AskedSize(VmAddr addr) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_used.find(addr);
  return it == g_used.end() ? 0 : it->second.asked;
}

bool VmMem_Contains(VmAddr addr, uint32_t len) {
  if (addr == 0) return false;
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_used.upper_bound(addr);
  if (it == g_used.begin()) return false;
  --it;
  uint64_t end = static_cast<uint64_t>(addr) + len;
  return addr >= it->first && end <= it->first + it->second.len;
}

uint64_t VmMem_InUse() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_inUse;
}

VmAddr VmMem_Addr(const void* p) {
  auto* c = static_cast<const unsigned char*>(p);
  if (c == nullptr || vmmem_detail::g_base == nullptr) return 0;
  if (c < vmmem_detail::g_base || c >= vmmem_detail::g_base + kRegionSize) return 0;
  return static_cast<VmAddr>(c - vmmem_detail::g_base);
}
