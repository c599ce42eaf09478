// Sequences of Modbus requests through the slave's entry points and request
// processing over the mapped areas of a small configuration, with the
// per-cycle exchange between frames.
//
// Input: frames, each {u8 flags, u8 length, length bytes}; flags bit 0: MBAP
// framing, bit 1: the kernel's entry (RTU frames end in two CRC bytes), bit
// 2: a unit override of 3, bit 3: the named slave, bit 4: an exchange after it.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstring>

#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "modbus/mbconfig.h"
#include "modbus/mbexchange.h"
#include "modbus/mbslave_entry.h"
#include "fuzz/mbslave_fuzz_db.h"

using mbfuzz::Db;

namespace {

// One frame buffer for every frame: the bytes past the frame are poisoned,
// so that a read past it is caught as with a buffer of the frame's own size
// (the allocation's own redzone is in front of it).
uint8_t* g_frame = new uint8_t[256];

uint8_t* Frame(const uint8_t* bytes, size_t n) {
  ASAN_UNPOISON_MEMORY_REGION(g_frame, 256);
  std::memcpy(g_frame, bytes, n);
  ASAN_POISON_MEMORY_REGION(g_frame + n, 256 - n);
  return g_frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Z9Database* db = Db();
  uint8_t* table = Z9Db_Table(db, Z9DB_MODBUS);
  size_t pos = 0;
  while (pos + 2 <= size) {
    uint8_t flags = data[pos];
    size_t n = data[pos + 1];
    pos += 2;
    if (n > size - pos) n = size - pos;
    uint8_t* frame = Frame(data + pos, n);
    pos += n;
    uint8_t answer[kZ9MbsFrameRoom];
    uint16_t len;
    if (flags & 2) {
      len = Z9MBS_ServeFrame(table, frame, static_cast<uint16_t>(n), answer, flags & 1);
    } else {
      len = Z9MBS_Answer(table, frame, static_cast<uint16_t>(n), answer, flags & 1,
                         (flags & 4) ? 3 : 0, (flags & 8) ? "other" : nullptr);
    }
    if (len > kZ9MbsFrameRoom - 2) __builtin_trap();
    if (flags & 16) Z9MBM_Exchange(table);
  }
  return 0;
}
