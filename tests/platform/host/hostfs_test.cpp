/*
 * Compares the in-memory file system with the real one and checks that the program's file
 * functions can run on either. The calls go through a HostFsOps table. A list of steps runs
 * against the system's table and the memory table in turn, and each step turns its answers into
 * one string, so the system itself supplies the expected result. The other tests install the
 * memory table in place of the system's, or save and restore its tree. That tree is shared state,
 * which the fixture restores after each test.
 */
#include "platform/host/hostfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "platform/host/atomicfile.h"
#include "platform/host/hostpath.h"
#include "support/memfiles.h"

namespace {

// One script of calls, run on a temporary folder B through the system's
// table and on the same path through the memory file system's: every
// call's result, errno, and the bytes and kinds it reports must be the
// same. A step gets the table, B and the descriptors of the steps before.
struct Script {
  const HostFsOps* fs;
  std::string b;
  int fd[4] = {-1, -1, -1, -1};

  // The paths are absolute and the same for both tables, so even a reported path can be compared.
  std::string P(const char* rel) const { return b + "/" + rel; }
};

// Reads errno, so it has to run straight after the call it reports, before another can change it.
// A missing file gives "-1/2" on Linux, and a success gives the number itself.
std::string Result(long r) { return r < 0 ? "-1/" + std::to_string(errno) : std::to_string(r); }
// Hides the descriptor's number, which differs between the tables because the memory files number
// theirs from kMemFilesFirstFd.
std::string FdResult(int fd) { return fd < 0 ? Result(fd) : "fd"; }

// What the calls of a step answered, in the order they ran (the operands of
// << are evaluated from left to right).
struct Out {
  std::string s;
  // The space keeps neighbouring answers apart, so 1 and 2 cannot pass for 12.
  Out& operator<<(const std::string& x) {
    s += x;
    s += ' ';
    return *this;
  }
};

// Modes come out in decimal, so a folder of mode 0755 is "dir 493". A folder's size is left out
// because it depends on the disk's file system.
std::string Kind(Script& r, const char* rel) {
  struct stat st;
  if (r.fs->stat(r.P(rel).c_str(), &st) != 0) return Result(-1);
  if (S_ISDIR(st.st_mode)) return "dir " + std::to_string(st.st_mode & 07777);
  return "file " + std::to_string(st.st_mode & 07777) + " " + std::to_string(st.st_size);
}

// The brackets tell an end of file, "[]", from a failure, "-1/" and errno. The string is cut to
// the count read, so zero bytes inside it survive.
std::string ReadAt(Script& r, int fd, size_t n) {
  std::string buf(n, '\0');
  const ssize_t got = r.fs->read(fd, buf.data(), n);
  return got < 0 ? Result(got) : "[" + buf.substr(0, static_cast<size_t>(got)) + "]";
}

// Sorted, because a folder lists its entries in no fixed order. The names "." and ".." are kept,
// so the memory files have to report them too.
std::string Names(Script& r, const char* rel) {
  void* d = r.fs->openDir(r.P(rel).c_str());
  if (d == nullptr) return Result(-1);
  std::vector<std::string> names;
  while (const char* n = r.fs->nextEntry(d)) names.emplace_back(n);
  r.fs->closeDir(d);
  std::sort(names.begin(), names.end());
  std::string all;
  for (const auto& n : names) all += n + ",";
  return all;
}

// Gives the bytes written and the result of close, or just the error if the open fails. The system
// takes the process's umask off 0666, so the memory files must do the same for the modes to agree.
std::string Create(Script& r, const char* rel, const std::string& bytes) {
  const int fd = r.fs->open(r.P(rel).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return Result(fd);
  Out o;
  o << Result(r.fs->write(fd, bytes.data(), bytes.size())) << Result(r.fs->close(fd));
  return o.s;
}

// Only the opening goes through the table. The rest is plain stdio, so the memory files must hand
// out a real FILE that works with fread, fwrite and fclose. fwrite may only fill a buffer, so a
// failed write can first show in the result of fclose, which comes last because it ends the
// stream.
std::string Stream(Script& r, const char* rel, const char* mode, const std::string& bytes) {
  std::FILE* f = r.fs->fopen(r.P(rel).c_str(), mode);
  if (f == nullptr) return Result(-1);
  Out o;
  if (!bytes.empty()) o << std::to_string(std::fwrite(bytes.data(), 1, bytes.size(), f));
  char buf[64];
  const size_t got = std::fread(buf, 1, sizeof buf, f);
  o << "[" + std::string(buf, got) + "]" << std::to_string(std::feof(f) != 0) << std::to_string(std::fclose(f));
  return o.s;
}

struct Step {
  const char* what;
  // A plain function pointer, so a step can capture nothing; what passes from one step to the next
  // is the tree it leaves behind.
  std::string (*run)(Script& r);
};

// The order matters, because the steps build on each other's files and folders. "create and write"
// makes the d/f that later steps read, append to and replace, and once d has been moved to e/s the
// rest look for its files there. A step put in the middle must leave the names that later ones
// need.
const Step kSteps[] = {
    {"mkdir", [](Script& r) { return Result(r.fs->mkdir(r.P("d").c_str(), 0755)); }},
    {"mkdir again", [](Script& r) { return Result(r.fs->mkdir(r.P("d").c_str(), 0755)); }},
    {"mkdir without parent", [](Script& r) { return Result(r.fs->mkdir(r.P("x/y").c_str(), 0755)); }},
    {"mkdir trailing slash", [](Script& r) { return Result(r.fs->mkdir(r.P("e/").c_str(), 0700)); }},
    {"folder kinds", [](Script& r) { return (Out() << Kind(r, "d") << Kind(r, "e")).s; }},
    {"create and write", [](Script& r) { return Create(r, "d/f", "hello"); }},
    {"stat file", [](Script& r) { return Kind(r, "d/f"); }},
    {"stat below a file", [](Script& r) { return Kind(r, "d/f/g"); }},
    {"stat file with slash", [](Script& r) { return Kind(r, "d/f/"); }},
    {"stat dot and dot-dot", [](Script& r) { return Kind(r, "d/./../d/f"); }},
    {"stat missing", [](Script& r) { return Kind(r, "d/none"); }},
    {"stat before and after a change",
     [](Script& r) {
       // Asks for the same names as they are missing, a file, missing again and then a folder, so
       // an answer remembered from before a change would show. While d/late is a file, d/late/y
       // fails because a file has nothing below it; once it is a folder, the same name is merely
       // missing until it is created.
       return (Out() << Kind(r, "d/late") << Create(r, "d/late", "x") << Kind(r, "d/late") << Kind(r, "d/late/y")
                     << Result(r.fs->unlink(r.P("d/late").c_str())) << Kind(r, "d/late")
                     << Result(r.fs->mkdir(r.P("d/late").c_str(), 0700)) << Kind(r, "d/late")
                     << Kind(r, "d/late/y") << Create(r, "d/late/y", "yz") << Kind(r, "d/late/y"))
           .s;
     }},
    {"stat a missing name as others come beside it",
     [](Script& r) {
       // Making m2 and m3 must not bring m1 into being. It appears with 2 bytes when created, goes
       // with the unlink, and comes back with 1 byte when m2 is renamed to it.
       return (Out() << Kind(r, "d/m1") << Create(r, "d/m2", "x") << Kind(r, "d/m1")
                     << Result(r.fs->mkdir(r.P("d/m3").c_str(), 0755)) << Kind(r, "d/m1") << Create(r, "d/m1", "yz")
                     << Kind(r, "d/m1") << Result(r.fs->unlink(r.P("d/m1").c_str())) << Kind(r, "d/m1")
                     << Result(r.fs->rename(r.P("d/m2").c_str(), r.P("d/m1").c_str())) << Kind(r, "d/m1"))
           .s;
     }},
    {"read and seek",
     [](Script& r) {
       const int fd = r.fs->open(r.P("d/f").c_str(), O_RDONLY | O_CLOEXEC, 0);
       // Cleared, so that the size printed below is defined even if fstat fails.
       struct stat st {};
       Out o;
       // With "hello" in the file the reads give "[hel]", "[ello]" from offset 1, "[]" at the end
       // and "[lo]" from offset 3. The last seek would go from 5 to -4, which is refused.
       o << FdResult(fd) << ReadAt(r, fd, 3) << Result(r.fs->lseek(fd, 1, SEEK_SET)) << ReadAt(r, fd, 10)
         << ReadAt(r, fd, 4) << Result(r.fs->lseek(fd, -2, SEEK_END)) << ReadAt(r, fd, 9)
         << Result(r.fs->lseek(fd, -9, SEEK_CUR)) << Result(r.fs->fstat(fd, &st));
       o << std::to_string(st.st_size) << Result(r.fs->write(fd, "x", 1))  // opened for reading only
         << Result(r.fs->close(fd)) << Result(r.fs->close(fd));
       return o.s;
     }},
    {"folder descriptor",
     [](Script& r) {
       // A folder can be opened for reading and synced, but reading bytes from it is an error.
       const int fd = r.fs->open(r.P("d").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
       return (Out() << FdResult(fd) << Result(r.fs->fsync(fd)) << ReadAt(r, fd, 1) << Result(r.fs->close(fd))).s;
     }},
    {"folder opened to write", [](Script& r) { return FdResult(r.fs->open(r.P("d").c_str(), O_WRONLY, 0)); }},
    {"file opened as folder",
     [](Script& r) { return FdResult(r.fs->open(r.P("d/f").c_str(), O_RDONLY | O_DIRECTORY, 0)); }},
    {"open missing", [](Script& r) { return FdResult(r.fs->open(r.P("d/none").c_str(), O_RDONLY, 0)); }},
    {"exclusive create of a file",
     [](Script& r) { return FdResult(r.fs->open(r.P("d/f").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644)); }},
    {"create below a missing folder", [](Script& r) { return Create(r, "x/f", "z"); }},
    {"create with slash", [](Script& r) { return Create(r, "d/n/", "z"); }},
    {"descriptors named nowhere",
     [](Script& r) {
       char c;
       // Neither table has these numbers open, so each call must fail with EBADF. Two of them lie
       // in the range of the memory files' own descriptors, where a check of the range alone would
       // let them through.
       return (Out() << Result(r.fs->close(-1)) << Result(r.fs->close(kMemFilesFirstFd + 77))
                     << Result(r.fs->read(kMemFilesFirstFd + 3, &c, 1)) << Result(r.fs->fsync(-5)))
           .s;
     }},
    {"append",
     [](Script& r) {
       // O_APPEND sends the write to the end in spite of the seek to 0, so the size goes from 5 to
       // 7.
       const int fd = r.fs->open(r.P("d/f").c_str(), O_WRONLY | O_APPEND, 0);
       return (Out() << Result(r.fs->lseek(fd, 0, SEEK_SET)) << Result(r.fs->write(fd, "++", 2))
                     << Result(r.fs->close(fd)) << Kind(r, "d/f"))
           .s;
     }},
    {"truncate",
     [](Script& r) { return (Out() << Create(r, "d/t", "long text") << Create(r, "d/t", "ab") << Kind(r, "d/t")).s; }},
    {"write past the end",
     [](Script& r) {
       // The file holds "ab". Writing at offset 4 fills the gap with two zero bytes, and the read
       // gives all five bytes.
       const int fd = r.fs->open(r.P("d/t").c_str(), O_RDWR, 0);
       return (Out() << Result(r.fs->lseek(fd, 4, SEEK_SET)) << Result(r.fs->write(fd, "z", 1))
                     << Result(r.fs->lseek(fd, 0, SEEK_SET)) << ReadAt(r, fd, 9) << Result(r.fs->close(fd)))
           .s;
     }},
    {"temporary file",
     [](Script& r) {
       // mkostemp writes the name it chose over the X's, so it needs a writable string, and t is
       // the real path afterwards. The name is random, so the step reports only that the X's are
       // gone. The mode 0640 and the 3 bytes must come through the rename to d/g.
       std::string t = r.P("d/.f.z9tmp.XXXXXX");
       const int fd = r.fs->mkostemp(t.data(), O_CLOEXEC);
       return (Out() << FdResult(fd) << std::to_string(t.find("XXXXXX") == std::string::npos)
                     << Result(r.fs->fchmod(fd, 0640)) << Result(r.fs->write(fd, "new", 3)) << Result(r.fs->fsync(fd))
                     << Result(r.fs->close(fd)) << Result(r.fs->rename(t.c_str(), r.P("d/g").c_str()))
                     << Kind(r, "d/g"))
           .s;
     }},
    {"bad template",
     [](Script& r) {
       // One X short of the six that mkostemp asks for, so it fails with EINVAL.
       std::string t = r.P("d/tmpXXXXX");
       return FdResult(r.fs->mkostemp(t.data(), 0));
     }},
    {"rename over a file",
     [](Script& r) {
       return (Out() << Result(r.fs->rename(r.P("d/g").c_str(), r.P("d/f").c_str())) << Kind(r, "d/f")
                     << Kind(r, "d/g"))
           .s;
     }},
    {"rename no-replace",
     [](Script& r) {
       // The first call moves d/f to a free name. The second finds d/h taken and must fail,
       // leaving both files as they were.
       return (Out() << Result(r.fs->renameNoReplace(r.P("d/f").c_str(), r.P("d/h").c_str()))
                     << Create(r, "d/f", "again")
                     << Result(r.fs->renameNoReplace(r.P("d/f").c_str(), r.P("d/h").c_str())))
           .s;
     }},
    {"rename onto itself",
     [](Script& r) { return (Out() << Result(r.fs->rename(r.P("d/h").c_str(), r.P("d/h").c_str())) << Kind(r, "d/h")).s; }},
    {"rename a file onto a folder", [](Script& r) { return Result(r.fs->rename(r.P("d/h").c_str(), r.P("e").c_str())); }},
    {"rename a folder onto a file", [](Script& r) { return Result(r.fs->rename(r.P("e").c_str(), r.P("d/h").c_str())); }},
    {"rename a missing file", [](Script& r) { return Result(r.fs->rename(r.P("d/none").c_str(), r.P("d/x").c_str())); }},
    {"rename a file to a slash", [](Script& r) { return Result(r.fs->rename(r.P("d/h").c_str(), r.P("d/k/").c_str())); }},
    {"rename a folder into itself",
     [](Script& r) {
       // A folder cannot move below itself. The e/s made here stays: it keeps e from being empty
       // in the next step and is the empty target in the one after.
       return (Out() << Result(r.fs->mkdir(r.P("e/s").c_str(), 0755))
                     << Result(r.fs->rename(r.P("e").c_str(), r.P("e/s/t").c_str())))
           .s;
     }},
    {"rename onto a folder that holds something",
     [](Script& r) { return Result(r.fs->rename(r.P("d").c_str(), r.P("e").c_str())); }},
    {"rename a folder onto an empty one",
     [](Script& r) {
       // d takes the place of the empty e/s and brings its files along, so d/h is asked for on
       // both sides of the move and then found as e/s/h.
       return (Out() << Kind(r, "d/h") << Result(r.fs->rename(r.P("d").c_str(), r.P("e/s").c_str()))
                     << Kind(r, "d/h") << Kind(r, "e/s/h") << Kind(r, "d") << Kind(r, "e/s/t"))
           .s;
     }},
    {"listing",
     [](Script& r) { return (Out() << Names(r, "e/s") << Names(r, "e") << Names(r, "none") << Names(r, "e/s/h")).s; }},
    {"unlink",
     [](Script& r) {
       return (Out() << Result(r.fs->unlink(r.P("e/s").c_str())) << Result(r.fs->unlink(r.P("none").c_str()))
                     << Result(r.fs->unlink(r.P("e/s/h").c_str())) << Kind(r, "e/s/h"))
           .s;
     }},
    {"unlink while open",
     [](Script& r) {
       // The file holds "again". Its name is gone after the unlink, but the open descriptor still
       // reads the five bytes.
       const int fd = r.fs->open(r.P("e/s/f").c_str(), O_RDONLY, 0);
       return (Out() << Result(r.fs->unlink(r.P("e/s/f").c_str())) << Kind(r, "e/s/f") << ReadAt(r, fd, 20)
                     << Result(r.fs->close(fd)))
           .s;
     }},
    {"real path",
     [](Script& r) {
       char buf[PATH_MAX];
       // Gives the expected path in short form and any other in full, so a wrong answer can be
       // read in the failure message. e/s/t is a file, so going through it to ".." fails.
       auto real = [&](const char* rel) {
         const char* got = r.fs->realpath(r.P(rel).c_str(), buf);
         return got == nullptr ? Result(-1) : got == r.P("e/s") ? std::string("e/s") : std::string(got);
       };
       return (Out() << real("e/./s/../s//") << real("e/none") << real("e/s/t/..")).s;
     }},
    {"name too long",
     [](Script& r) {
       // NAME_MAX + 1 characters are refused as too long, while exactly NAME_MAX is a valid name
       // that merely does not exist.
       const std::string name(NAME_MAX + 1, 'n');
       return (Out() << Kind(r, name.c_str()) << Result(r.fs->mkdir(r.P(name.c_str()).c_str(), 0755))
                     << Kind(r, std::string(NAME_MAX, 'n').c_str()))
           .s;
     }},
    {"streams",
     [](Script& r) {
       // "abc" is written and "de" appended, so the first reading stream gives "[abcde]". "r+b"
       // writes over the start without cutting the file, which leaves "XYcde" and a final size of
       // 5. "wx" fails because the file is already there.
       return (Out() << Stream(r, "w.txt", "wbe", "abc") << Stream(r, "w.txt", "abe", "de")
                     << Stream(r, "w.txt", "rbe", "") << Stream(r, "w.txt", "r+b", "XY") << Stream(r, "w.txt", "rb", "")
                     << Stream(r, "none", "rb", "") << Stream(r, "e", "wb", "") << Stream(r, "w.txt", "wx", "")
                     << Kind(r, "w.txt"))
           .s;
     }},
    {"stat again as an entry comes, grows, moves and goes",
     [](Script& r) {
       // The size goes from 2 to 4 through a stream, not a descriptor, and the stat after it must
       // see that. The rename then has to take q away and show p with the same 4 bytes.
       return (Out() << Kind(r, "q") << Create(r, "q", "ab") << Kind(r, "q") << Stream(r, "q", "ab", "cd")
                     << Kind(r, "q") << Result(r.fs->rename(r.P("q").c_str(), r.P("p").c_str())) << Kind(r, "q")
                     << Kind(r, "p") << Result(r.fs->unlink(r.P("p").c_str())) << Kind(r, "p"))
           .s;
     }},
};

class HostFsTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (std::filesystem::temp_directory_path() / "z9hostfs.XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    // The temporary folder may be reached through a symbolic link. Resolving it here lets the
    // "real path" step compare what realpath returns with a path built on dir.
    char real[PATH_MAX];
    ASSERT_NE(realpath(templ.c_str(), real), nullptr);
    dir = real;
  }
  void TearDown() override {
    // With an error code remove_all does not throw, so the restore after it still runs.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    MemFiles_Restore();
  }
  std::string dir;
};

TEST_F(HostFsTest, MemoryFilesAnswerAsTheSystemDoes) {
  // mkdtemp made the folder on the disk only; the memory tree needs the same path before the steps
  // can run there.
  ASSERT_TRUE(MemFiles_MakeDirs(dir));
  Script sys{&kHostFsSystem, dir};
  Script mem{MemFiles_Ops(), dir};
  for (const Step& step : kSteps) {
    // Both scripts go forward together, one step at a time, so the first difference is reported
    // under the step that caused it.
    const std::string want = step.run(sys);
    EXPECT_EQ(step.run(mem), want) << step.what;
  }
}

TEST_F(HostFsTest, TheSystemsCallsAreTheDefaultAndComeBack) {
  EXPECT_EQ(HostFs(), &kHostFsSystem);
  MemFiles_Install();
  EXPECT_EQ(HostFs(), MemFiles_Ops());
  MemFiles_Uninstall();
  EXPECT_EQ(HostFs(), &kHostFsSystem);
}

// The stored-file functions, the path mapping and the atomic replacement run
// on the memory files once they are installed, and leave the disk alone.
TEST_F(HostFsTest, FileFunctionsRunOnMemoryFiles) {
  const std::string old = HostPath_Root();
  const std::string memRoot = dir + "/memroot";
  MemFiles_Install();
  // Set after the install, so that the root lies in the memory files.
  ASSERT_TRUE(HostPath_SetRoot(memRoot));
  FileHandle f = File_Open("\\Folder\\a.txt", true);
  EXPECT_EQ(f, nullptr);  // no folder yet
  ASSERT_TRUE(HostPath_MakeFolder("\\Folder"));
  // Another spelling of the folder just made: these names ignore case. The file is still stored
  // under "Folder", the spelling it was made with, as the last MemFiles_Get shows.
  f = File_Open("\\FOLDER\\a.txt", true);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(File_WriteLine(f, "one"));
  EXPECT_TRUE(File_Close(f));
  EXPECT_TRUE(File_Copy("\\folder\\A.TXT", "\\folder\\b.txt"));
  EXPECT_TRUE(File_Exists("\\folder\\*.TXT"));
  // "one" and the two bytes of the line end.
  EXPECT_EQ(File_Size("\\folder\\b.txt"), 5u);
  EXPECT_TRUE(File_Move("\\folder\\b.txt", "\\c.txt"));
  // A move does not replace an existing file, and a.txt is still there afterwards.
  EXPECT_FALSE(File_Move("\\folder\\a.txt", "\\c.txt"));
  EXPECT_TRUE(HostAtomic_Replace(memRoot + "/d.bin", "xyz", 3));
  std::string bytes;
  EXPECT_TRUE(MemFiles_Get(memRoot + "/c.txt", &bytes));
  EXPECT_EQ(bytes, "one\r\n");
  EXPECT_TRUE(MemFiles_Get(memRoot + "/d.bin", &bytes));
  EXPECT_EQ(bytes, "xyz");
  EXPECT_TRUE(MemFiles_Get(memRoot + "/Folder/a.txt", &bytes));
  MemFiles_Uninstall();
  // std::filesystem asks the disk directly, not through the table, so this shows that nothing was
  // written there.
  EXPECT_FALSE(std::filesystem::exists(memRoot));
  EXPECT_TRUE(HostPath_SetRoot(old));
}

TEST_F(HostFsTest, RestoreBringsBackTheSavedTree) {
  ASSERT_TRUE(MemFiles_MakeDirs("/saved/a"));
  ASSERT_TRUE(MemFiles_Put("/saved/a/f", "first"));
  MemFiles_Save();
  ASSERT_TRUE(MemFiles_Put("/saved/a/f", "changed"));
  ASSERT_TRUE(MemFiles_Put("/saved/g", "new"));
  const HostFsOps* fs = MemFiles_Ops();
  const int fd = fs->open("/saved/a/f", O_RDONLY, 0);
  ASSERT_GE(fd, kMemFilesFirstFd);
  MemFiles_Restore();
  std::string bytes;
  EXPECT_TRUE(MemFiles_Get("/saved/a/f", &bytes));
  EXPECT_EQ(bytes, "first");
  EXPECT_FALSE(MemFiles_Get("/saved/g", &bytes));
  char buf[16];
  // 7 is the length of "changed"; the restored file would give 5.
  EXPECT_EQ(fs->read(fd, buf, sizeof buf), 7);  // the descriptor keeps the file it had
  EXPECT_EQ(fs->close(fd), 0);
  // If the restore had put the saved copy itself into use, this write would spoil it and the next
  // restore would bring back "again".
  ASSERT_TRUE(MemFiles_Put("/saved/a/f", "again"));
  MemFiles_Restore();  // a restore brings the same copy back every time
  EXPECT_TRUE(MemFiles_Get("/saved/a/f", &bytes));
  EXPECT_EQ(bytes, "first");
}

// A restore after entries were replaced by others of the same name, changed,
// moved, or held by a listing: the saved tree comes back whole, and what was
// held goes on as it was.
TEST_F(HostFsTest, RestoreAfterEntriesWereReplacedMovedOrHeld) {
  const HostFsOps* fs = MemFiles_Ops();
  ASSERT_TRUE(MemFiles_MakeDirs("/kept/a"));
  ASSERT_TRUE(MemFiles_MakeDirs("/kept/c"));
  ASSERT_TRUE(MemFiles_Put("/kept/a/f", "one"));
  ASSERT_TRUE(MemFiles_Put("/kept/g", "two"));
  MemFiles_Save();
  struct stat st;
  ASSERT_EQ(fs->stat("/kept/g", &st), 0);
  const mode_t mode = st.st_mode;
  ASSERT_EQ(fs->unlink("/kept/a/f"), 0);
  ASSERT_EQ(fs->mkdir("/kept/a/f", 0755), 0);  // a folder where the file was
  ASSERT_TRUE(MemFiles_Put("/kept/g", "2"));
  const int fd = fs->open("/kept/g", O_RDONLY, 0);
  // Flips the owner's permission bits, so the mode is certain to differ from the saved one
  // whatever the umask made of it.
  ASSERT_EQ(fs->fchmod(fd, mode ^ 0700), 0);
  ASSERT_EQ(fs->close(fd), 0);
  // The saved folder c now goes by another name and gets a new entry, so the restore has to undo
  // both.
  ASSERT_EQ(fs->rename("/kept/c", "/kept/b"), 0);
  ASSERT_TRUE(MemFiles_Put("/kept/b/new", "x"));
  // Asks once while the file exists, so that an answer remembered across the restore would be
  // found out below.
  ASSERT_EQ(fs->stat("/kept/b/new", &st), 0);
  // Opened before the restore but read after it, so the listing has to keep its folder alive
  // though the tree no longer holds it.
  void* list = fs->openDir("/kept/b");
  ASSERT_NE(list, nullptr);
  MemFiles_Restore();
  std::string bytes;
  EXPECT_TRUE(MemFiles_Get("/kept/a/f", &bytes));
  EXPECT_EQ(bytes, "one");
  EXPECT_TRUE(MemFiles_Get("/kept/g", &bytes));
  EXPECT_EQ(bytes, "two");
  ASSERT_EQ(fs->stat("/kept/g", &st), 0);
  EXPECT_EQ(st.st_mode, mode);
  ASSERT_EQ(fs->stat("/kept/c", &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_NE(fs->stat("/kept/b/new", &st), 0);
  EXPECT_EQ(errno, ENOENT);
  std::vector<std::string> names;  // the listing goes on with the folder it had
  while (const char* n = fs->nextEntry(list)) names.emplace_back(n);
  fs->closeDir(list);
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "new"}));
}

}  // namespace
