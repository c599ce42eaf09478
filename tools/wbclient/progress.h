// Progress of a long transfer: on a terminal one line on standard error,
// redrawn in place at most four times a second, then a final line; nothing
// at all when standard error is not a terminal (a script, a log).
//   download: 12288 of 40960 bytes (30%), 5.1 KiB/s
//   download: 40960 bytes in 8.0 s, 5.0 KiB/s
#pragma once

#include <cstdint>
#include <string>

namespace wb {

// The line while the transfer runs; the rate is left out before any time
// has passed.
std::string ProgressLine(const char* what, uint64_t done, uint64_t total, uint64_t elapsedMs);
// The final line.
std::string ProgressDoneLine(const char* what, uint64_t bytes, uint64_t elapsedMs);

struct ProgressShow {
  const char* what = "";
  int fd = 2;
  bool on = false;                  // fd is a terminal
  uint64_t (*nowMs)() = nullptr;    // the clock (a test's own, or the monotonic one)
  uint64_t startMs = 0;
  uint64_t lastMs = 0;              // when the line was last drawn
  bool drawn = false;
  uint64_t done = 0;
};

// Starts the show of a transfer on fd: on when fd is a terminal. nowMs null:
// the monotonic clock.
void ProgressShow_Begin(ProgressShow* show, const char* what, int fd, uint64_t (*nowMs)() = nullptr);
// Client::ProgressFn: redraws the line when 250 ms have passed since it was
// last drawn (or since the start).
void ProgressShow_Step(void* show, uint64_t done, uint64_t total);
// The final line, once the transfer has ended well.
void ProgressShow_End(ProgressShow* show);
// Clears a drawn line after a failed transfer, so that the answer's line
// stands alone.
void ProgressShow_Abandon(ProgressShow* show);

}  // namespace wb
