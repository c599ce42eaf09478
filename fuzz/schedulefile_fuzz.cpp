// Schedule file parser: any bytes as the stored schedule file.
#include <cstdio>

#include "addons/timeschedule.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ScheduleSet set;
  if (size == 0) return 0;
  std::FILE* f = fmemopen(const_cast<uint8_t*>(data), size, "rb");
  if (f == nullptr) return 0;
  set = ScheduleSet{};
  Schedule_Parse(f, &set);
  std::fclose(f);
  return 0;
}
