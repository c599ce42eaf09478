// Frames from a bindings partner, applied to an application of a redundant
// pair of partners whose bound variables cover every value type, a STRING,
// the status kinds, time of day and date. Each input starts from the
// database as built.
//
// Input: byte 0 picks the partner of each frame (bit n for frame n, from
// the lowest); the rest is frames back to back, each as long as its header
// announces (a last frame cut short is applied as the bytes that are left,
// which the length check refuses).
#include <cstddef>
#include <cstdint>

#include "fuzz/bindings_fuzz_db.h"
#include "kernel/bindings.h"
#include "platform/bytes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bindfuzz::World w("127.0.0.1");
  if (size < 1 || size > 8192) return 0;
  w.Restore();
  uint8_t pick = data[0];
  size_t at = 1;
  for (int n = 0; at + 4 <= size; ++n) {
    size_t length = 4u + z9::LoadBE16(data + at + 2);
    if (length > size - at) length = size - at;
    Z9Bind_ApplyFrame(w.db, &w.partners[(pick >> (n % 8)) & 1], data + at, static_cast<uint32_t>(length));
    at += length;
  }
  return 0;
}
