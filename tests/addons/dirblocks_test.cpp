// Directory functions called by an assembled application on a data root:
// create, copy a tree (over files, into a new or existing folder), delete a
// tree, and the refusals: a copy into its own source, a delete of the root
// or of the code store's folder, files where folders are wanted, and
// symbolic links, which are never followed.
#include "addons/dirblocks.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <string>

#include "kernel/vmstring.h"
#include "support/asmapp.h"
#include "support/dataroot.h"
#include "support/filesizelimit.h"

namespace {

// The three programs pass controller paths, with backslashes from the root, to the directory
// functions. The tests prepare and inspect the same tree through host paths of the data root, so a
// result is checked on disk and not just by the returned BOOL.
constexpr const char* kApp = R"(
var a : STRING(80)
var b : STRING(80)
var ok : BOOL
function F_DIR
function F_CP_DIR
function F_DEL_DIR
program mk
  CALL_CF F_DIR, [a, ok], BOOL
  RET
END_PROGRAM
program cp
  CALL_CF F_CP_DIR, [a, b, ok], BOOL
  RET
END_PROGRAM
program del
  CALL_CF F_DEL_DIR, [a, ok], BOOL
  RET
END_PROGRAM
)";

class DirTest : public ::testing::Test {
 protected:
  DirTest() : app(kApp) { EXPECT_TRUE(app.Ok()) << app.Error(); }
  // Both paths are assigned on each call, so none is left over from the call before; mk and del do
  // not use b. The preset 7 counts as a failure unless the block replaces it with 1.
  bool Do(const char* program, const std::string& a, const std::string& b = "") {
    Z9VMStr_AssignText(app.Db(), app.Index("a"), a.data(), a.size());
    Z9VMStr_AssignText(app.Db(), app.Index("b"), b.data(), b.size());
    app.Set<uint8_t>("ok", 7);
    app.Run(program);
    return app.Get<uint8_t>("ok") == 1;
  }
  // Holds the cases a recursive copy has to handle: a file at the top, a file one level down and a
  // folder with nothing in it.
  void Tree() {
    root.MakeDir("src/sub");
    root.WriteFile("src/a.txt", "alpha");
    root.WriteFile("src/sub/b.txt", "beta");
    root.MakeDir("src/empty");
  }
  z9test::TempDataRoot root;
  z9test::AsmApp app;
};

TEST_F(DirTest, MakesADirectoryWhoseParentExists) {
  EXPECT_TRUE(Do("mk", "\\data"));
  EXPECT_TRUE(root.Exists("data"));
  EXPECT_FALSE(Do("mk", "\\data")) << "already there";
  // One level is made per call: the parent \none is missing, so nothing is created.
  EXPECT_FALSE(Do("mk", "\\none\\deeper"));
  EXPECT_TRUE(Do("mk", "\\DATA\\x"));
  EXPECT_TRUE(root.Exists("data/x")) << "matched without regard to case";
  // A path that climbs above the data root is refused.
  EXPECT_FALSE(Do("mk", "\\..\\escape"));
}

TEST_F(DirTest, CopiesATreeIntoANewFolder) {
  Tree();
  EXPECT_TRUE(Do("cp", "\\src", "\\dst"));
  EXPECT_EQ(root.ReadFile("dst/a.txt"), "alpha");
  EXPECT_EQ(root.ReadFile("dst/sub/b.txt"), "beta");
  EXPECT_TRUE(root.Exists("dst/empty"));
}

TEST_F(DirTest, CopiesOverFilesOfAnExistingFolderAndEmptySourcesToo) {
  Tree();
  root.MakeDir("dst");
  // The old text is longer on purpose. Writing alpha over it without shortening the file would
  // leave the tail of the old text behind.
  root.WriteFile("dst/a.txt", "old text that is longer");
  // This file has no counterpart in the source. It must survive, because the copy merges into the
  // folder and does not replace it.
  root.WriteFile("dst/keep.txt", "kept");
  EXPECT_TRUE(Do("cp", "\\src", "\\dst"));
  EXPECT_EQ(root.ReadFile("dst/a.txt"), "alpha");
  EXPECT_EQ(root.ReadFile("dst/keep.txt"), "kept");
  EXPECT_TRUE(Do("cp", "\\src\\empty", "\\dst2"));
  EXPECT_TRUE(root.Exists("dst2"));
}

TEST_F(DirTest, CopyRefusals) {
  Tree();
  root.WriteFile("file", "x");
  EXPECT_FALSE(Do("cp", "\\src", "\\file")) << "a file of the DEST name";
  EXPECT_FALSE(Do("cp", "\\nosuch", "\\dst"));
  EXPECT_FALSE(Do("cp", "\\file", "\\dst")) << "SOURCE is a file";
  EXPECT_FALSE(Do("cp", "\\src", "\\a\\b")) << "DEST's parent missing";
  // A copy into its own source could meet its own output while walking the tree. It is refused
  // before the target folder is made, as the check on src/sub/copy shows.
  EXPECT_FALSE(Do("cp", "\\src", "\\src\\sub\\copy")) << "inside its source";
  // The names differ in case only and mean the same folder, so this too is a copy onto itself.
  EXPECT_FALSE(Do("cp", "\\src", "\\SRC"));
  EXPECT_FALSE(root.Exists("src/sub/copy"));
  // Every folder lies inside the root, so the root as SOURCE is the same case again.
  EXPECT_FALSE(Do("cp", "\\", "\\dst"));
}

int EntryCount(const std::string& folder) {
  int n = 0;
  if (DIR* d = opendir(folder.c_str())) {
    while (readdir(d) != nullptr) ++n;
    closedir(d);
  }
  // readdir also returns the entries for the folder itself and its parent, which are taken off
  // here. A folder that cannot be opened gives -2, which matches no expected count.
  return n - 2;
}

TEST_F(DirTest, AFileThatCannotBeCopiedWholeLeavesTheOlderOneWhole) {
  Tree();
  root.WriteFile("src/a.txt", "a text longer than the limit");
  root.MakeDir("dst");
  root.WriteFile("dst/a.txt", "old");
  {
    // With 8 bytes allowed, the 28 bytes of a.txt do not fit while the 4 bytes of b.txt do. The
    // inner block ends the limit before the results are read.
    z9test::FileSizeLimit limit(8);
    Do("cp", "\\src", "\\dst");
  }
  EXPECT_EQ(root.ReadFile("dst/a.txt"), "old");
  EXPECT_EQ(root.ReadFile("dst/sub/b.txt"), "beta") << "the rest is copied";
  // A leftover partial file would raise the count to 4 even though a.txt itself is intact.
  EXPECT_EQ(EntryCount(root.HostPath("dst")), 3) << "no temporary left: a.txt, sub, empty";
}

TEST_F(DirTest, LinksAreNotFollowed) {
  Tree();
  root.MakeDir("outside");
  root.WriteFile("outside/secret.txt", "secret");
  // One link leads to a folder and one to a file, since a tree walk treats the two differently.
  ASSERT_EQ(symlink(root.HostPath("outside").c_str(), root.HostPath("src/link").c_str()), 0);
  ASSERT_EQ(symlink(root.HostPath("outside/secret.txt").c_str(), root.HostPath("src/flink").c_str()), 0);
  // Links are left out of the copy without making it fail.
  EXPECT_TRUE(Do("cp", "\\src", "\\dst"));
  EXPECT_FALSE(root.Exists("dst/link"));
  EXPECT_FALSE(root.Exists("dst/flink"));
  EXPECT_TRUE(Do("del", "\\src"));
  EXPECT_FALSE(root.Exists("src"));
  EXPECT_EQ(root.ReadFile("outside/secret.txt"), "secret") << "the link went, not its target";
  ASSERT_EQ(symlink(root.HostPath("outside").c_str(), root.HostPath("ln").c_str()), 0);
  // Here the path itself names a link, unlike above where links lay inside the deleted tree. The
  // call is refused.
  EXPECT_FALSE(Do("del", "\\ln"));
  EXPECT_TRUE(root.Exists("outside/secret.txt"));
  // A link of a copied file's name in the destination is not written through.
  Tree();
  root.MakeDir("dst3");
  ASSERT_EQ(symlink(root.HostPath("outside/secret.txt").c_str(), root.HostPath("dst3/a.txt").c_str()), 0);
  EXPECT_TRUE(Do("cp", "\\src", "\\dst3"));
  EXPECT_EQ(root.ReadFile("outside/secret.txt"), "secret");
}

TEST_F(DirTest, DeletesATree) {
  Tree();
  // The folder is found although the case differs.
  EXPECT_TRUE(Do("del", "\\SRC"));
  EXPECT_FALSE(root.Exists("src"));
  EXPECT_FALSE(Do("del", "\\src")) << "gone";
  root.WriteFile("file", "x");
  EXPECT_FALSE(Do("del", "\\file"));
  EXPECT_TRUE(root.Exists("file"));
}

TEST_F(DirTest, TheRootAndTheCodeStoreAreNeverDeleted) {
  root.MakeDir("System_Disk/Orvane/logs");
  root.WriteFile("System_Disk/Orvane/z9.cod", "code");
  root.WriteFile("System_Disk/Orvane/logs/x.txt", "x");
  // Besides the root in three spellings, the list holds the parent of the code store, whose
  // deletion would take the store along, and the store's own folder in another case and with a
  // trailing backslash.
  for (const char* path : {"\\", "", "/", "\\System_Disk", "\\system_disk\\orvane", "\\System_Disk\\Orvane\\"})
    EXPECT_FALSE(Do("del", path)) << path;
  EXPECT_EQ(root.ReadFile("System_Disk/Orvane/z9.cod"), "code");
  EXPECT_TRUE(Do("del", "\\System_Disk\\Orvane\\logs")) << "a folder inside it is the application's";
  EXPECT_FALSE(root.Exists("System_Disk/Orvane/logs"));
  // This is the folder in which the controller block tests find eeprom.bin and clock_offset.txt.
  EXPECT_FALSE(Do("del", "\\host"));
  EXPECT_FALSE(Do("del", "\\..\\"));
}

}  // namespace
