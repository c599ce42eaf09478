/*
 * Checks that a file written through the HostAtomic calls shows either its old bytes or all of its
 * new ones. A streamed write goes through Begin, one or more Writes and then Commit or Abort, with
 * the HostAtomicFile holding the state in between; Replace does the whole job in one call. The
 * tests read the target back and list the folder, so a leftover temporary is noticed as well as
 * wrong content. The last test kills a child process between its writes and the commit.
 */
#include "platform/host/atomicfile.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "hosttest.h"
#include "support/childproc.h"

class AtomicFileTest : public HostTest {
 protected:
  // Names in the root other than the host folder.
  std::vector<std::string> Entries() {
    std::vector<std::string> names;
    DIR* d = opendir(root.Dir().c_str());
    while (struct dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != ".." && n != "host") names.push_back(n);
    }
    closedir(d);
    return names;
  }
};

TEST_F(AtomicFileTest, ReplaceWritesNewAndReplacesOldFiles) {
  std::string path = root.HostPath("z9.cod");
  ASSERT_TRUE(HostAtomic_Replace(path, "first", 5));
  EXPECT_EQ(root.ReadFile("z9.cod"), "first");
  // A mode set by hand, so that the check below can tell a kept mode from a default one.
  chmod(path.c_str(), 0600);
  ASSERT_TRUE(HostAtomic_Replace(path, "second!", 7));
  EXPECT_EQ(root.ReadFile("z9.cod"), "second!");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the replaced file's mode is kept
  EXPECT_EQ(Entries(), std::vector<std::string>{"z9.cod"});
  EXPECT_FALSE(HostAtomic_Replace(root.HostPath("missing/dir/f"), "x", 1));
}

TEST_F(AtomicFileTest, StreamingWriteCommitsOrAbortsWhole) {
  root.WriteFile("z9.upd", "old");
  {
    HostAtomicFile f;
    ASSERT_TRUE(HostAtomic_Begin(&f, root.HostPath("z9.upd")));
    EXPECT_TRUE(HostAtomic_IsOpen(&f));
    ASSERT_TRUE(HostAtomic_Write(&f, "new ", 4));
    ASSERT_TRUE(HostAtomic_Write(&f, "code", 4));
    EXPECT_EQ(root.ReadFile("z9.upd"), "old");  // nothing visible before commit
    ASSERT_TRUE(HostAtomic_Commit(&f));
    EXPECT_FALSE(HostAtomic_IsOpen(&f));
    EXPECT_FALSE(HostAtomic_Commit(&f));  // only once
  }
  EXPECT_EQ(root.ReadFile("z9.upd"), "new code");
  {
    HostAtomicFile f;
    ASSERT_TRUE(HostAtomic_Begin(&f, root.HostPath("z9.upd")));
    ASSERT_TRUE(HostAtomic_Write(&f, "partial", 7));
    HostAtomic_Abort(&f);
    // A second abort finds nothing open and must do no harm.
    HostAtomic_Abort(&f);
  }
  {
    HostAtomicFile f;  // the destructor aborts an open write
    ASSERT_TRUE(HostAtomic_Begin(&f, root.HostPath("z9.upd")));
    ASSERT_TRUE(HostAtomic_Write(&f, "partial", 7));
  }
  EXPECT_EQ(root.ReadFile("z9.upd"), "new code");
  EXPECT_EQ(Entries(), std::vector<std::string>{"z9.upd"});  // no temporaries left
}

TEST_F(AtomicFileTest, CrashBetweenWriteAndRenameLeavesTheOldFileWhole) {
  std::string old(100000, 'o');
  root.WriteFile("z9.hot", old);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::string path = root.HostPath("z9.hot");
  // The child writes 50 * 4096 = 204800 bytes, more than the old 100000, so a write made in place
  // would show. SIGKILL runs no destructors, so nothing tidies up after it.
  pid_t child = z9test::StartChild([&] {
    HostAtomicFile f;
    std::string piece(4096, 'n');
    if (HostAtomic_Begin(&f, path))
      for (int i = 0; i < 50; ++i) HostAtomic_Write(&f, piece.data(), piece.size());
    char c = 1;
    (void)!write(ready[1], &c, 1);
    pause();  // killed here: written, not yet renamed
  });
  char c = 0;
  // Waits for the child's byte, which comes after its last write; a kill sent earlier might land
  // before there was anything to lose.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  kill(child, SIGKILL);
  int status = z9test::WaitChild(child);
  EXPECT_TRUE(WIFSIGNALED(status));
  close(ready[0]);
  close(ready[1]);
  EXPECT_EQ(root.ReadFile("z9.hot"), old);
}
