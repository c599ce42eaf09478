/*
 * Exercises the mapping of controller paths, written with backslashes or slashes, to host paths
 * below a data root. Each test gets its own temporary root, fills it with folders, files or
 * symlinks, and then compares the mapped path or the refusal. The mapping reads the real directory
 * tree, so what exists on disk decides the spelling of the result and whether a symlink is
 * acceptable. The calls that make folders are checked on disk as well as by their return value.
 * Root and environment are state of the whole process, so a test that changes them puts them back.
 */
#include "platform/host/hostpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "hosttest.h"

class HostPathTest : public HostTest {};

TEST_F(HostPathTest, MapsControllerPathsUnderTheRoot) {
  root.MakeDir("System_Disk/Orvane");
  root.WriteFile("System_Disk/Orvane/z9.cod", "x");
  const std::string r = root.Dir();
  // Existing entries are found without regard to case and come back in their spelling on disk;
  // names not on disk pass through as given. Z9.COD becomes z9.cod because that file exists, while
  // z9.upd is new and stays as written.
  struct Case {
    const char* in;
    std::string out;
  } cases[] = {
      {"\\System_Disk\\Orvane\\z9.cod", r + "/System_Disk/Orvane/z9.cod"},
      {"\\system_disk\\ORVANE\\Z9.COD", r + "/System_Disk/Orvane/z9.cod"},  // existing spelling
      {"/System_Disk/Orvane/z9.cod", r + "/System_Disk/Orvane/z9.cod"},
      {"System_Disk\\orvane/z9.upd", r + "/System_Disk/Orvane/z9.upd"},  // relative, new file
      {"\\z9.hot", r + "/z9.hot"},
      {"\\\\a\\\\.\\b\\", r + "/a/b"},  // empty and "." components skipped
      {"\\", r},
      {"", r},
      {"\\New\\Sub\\f.txt", r + "/New/Sub/f.txt"},  // missing folders keep their spelling
      {"\\hostname.txt", r + "/hostname.txt"},        // only the folder itself is reserved
      {"\\a\\host\\x", r + "/a/host/x"},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_TRUE(HostPath_Map(c.in, &out)) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST_F(HostPathTest, RefusesUnsafePaths) {
  const char* refused[] = {
      "\\a\\..\\b",  "..",           "\\..\\etc\\passwd", "a/../../x",
      "C:\\z9.cod",  "\\COM1:",      "\\a\\b\x01",        "\\tab\there",
      "\\del\x7f",   "\\host",       "\\HOST\\settings.txt", "/Host/battery.bin",
  };
  for (const char* p : refused) {
    // A refusal must leave the caller's string alone, so a marker is put in first and checked
    // afterwards.
    std::string out = "unchanged";
    EXPECT_FALSE(HostPath_Map(p, &out)) << p;
    EXPECT_EQ(out, "unchanged") << p;
  }
  std::string out;
  EXPECT_FALSE(HostPath_Map(nullptr, &out));
  // The array holds five bytes: backslash, a, NUL, b and the closing NUL. Passing sizeof minus one
  // gives four, so the embedded NUL is inside the length and the path is refused.
  const char withNul[] = "\\a\0b";
  EXPECT_FALSE(HostPath_MapN(withNul, sizeof withNul - 1, &out));
  EXPECT_TRUE(HostPath_MapN(withNul, 2, &out));  // "\a" alone is fine
}

TEST_F(HostPathTest, RefusesSymlinksThatLeaveTheRootOrReachTheHostFolder) {
  root.MakeDir("inside");
  // Four links with different ends: outside the root, the reserved host folder, a folder inside by
  // a relative target, and a target that does not exist.
  ASSERT_EQ(symlink("/tmp", root.HostPath("out").c_str()), 0);
  ASSERT_EQ(symlink((root.Dir() + "/host").c_str(), root.HostPath("h").c_str()), 0);
  ASSERT_EQ(symlink("inside", root.HostPath("alias").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/z9", root.HostPath("dangling").c_str()), 0);
  std::string out;
  EXPECT_FALSE(HostPath_Map("\\out", &out));
  // The link is found despite the different case, and the missing last component does not hide
  // that its parent leads outside.
  EXPECT_FALSE(HostPath_Map("\\OUT\\newfile", &out));
  EXPECT_FALSE(HostPath_Map("\\h\\settings.txt", &out));
  EXPECT_FALSE(HostPath_Map("\\dangling", &out));  // creating would write outside
  EXPECT_TRUE(HostPath_Map("\\Alias\\f.txt", &out));  // a link inside the root is fine
  // The result keeps the name of the link, in its spelling on disk, rather than the folder it
  // points to.
  EXPECT_EQ(out, root.Dir() + "/alias/f.txt");
}

TEST_F(HostPathTest, ARootReplacedByASymlinkIsFollowedAndRefused) {
  root.MakeDir("a");
  std::string out;
  // A first success shows the path is good, so the later refusal can only come from the swapped
  // root. The mapping may not rely on what it found here.
  ASSERT_TRUE(HostPath_Map("\\a\\f.txt", &out));
  const std::string moved = root.Dir() + ".aside";
  ASSERT_EQ(rename(root.Dir().c_str(), moved.c_str()), 0);
  ASSERT_EQ(symlink("/tmp", root.Dir().c_str()), 0);
  EXPECT_FALSE(HostPath_Map("\\a\\f.txt", &out));  // the root now leads to /tmp
  // The link has to go first, since a directory cannot be renamed onto a symlink. The last mapping
  // then shows that the refusal does not stick.
  unlink(root.Dir().c_str());
  ASSERT_EQ(rename(moved.c_str(), root.Dir().c_str()), 0);
  EXPECT_TRUE(HostPath_Map("\\a\\f.txt", &out));
}

TEST_F(HostPathTest, MakeFolderMakesWhatIsMissingAndKeepsWhatIsThere) {
  root.MakeDir("Email_ETH");
  root.WriteFile("plain.txt", "x");
  struct Case {
    const char* path;
    bool folder;       // a folder afterwards
    const char* made;  // the folder on the host, "" when none
  };
  const Case cases[] = {
      {"\\Email_ETH\\Lumorix", true, "Email_ETH/Lumorix"},
      {"\\email_eth\\g_Alarm", true, "Email_ETH/g_Alarm"},  // the existing spelling is kept
      {"\\Micro_SD\\Lumora\\user", true, "Micro_SD/Lumora/user"},
      {"\\Email_ETH", true, "Email_ETH"},
      {"\\plain.txt", false, ""},
      {"\\plain.txt\\sub", false, ""},
      {"\\host\\x", false, ""},
      {"\\a\\..\\b", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HostPath_MakeFolder(c.path), c.folder) << c.path;
    // An empty name marks the cases that make nothing; their only check in this loop is the return
    // value.
    if (*c.made != '\0') {
      struct stat st {};
      EXPECT_TRUE(stat(root.HostPath(c.made).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << c.path;
    }
  }
  struct stat st {};
  // This holds on a host file system that tells upper and lower case apart: the folder exists only
  // as Email_ETH.
  EXPECT_NE(stat(root.HostPath("email_eth").c_str(), &st), 0);  // no second spelling
  // A path with ".." is refused as a whole, before its first component is made.
  EXPECT_NE(stat(root.HostPath("a").c_str(), &st), 0);
}

// The folder of a path made and the path mapped in one call answers as
// HostPath_MakeFolder of the folder and HostPath_Map of the path do.
TEST_F(HostPathTest, MapMakingFolderMakesTheFolderThenMapsThePath) {
  root.MakeDir("Email_ETH/Old");
  root.MakeDir("inside");
  root.WriteFile("Email_ETH/Old/x.txt", "x");
  root.WriteFile("plain.txt", "x");
  // A sibling of the root, sharing its path as a prefix, so comparing the leading characters alone
  // would not tell it from a path inside.
  const std::string outside = root.Dir() + ".outside";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  // A folder that leaves the root, whose entry leads back into it.
  ASSERT_EQ(symlink(outside.c_str(), root.HostPath("away").c_str()), 0);
  // With both links, \away\back ends at the inside folder again. It is still refused, because the
  // folder that holds the entry lies outside the root.
  ASSERT_EQ(symlink(root.HostPath("inside").c_str(), (outside + "/back").c_str()), 0);
  ASSERT_EQ(symlink("inside", root.HostPath("alias").c_str()), 0);
  const std::string r = root.Dir();
  struct Case {
    const char* path;
    std::string out;   // "" when refused
    const char* made;  // a folder on the host afterwards, "" when none
  };
  // The order matters: the first case makes Lumorix, and the second finds it as LUMORIX and must
  // reuse that spelling.
  const Case cases[] = {
      {"\\Email_ETH\\Lumorix\\a.txt", r + "/Email_ETH/Lumorix/a.txt", "Email_ETH/Lumorix"},
      {"\\email_eth\\LUMORIX\\b.txt", r + "/Email_ETH/Lumorix/b.txt", "Email_ETH/Lumorix"},
      {"\\email_eth\\OLD\\X.TXT", r + "/Email_ETH/Old/x.txt", "Email_ETH/Old"},
      {"\\Micro_SD\\Lumora\\user\\f", r + "/Micro_SD/Lumora/user/f", "Micro_SD/Lumora/user"},
      {"\\top.txt", r + "/top.txt", ""},
      {"\\Alias\\g.txt", r + "/alias/g.txt", "inside"},
      {"\\plain.txt\\x", "", ""},
      {"\\host\\x", "", ""},
      {"\\a\\..\\b", "", ""},
      {"\\New\\bad\x01", "", ""},  // refused outright: no folder made
      {"\\away\\back", "", ""},
      {"\\away\\f", "", ""},
  };
  for (const Case& c : cases) {
    std::string out = "unchanged";
    EXPECT_EQ(HostPath_MapMakingFolder(c.path, &out), !c.out.empty()) << c.path;
    // Refused cases must leave the marker in place, as with the plain mapping.
    EXPECT_EQ(out, c.out.empty() ? "unchanged" : c.out) << c.path;
    if (*c.made != '\0') {
      struct stat st {};
      EXPECT_TRUE(stat(root.HostPath(c.made).c_str(), &st) == 0 && S_ISDIR(st.st_mode)) << c.path;
    }
  }
  struct stat st {};
  // lstat does not follow links, so even a dangling link left at that place would be noticed.
  EXPECT_NE(lstat((outside + "/f").c_str(), &st), 0);
  // The control character is in the last component, yet it must be found before the folder in
  // front of it is made.
  EXPECT_NE(stat(root.HostPath("New").c_str(), &st), 0);
  std::string out;
  EXPECT_FALSE(HostPath_MapMakingFolder(nullptr, &out));
  // rmdir removes only an empty directory, so the link inside goes first. The folder lies beside
  // the root and is removed here by hand.
  unlink((outside + "/back").c_str());
  rmdir(outside.c_str());
}

TEST_F(HostPathTest, HostFilesLiveInTheHostFolder) {
  EXPECT_EQ(HostPath_Root(), root.Dir());
  EXPECT_EQ(HostPath_HostFile("settings.txt"), root.Dir() + "/host/settings.txt");
  EXPECT_TRUE(root.Exists("host"));
}

TEST_F(HostPathTest, ChooseRootPrefersOptionThenEnvironment) {
  // Neither folder exists yet; choosing a root also makes its host folder, as the check of a/host
  // shows.
  std::string a = root.Dir() + "/a", b = root.Dir() + "/b";
  // The environment names b while the option names a, so the first call shows that the option
  // wins. The null option then falls back to b.
  setenv("Z9_ROOT", b.c_str(), 1);
  EXPECT_TRUE(HostPath_ChooseRoot(a.c_str()));
  EXPECT_EQ(HostPath_Root(), a);
  EXPECT_TRUE(root.Exists("a/host"));
  EXPECT_TRUE(HostPath_ChooseRoot(nullptr));
  EXPECT_EQ(HostPath_Root(), b);
  // The variable and the chosen root outlive this test within the process, so both are put back.
  unsetenv("Z9_ROOT");
  ASSERT_TRUE(HostPath_SetRoot(root.Dir()));
}
