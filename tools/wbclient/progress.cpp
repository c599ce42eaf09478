/*
 * Turns byte counts and a clock into progress text and writes it to a descriptor, with a
 * ProgressShow carrying the state from call to call. Begin has to come first, as it sets the clock
 * and decides whether the show is on. Step then runs as the transfer moves, and End or Abandon
 * finishes the line. With the show off, none of them writes.
 */
#include "tools/wbclient/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

namespace wb {

namespace {

constexpr uint64_t kRedrawMs = 250;

uint64_t MonotonicMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

std::string Rate(uint64_t bytes, uint64_t elapsedMs) {
  // elapsedMs is the divisor, so both callers leave the rate out at zero. 40960 bytes in 8000 ms
  // give 5120 B/s, shown as 5.0 KiB/s.
  double perSecond = static_cast<double>(bytes) * 1000.0 / static_cast<double>(elapsedMs);
  char text[32];
  if (perSecond < 1024.0) {
    std::snprintf(text, sizeof text, "%.0f B/s", perSecond);
  } else if (perSecond < 1024.0 * 1024.0) {
    std::snprintf(text, sizeof text, "%.1f KiB/s", perSecond / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.1f MiB/s", perSecond / (1024.0 * 1024.0));
  }
  return text;
}

void Put(int fd, const std::string& text) {
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n <= 0) return;  // a terminal gone away: the transfer goes on
    at += static_cast<size_t>(n);
  }
}

}  // namespace

std::string ProgressLine(const char* what, uint64_t done, uint64_t total, uint64_t elapsedMs) {
  char text[96];
  // The first test keeps an empty transfer from dividing by zero. Otherwise 12288 of 40960 gives
  // 1228800 / 40960 = 30.
  unsigned percent = total == 0 || done >= total ? 100u : static_cast<unsigned>(done * 100 / total);
  std::snprintf(text, sizeof text, "%s: %llu of %llu bytes (%u%%)", what,
                static_cast<unsigned long long>(done), static_cast<unsigned long long>(total),
                percent);
  std::string line = text;
  if (elapsedMs > 0) line += ", " + Rate(done, elapsedMs);
  return line;
}

std::string ProgressDoneLine(const char* what, uint64_t bytes, uint64_t elapsedMs) {
  char text[96];
  std::snprintf(text, sizeof text, "%s: %llu bytes in %.1f s", what,
                static_cast<unsigned long long>(bytes), static_cast<double>(elapsedMs) / 1000.0);
  std::string line = text;
  if (elapsedMs > 0) line += ", " + Rate(bytes, elapsedMs);
  return line;
}

void ProgressShow_Begin(ProgressShow* show, const char* what, int fd, uint64_t (*nowMs)()) {
  *show = ProgressShow{};
  show->what = what;
  show->fd = fd;
  show->on = isatty(fd) == 1;
  show->nowMs = nowMs != nullptr ? nowMs : MonotonicMs;
  // lastMs starts at the start time, so a transfer shorter than 250 ms draws no running line.
  show->startMs = show->lastMs = show->nowMs();
}

void ProgressShow_Step(void* context, uint64_t done, uint64_t total) {
  auto* show = static_cast<ProgressShow*>(context);
  // Kept even when no redraw is due, because End reports this count.
  show->done = done;
  if (!show->on) return;
  uint64_t now = show->nowMs();
  if (now - show->lastMs < kRedrawMs) return;
  show->lastMs = now;
  show->drawn = true;
  // Back to the line's start, the line, and the rest of the old one erased.
  Put(show->fd, "\r" + ProgressLine(show->what, done, total, now - show->startMs) + "\x1b[K");
}

void ProgressShow_End(ProgressShow* show) {
  if (!show->on) return;
  std::string line = ProgressDoneLine(show->what, show->done, show->nowMs() - show->startMs);
  // Escape codes are sent only over a line already drawn.
  Put(show->fd, (show->drawn ? "\r" + line + "\x1b[K" : line) + "\n");
}

void ProgressShow_Abandon(ProgressShow* show) {
  if (show->on && show->drawn) Put(show->fd, "\r\x1b[K");
}

}  // namespace wb
