/*
 * Checks the progress texts and when they are drawn. The line functions are compared directly; the
 * show functions write into a pipe whose bytes are read back and compared exactly. Time comes from
 * g_now, which the tests share, so each drawing test sets it before it begins a show. A pipe is no
 * terminal, so BeginShown has to turn drawing on by hand.
 */
#include "tools/wbclient/progress.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace {

// With no time elapsed the rate is left out, and a total of 0 counts as 100%. 12288 bytes in 1000
// ms are 12288 / 1024 = 12.0 KiB/s.
TEST(ProgressTest, Lines) {
  struct Case {
    uint64_t done, total, ms;
    const char* line;
  } cases[] = {
      {0, 40960, 0, "download: 0 of 40960 bytes (0%)"},
      {12288, 40960, 1000, "download: 12288 of 40960 bytes (30%), 12.0 KiB/s"},
      {500, 1000, 1000, "download: 500 of 1000 bytes (50%), 500 B/s"},
      {3u << 20, 4u << 20, 1000, "download: 3145728 of 4194304 bytes (75%), 3.0 MiB/s"},
      {0, 0, 10, "download: 0 of 0 bytes (100%), 0 B/s"},
  };
  for (const Case& c : cases) EXPECT_EQ(wb::ProgressLine("download", c.done, c.total, c.ms), c.line);
  EXPECT_EQ(wb::ProgressDoneLine("getupl", 40960, 8000), "getupl: 40960 bytes in 8.0 s, 5.0 KiB/s");
  EXPECT_EQ(wb::ProgressDoneLine("getupl", 3, 0), "getupl: 3 bytes in 0.0 s");
}

uint64_t g_now = 0;
uint64_t FakeNow() { return g_now; }

std::string Drain(int fd) {
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  return got;
}

struct Pipe {
  int fd[2] = {-1, -1};
  // EXPECT is used because the ASSERT macros return from the function, which a constructor does
  // not allow.
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    if (fd[0] >= 0) close(fd[0]);
    if (fd[1] >= 0) close(fd[1]);
  }
  // The write end must be closed first, or Drain would wait forever for the end of the data.
  // Setting -1 keeps the destructor from closing it again.
  std::string Take() {
    close(fd[1]);
    fd[1] = -1;
    return Drain(fd[0]);
  }
};

// A show on the fake clock from `start`, on as on a terminal.
void BeginShown(wb::ProgressShow* show, const char* what, int fd, uint64_t start) {
  g_now = start;
  wb::ProgressShow_Begin(show, what, fd, FakeNow);
  show->on = true;
}

// Not a terminal: nothing at all, whatever happens.
TEST(ProgressTest, QuietWhenNotATerminal) {
  Pipe p;
  wb::ProgressShow show;
  g_now = 0;
  wb::ProgressShow_Begin(&show, "putupl", p.fd[1], FakeNow);
  EXPECT_FALSE(show.on);
  // The steps are 1000 ms apart, far over the redraw interval, so the silence is due to `on`
  // alone.
  for (int i = 1; i <= 10; ++i) {
    g_now += 1000;
    wb::ProgressShow_Step(&show, i * 100u, 1000);
  }
  wb::ProgressShow_End(&show);
  EXPECT_EQ(p.Take(), "");
}

// On (as on a terminal): redrawn in place once 250 ms have passed since the
// last drawing, then the final line.
TEST(ProgressTest, RedrawsAtMostEvery250MsAndEndsWithTheFinalLine) {
  Pipe p;
  wb::ProgressShow show;
  BeginShown(&show, "download", p.fd[1], 5000);
  struct Step {
    uint64_t at, done;
  } steps[] = {{5100, 100}, {5249, 200}, {5250, 300}, {5400, 400}, {5500, 500}, {5600, 600}};
  // Only 5250 and 5500 draw, each exactly 250 ms after the start or the last drawing. Rates count
  // from the start: 300 bytes in 250 ms are 1200 B/s, shown as 1.2 KiB/s.
  for (const Step& s : steps) {
    g_now = s.at;
    wb::ProgressShow_Step(&show, s.done, 600);
  }
  g_now = 6000;
  wb::ProgressShow_End(&show);
  EXPECT_EQ(p.Take(),
            "\rdownload: 300 of 600 bytes (50%), 1.2 KiB/s\x1b[K"
            "\rdownload: 500 of 600 bytes (83%), 1000 B/s\x1b[K"
            "\rdownload: 600 bytes in 1.0 s, 600 B/s\x1b[K\n");
}

TEST(ProgressTest, AShortTransferShowsTheFinalLineAloneAndAFailedOneClearsItsLine) {
  Pipe p;
  wb::ProgressShow show;
  BeginShown(&show, "getupl", p.fd[1], 0);
  wb::ProgressShow_Step(&show, 10, 10);
  g_now = 100;
  wb::ProgressShow_End(&show);
  BeginShown(&show, "putupl", p.fd[1], 100);
  wb::ProgressShow_Abandon(&show);  // nothing drawn: nothing to clear
  g_now = 400;
  // 5 bytes in the 300 ms since this show began are 16.7 B/s, rounded to 17.
  wb::ProgressShow_Step(&show, 5, 10);
  wb::ProgressShow_Abandon(&show);
  EXPECT_EQ(p.Take(), "getupl: 10 bytes in 0.1 s, 100 B/s\n"
                      "\rputupl: 5 of 10 bytes (50%), 17 B/s\x1b[K\r\x1b[K");
}

}  // namespace
