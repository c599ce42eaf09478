// Code image validation and database sizing over arbitrary bytes. The input
// is read in place (libFuzzer's buffer has exactly its size, so a read past
// the end is caught); an image that passes is then walked through the
// accessors the way the start-up code does, and sized and allocated from a
// copy in VM memory, whatever size the database comes to (VM memory is
// reserved, not committed: only the pages written are used). An image the
// validator refuses is not copied: the sizing checks the copy with the same
// validator over the same bytes and length, and would refuse it the same way.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "platform/bytes.h"

namespace {

volatile uint32_t g_sink;

void Touch(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i) s += p[i];
  g_sink = g_sink + s;
}

// Walks every list and record the way their consumers do, without checks.
void WalkAccepted(const Z9CodeImage* c) {
  Z9Status st;
  Z9Code_InitStatus(c, &st);
  Z9Code_RefreshStatus(c, &st);
  Touch(reinterpret_cast<const uint8_t*>(Z9Code_AppName(c)), std::strlen(Z9Code_AppName(c)));
  g_sink = Z9Code_ProgramCount(c) + Z9Code_CallStackSize(c) + Z9Code_LockFlagCount(c) +
           Z9Code_CountTimers(c) + Z9Code_CountSteps(c) + Z9Code_CountTransitions(c) +
           Z9Code_InstanceCount(c) + Z9Code_FixedInstanceSize(c) + Z9Code_FunctionCount(c) +
           Z9Code_CountEntries(c) + Z9Code_Extension1(c) + static_cast<uint32_t>(Z9Code_HeapSize(c)) +
           Z9Code_InstanceMemoryKept(c) + Z9Code_Checksum(c) + Z9Code_AppId1(c) + Z9Code_AppId2(c);
  uint32_t buf = 0;
  g_sink = Z9Code_StringCount(c, &buf) + buf;

  for (const uint8_t* e = Z9Code_ProgramList(c); z9::LoadLE32(e); e += Z9CODE_PROG_ENTRY_SIZE)
    Touch(Z9Code_At(c, z9::LoadLE32(e)), z9::LoadLE32(e + 4));
  for (const uint8_t* r = Z9Code_NamedLists(c); z9::LoadLE16(r); r += z9::LoadLE16(r)) {
    g_sink = static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(r + 4)));
    for (const uint8_t* p = r + z9::LoadLE16(r + 2); z9::LoadLE16(p); p += 2) g_sink = *p;
  }
  for (int w = Z9CODE_INIT_8BIT; w <= Z9CODE_INIT_TIME; ++w)
    for (const uint8_t* p = Z9Code_InitValues(c, w); z9::LoadLE16(p); p += Z9Code_InitRecordSize(w))
      Touch(p, Z9Code_InitRecordSize(w));
  for (const uint8_t* p = Z9Code_InitValues(c, Z9CODE_INIT_STRING); z9::LoadLE16(p);
       p += Z9Code_StringRecordSize(p[2]))
    Touch(p, Z9Code_StringRecordSize(p[2]));
  for (const uint8_t* p = Z9Code_InitValues(c, Z9CODE_INIT_CAPACITIES); *p; ++p) g_sink = *p;
  for (const uint8_t* e = Z9Code_InstanceList(c); z9::LoadLE16(e + 2); e += Z9CODE_INSTANCE_ENTRY_SIZE)
    Touch(e, Z9CODE_INSTANCE_ENTRY_SIZE);
  uint32_t n = 0;
  const uint8_t* cl = Z9Code_ClassList(c, &n);
  for (uint32_t i = 0; i < n; ++i) g_sink = static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(cl + 20 * i + 4)));
  const uint8_t* fl = Z9Code_FunctionList(c, &n);
  for (uint32_t i = 0; i < n; ++i) g_sink = static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(fl + 20 * i + 4)));
  for (const uint8_t* r = Z9Code_IoConfig(c); z9::LoadLE16(r); r += z9::LoadLE16(r)) Touch(r, z9::LoadLE16(r));
  if (const uint8_t* m = Z9Code_ModbusConfig(c))
    for (const uint8_t* r = m + 8; z9::LoadLE16(r); r += z9::LoadLE16(r)) Touch(r, z9::LoadLE16(r));
  if (const uint8_t* im = Z9Code_InstanceMemory(c))
    for (const uint8_t* r = im + 8; *r; r += 5 + *r) Touch(r, 5u + *r);
  if (const uint8_t* cb = Z9Code_CodeBlocks(c)) Touch(cb, z9::LoadLE32(cb) < 4 ? 4 : z9::LoadLE32(cb));
  for (uint32_t k = 1; const uint8_t* t = Z9Code_TextTable(c, k); ++k) {
    uint32_t first = z9::LoadLE32(t), last = z9::LoadLE32(t + 4);
    for (uint64_t i = 0; i + first <= last; ++i)
      if (uint32_t o = z9::LoadLE32(t + 8 + 4 * i)) Touch(t + o, 1u + t[o]);
  }
  for (uint32_t k = 1; const uint8_t* s = Z9Code_SignalTable(c, k); ++k) Touch(s, 4 + 8ull * z9::LoadLE32(s));
  const uint8_t *partners, *vars;
  if (Z9Code_BindingLists(c, &partners, &vars))
    for (const uint8_t* r = partners; z9::LoadLE16(r); r += z9::LoadLE16(r))
      g_sink = static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(r + 10)));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > (1u << 20)) return 0;
  const Z9CodeImage* exact = reinterpret_cast<const Z9CodeImage*>(data);
  if (Z9Code_Validate(exact, static_cast<uint32_t>(size)) != 0) return 0;
  WalkAccepted(exact);

  VmAddr a = VmMem_Alloc(static_cast<uint32_t>(size));
  if (a == 0) return 0;
  std::memcpy(VmMem_Ptr(a), data, size);
  const Z9CodeImage* code = VmMem_As<const Z9CodeImage>(a);
  Z9Database* db = nullptr;
  if (Z9Db_Create(code, &db, nullptr) == 0) Z9Db_Free(db);
  VmMem_Free(a);
  return 0;
}
