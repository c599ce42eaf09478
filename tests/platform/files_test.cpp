/*
 * Runs the file functions on a temporary data root and compares their answers with what is on the
 * disk afterwards. Device paths such as \Data\five.bin start at that root, match names in any
 * case, and are refused when they contain .. or a drive letter. The handles are stdio streams, so
 * results follow stdio buffering: a write can succeed and the loss show only at the close.
 * Failures are reported as false, 0 or a null handle.
 */
#include "platform/files.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/dataroot.h"

namespace {

class FilesTest : public testing::Test {
 protected:
  z9test::TempDataRoot root;
};

// Reads every line of a file with the given max, lengths and texts.
std::vector<std::string> ReadLines(FileHandle f, uint32_t max, int calls) {
  std::vector<std::string> lines;
  char buf[300];
  for (int i = 0; i < calls; ++i) {
    const uint32_t n = File_ReadLine(f, buf, max);
    // The returned length must agree with the NUL in the buffer.
    EXPECT_EQ(n, std::string(buf).size());
    lines.emplace_back(buf, n);
  }
  return lines;
}

TEST_F(FilesTest, NullHandles) {
  char buf[8] = "x";
  File_Close(nullptr);
  EXPECT_TRUE(File_Eof(nullptr));
  EXPECT_FALSE(File_Read(nullptr, buf, 1));
  EXPECT_FALSE(File_Write(nullptr, "a", 1));
  EXPECT_EQ(File_ReadLine(nullptr, buf, 8), 0u);
  // Without a file the buffer is not touched, not even with a NUL.
  EXPECT_EQ(buf[0], 'x');
  EXPECT_FALSE(File_WriteLine(nullptr, "a"));
}

TEST_F(FilesTest, OpenModes) {
  root.MakeDir("System_Disk/Orvane");
  root.WriteFile("System_Disk/Orvane/in.txt", "old");
  struct Case {
    const char* path;
    bool write;
    bool opens;
  };
  const Case cases[] = {
      {"\\System_Disk\\Orvane\\in.txt", false, true},
      {"/system_disk/orvane/IN.TXT", false, true},   // either slash, any case
      {"\\System_Disk\\Orvane\\missing.txt", false, false},
      {"\\System_Disk\\Orvane\\new.txt", true, true},
      {"\\No_Such_Folder\\new.txt", true, false},
      {"\\System_Disk\\..\\escape.txt", true, false},  // refused by the mapping
      {"C:\\x.txt", true, false},
      {nullptr, false, false},
  };
  for (const Case& c : cases) {
    FileHandle f = File_Open(c.path, c.write);
    EXPECT_EQ(f != nullptr, c.opens) << (c.path ? c.path : "null");
    // Closing null is allowed, so the paths that did not open need no branch.
    File_Close(f);
  }
  // "wb" empties an existing file.
  File_Close(File_Open("\\System_Disk\\Orvane\\in.txt", true));
  EXPECT_EQ(root.ReadFile("System_Disk/Orvane/in.txt"), "");
}

TEST_F(FilesTest, AppendCreatesThenAppends) {
  // The first round creates the file, the second adds to its end.
  for (const char* text : {"ab", "cd"}) {
    FileHandle f = File_OpenAppend("\\log.csv");
    ASSERT_NE(f, nullptr);
    EXPECT_TRUE(File_Write(f, text, 2));
    File_Close(f);
  }
  EXPECT_EQ(root.ReadFile("log.csv"), "abcd");
  EXPECT_EQ(File_OpenAppend("\\missing\\log.csv"), nullptr);
}

TEST_F(FilesTest, ReadIsWholeBlocksOnly) {
  root.WriteFile("d.bin", "12345");
  FileHandle f = File_Open("\\d.bin", false);
  ASSERT_NE(f, nullptr);
  char buf[8] = {};
  EXPECT_TRUE(File_Read(f, buf, 4));
  EXPECT_EQ(std::string(buf, 4), "1234");
  // End of file shows only after a read has run into it: false with one byte left, true after the
  // failed second block.
  EXPECT_FALSE(File_Eof(f));
  EXPECT_FALSE(File_Read(f, buf, 4));  // only one byte left
  EXPECT_TRUE(File_Eof(f));
  File_Close(f);
  // Writing to a stream opened for reading fails.
  f = File_Open("\\d.bin", false);
  EXPECT_FALSE(File_Write(f, "x", 1) && std::fflush(f) == 0);
  File_Close(f);
}

TEST_F(FilesTest, WritesThatDoNotGoWholeAnswerFalse) {
  // A device that takes no bytes: a block larger than the stream's buffer
  // reaches it during the call.
  FileHandle f = std::fopen("/dev/full", "wb");
  ASSERT_NE(f, nullptr);
  const std::string block(1 << 16, 'z');
  EXPECT_FALSE(File_Write(f, block.data(), block.size()));
  // Clears the error left by the block, so the next false comes from File_WriteLine's own write.
  std::clearerr(f);
  EXPECT_FALSE(File_WriteLine(f, block.c_str()));
  std::fclose(f);
  // A stream opened for reading takes no write at all.
  root.WriteFile("r.bin", "12345");
  f = File_Open("\\r.bin", false);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(File_Write(f, "x", 1));
  EXPECT_FALSE(File_WriteLine(f, ""));
  File_Close(f);
  EXPECT_EQ(root.ReadFile("r.bin"), "12345");
}

TEST_F(FilesTest, CloseTellsWhetherTheWritesReachedTheFile) {
  EXPECT_TRUE(File_Close(nullptr));
  // What the stream buffered fails at the close; a failed write before it
  // fails the close too, though nothing is left to flush.
  FileHandle f = std::fopen("/dev/full", "wb");
  ASSERT_NE(f, nullptr);
  // One byte fits in the stream's buffer, so the write succeeds although the device takes nothing.
  EXPECT_TRUE(File_Write(f, "x", 1));
  EXPECT_FALSE(File_Close(f));
  f = std::fopen("/dev/full", "wb");
  ASSERT_NE(f, nullptr);
  const std::string block(1 << 16, 'z');
  EXPECT_FALSE(File_Write(f, block.data(), block.size()));
  std::fflush(f);
  EXPECT_FALSE(File_Close(f));
  f = File_Open("\\w.txt", true);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(File_WriteLine(f, "kept"));
  EXPECT_TRUE(File_Close(f));
  EXPECT_EQ(root.ReadFile("w.txt"), "kept\r\n");
}

TEST_F(FilesTest, ReadLineSplitsOnLineFeedAndDropsCarriageReturns) {
  root.WriteFile("a.txt", "ab\r\nc");
  FileHandle f = File_Open("\\a.txt", false);
  EXPECT_EQ(ReadLines(f, 255, 3), (std::vector<std::string>{"ab", "c", ""}));
  EXPECT_TRUE(File_Eof(f));
  File_Close(f);

  // A file that ends with a line feed gives one more, empty line.
  root.WriteFile("b.txt", "x\n\ny\n");
  f = File_Open("\\b.txt", false);
  EXPECT_EQ(ReadLines(f, 255, 3), (std::vector<std::string>{"x", "", "y"}));
  // The third line stopped at its line feed and the end has not been met yet, so a loop on
  // File_Eof gets the empty fourth line.
  EXPECT_FALSE(File_Eof(f));
  EXPECT_EQ(ReadLines(f, 255, 1), (std::vector<std::string>{""}));
  EXPECT_TRUE(File_Eof(f));
  File_Close(f);
}

TEST_F(FilesTest, ReadLineLimits) {
  root.WriteFile("long.txt", std::string(400, 'q'));
  struct Case {
    uint32_t max;
    uint32_t kept;
  };
  // Only the low byte of max counts: 300 is 256 + 44 and keeps 44, 256 keeps none, 511 keeps 255.
  // With the NUL, 256 bytes of buffer are the most a call here fills.
  const Case cases[] = {{300, 44}, {0, 0}, {256, 0}, {10, 10}, {255, 255}, {511, 255}};
  for (const Case& c : cases) {
    FileHandle f = File_Open("\\long.txt", false);
    char buf[300];
    // The fill makes a byte written behind the NUL visible.
    std::memset(buf, '#', sizeof buf);
    EXPECT_EQ(File_ReadLine(f, buf, c.max), c.kept) << c.max;
    EXPECT_EQ(buf[c.kept], '\0');
    EXPECT_EQ(buf[c.kept + 1], '#') << "wrote past the NUL";
    File_Close(f);
  }
  // A line cut at the limit continues with the next call.
  root.WriteFile("cut.txt", "abcdef\n");
  FileHandle f = File_Open("\\cut.txt", false);
  // The limit of 4 leaves "ef" in the stream; nothing of the line is dropped.
  EXPECT_EQ(ReadLines(f, 4, 2), (std::vector<std::string>{"abcd", "ef"}));
  File_Close(f);
}

TEST_F(FilesTest, WriteLineEndsWithCrLf) {
  FileHandle f = File_Open("\\w.txt", true);
  EXPECT_TRUE(File_WriteLine(f, ""));
  EXPECT_TRUE(File_WriteLine(f, "v=1"));
  // A null text is refused and adds no bytes, not even the line end.
  EXPECT_FALSE(File_WriteLine(f, nullptr));
  File_Close(f);
  EXPECT_EQ(root.ReadFile("w.txt"), "\r\nv=1\r\n");
}

TEST_F(FilesTest, ExistsAndSize) {
  root.MakeDir("Data/Sub");
  root.WriteFile("Data/five.bin", "12345");
  struct Case {
    const char* path;
    bool exists;
    uint32_t size;
  };
  // A pattern exists when some file matches, yet has size 0, as a folder has. The path with .. is
  // refused although it would lead back to an existing file.
  const Case cases[] = {
      {"\\Data\\five.bin", true, 5},
      {"\\DATA\\FIVE.BIN", true, 5},
      {"\\Data\\Sub", true, 0},  // a folder exists and has no size
      {"\\Data", true, 0},
      {"\\", true, 0},
      {"\\Data\\none.bin", false, 0},
      {"\\Data\\*.BIN", true, 0},  // first-file search
      {"\\Data\\f?ve.*", true, 0},
      {"\\Data\\*.txt", false, 0},
      {"\\Data\\..\\Data\\five.bin", false, 0},
      {nullptr, false, 0},
  };
  for (const Case& c : cases) {
    const char* name = c.path ? c.path : "null";
    EXPECT_EQ(File_Exists(c.path), c.exists) << name;
    EXPECT_EQ(File_Size(c.path), c.size) << name;
  }
}

TEST_F(FilesTest, CopyReplacesTheDestination) {
  root.MakeDir("d");
  root.WriteFile("src.txt", "new contents");
  root.WriteFile("d/dst.txt", "old");
  // DST.txt finds the existing dst.txt, so the copy replaces that file instead of adding one
  // beside it.
  EXPECT_TRUE(File_Copy("\\src.txt", "\\d\\DST.txt"));
  EXPECT_EQ(root.ReadFile("d/dst.txt"), "new contents");
  EXPECT_EQ(root.ReadFile("src.txt"), "new contents");

  struct Case {
    const char* from;
    const char* to;
  };
  const Case failing[] = {
      {"\\missing.txt", "\\d\\dst.txt"},
      {"\\d", "\\d\\dst.txt"},           // a folder is not copied
      {"\\src.txt", "\\nofolder\\x.txt"},
      {"\\src.txt", "\\..\\x.txt"},
  };
  for (const Case& c : failing) EXPECT_FALSE(File_Copy(c.from, c.to)) << c.from << " " << c.to;
  // A copy that fails leaves the destination as it was, also when it is the source that is
  // missing.
  EXPECT_EQ(root.ReadFile("d/dst.txt"), "new contents");
  EXPECT_FALSE(File_Copy("\\src.txt", "\\d"));  // the folder is not replaced
  EXPECT_TRUE(root.Exists("d/dst.txt"));
}

TEST_F(FilesTest, DeleteRemovesFilesOnly) {
  root.MakeDir("dir");
  root.WriteFile("f.txt", "x");
  EXPECT_TRUE(File_Delete("\\F.TXT"));
  EXPECT_FALSE(root.Exists("f.txt"));
  // Deleting a file that is already gone is a failure, and so is deleting a folder, even an empty
  // one.
  EXPECT_FALSE(File_Delete("\\f.txt"));
  EXPECT_FALSE(File_Delete("\\dir"));
  EXPECT_TRUE(root.Exists("dir"));
}

TEST_F(FilesTest, MoveRenamesFilesAndFolders) {
  root.MakeDir("a");
  root.MakeDir("b");
  root.WriteFile("a/one.txt", "1");
  root.WriteFile("b/two.txt", "2");
  EXPECT_TRUE(File_Move("\\a\\one.txt", "\\b\\uno.txt"));
  EXPECT_EQ(root.ReadFile("b/uno.txt"), "1");
  EXPECT_FALSE(root.Exists("a/one.txt"));
  // Unlike File_Copy, a move does not replace its destination: two.txt keeps its contents.
  EXPECT_FALSE(File_Move("\\b\\uno.txt", "\\b\\two.txt"));  // destination exists
  EXPECT_EQ(root.ReadFile("b/two.txt"), "2");
  EXPECT_FALSE(File_Move("\\a\\one.txt", "\\a\\x.txt"));    // source gone
  // A folder moves with what it contains.
  EXPECT_TRUE(File_Move("\\b", "\\c"));
  EXPECT_EQ(root.ReadFile("c/two.txt"), "2");
}

}  // namespace
