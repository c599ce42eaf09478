// File functions called by an assembled application on a temporary data
// root: open modes, handles checked against the resource table, DINT, line
// and raw-variable transfer, locked outputs and the by-name functions.
#include "stdlib/filefn.h"

#include <gtest/gtest.h>

#include <string>

#include "kernel/resources.h"
#include "kernel/vmstring.h"
#include "support/asmapp.h"
#include "support/dataroot.h"

namespace {

// Assembles one small application in which each program makes a single CALL_SF and returns, so a
// test sets globals, runs a program by name and reads the globals back. The first operand is the
// output: h for the opens, b, d or line for the others. Since h is a global, a handle opened by
// one program serves the next ones until another open replaces it. line holds just 5 characters so
// that reading has to cut.
const char kApp[] = R"(var name : STRING(80)
var text : STRING(80)
var dst : STRING(80)
var line : STRING(5)
var h : DINT
var d : DINT
var b : BOOL
var iv : INT
program openr
  CALL_SF 70, [h, name]
  RET
END_PROGRAM
program openw
  CALL_SF 71, [h, name]
  RET
END_PROGRAM
program opena
  CALL_SF 174, [h, name]
  RET
END_PROGRAM
program close
  CALL_SF 76, [b, h]
  RET
END_PROGRAM
program eof
  CALL_SF 77, [b, h]
  RET
END_PROGRAM
program valid
  CALL_SF 197, [b, h]
  RET
END_PROGRAM
program rdint
  CALL_SF 72, [d, h]
  RET
END_PROGRAM
program wdint
  CALL_SF 74, [b, h, d]
  RET
END_PROGRAM
program rline
  CALL_SF 73, [line, h]
  RET
END_PROGRAM
program wline
  CALL_SF 75, [b, h, text]
  RET
END_PROGRAM
program rvar
  CALL_SF 172, [b, INT, h, iv]
  RET
END_PROGRAM
program wvar
  CALL_SF 173, [b, INT, h, iv]
  RET
END_PROGRAM
program wvarstr
  CALL_SF 173, [b, STRING, h, text]
  RET
END_PROGRAM
program exists
  CALL_SF 178, [b, name]
  RET
END_PROGRAM
program size
  CALL_SF 179, [d, name]
  RET
END_PROGRAM
program copy
  CALL_SF 180, [b, name, dst]
  RET
END_PROGRAM
program delete
  CALL_SF 181, [b, name]
  RET
END_PROGRAM
program rename
  CALL_SF 182, [b, name, dst]
  RET
END_PROGRAM
)";

// gtest builds a new fixture for each test, so handles, locks and variable values do not carry
// over. The destructor body runs before the members go, so files a test leaves open are released
// while the database still exists.
class FileFn : public ::testing::Test {
 protected:
  // EXPECT because ASSERT returns from its function and cannot be used in a constructor; the
  // assembler's message is shown on failure.
  FileFn() { EXPECT_TRUE(app_.Ok()) << app_.Error(); }
  ~FileFn() override { Z9Res_ReleaseAll(app_.Db()); }

  // The length is passed along, so a NUL inside v does not end the text here; ByName depends on
  // that.
  void Text(const char* var, const std::string& v) {
    Z9VMStr_AssignText(app_.Db(), app_.Index(var), v.data(), v.size());
  }
  // Runs program p and answers the BOOL output.
  bool Call(const char* p) {
    app_.Run(p);
    // The low four bits of state hold the run state. Without this check a stopped program would
    // look like one that answered FALSE.
    EXPECT_NE(app_.St()->state & 0x000F, Z9ST_ERROR_STOP) << p;
    // b keeps its value between runs, so a call that leaves its output alone answers the previous
    // result. Tests set b to 1 first where FALSE must be shown to have been written.
    return app_.Get<uint8_t>("b") != 0;
  }
  // Answers the new handle, or 0 when nothing was opened. The previous handle in h is overwritten,
  // not closed, and name stays set to path.
  int32_t Open(const char* p, const std::string& path) {
    Text("name", path);
    app_.Run(p);
    return app_.Get<int32_t>("h");
  }
  // The byte is picked by the variable's index and the bit by its storage class, so bit has to
  // match the type of var.
  void Lock(const char* var, uint8_t bit) { Z9Db_Table(app_.Db(), Z9DB_LOCKS)[app_.Index(var)] |= bit; }
  // Counts the slots in use whatever their kind, sockets included, which shows whether a refused
  // open or a close leaves a slot behind.
  int Held() {
    int n = 0;
    Z9Resource* t = reinterpret_cast<Z9Resource*>(Z9Db_Table(app_.Db(), Z9DB_RESOURCES));
    for (uint32_t k = 0; k < app_.Db()->table[Z9DB_RESOURCES].capacity; k++) n += t[k].kind != Z9RES_FREE;
    return n;
  }

  // Declared before app_, so it is created first and destroyed last: the data root outlives the
  // application using it.
  z9test::TempDataRoot root_;
  z9test::AsmApp app_{kApp};
};

// The path as the application writes it; root_ reaches the same file as System_Disk/Orvane/in.txt.
const char kIn[] = "\\System_Disk\\Orvane\\in.txt";

TEST_F(FileFn, OpenModesAndClose) {
  root_.MakeDir("System_Disk/Orvane");
  root_.WriteFile("System_Disk/Orvane/in.txt", "old");
  EXPECT_EQ(Open("openr", "\\System_Disk\\Orvane\\missing.txt"), 0);
  EXPECT_EQ(Open("openr", "\\System_Disk\\..\\escape.txt"), 0);  // refused by the mapping
  EXPECT_EQ(Open("openw", "\\System_Disk\\..\\escape.txt"), 0);
  EXPECT_EQ(Held(), 0);

  int32_t h = Open("opena", kIn);
  ASSERT_NE(h, 0);
  EXPECT_EQ(Held(), 1);
  EXPECT_TRUE(Call("valid"));
  // The append mode keeps "old", and the line write adds CR LF itself, which gives "oldmore\r\n"
  // below.
  Text("text", "more");
  EXPECT_TRUE(Call("wline"));
  EXPECT_TRUE(Call("close"));
  EXPECT_EQ(Held(), 0);
  EXPECT_EQ(root_.ReadFile("System_Disk/Orvane/in.txt"), "oldmore\r\n");
  // h still holds the old number and b is still 1 from the first close, so FALSE has to come from
  // the failed lookup.
  EXPECT_FALSE(Call("close"));  // a second close
  EXPECT_FALSE(Call("valid"));

  ASSERT_NE(Open("openw", kIn), 0);  // empties the file
  EXPECT_TRUE(Call("close"));
  EXPECT_EQ(root_.ReadFile("System_Disk/Orvane/in.txt"), "");
}

TEST_F(FileFn, InvalidHandles) {
  // The slot becomes a socket with handle 0x1235: a number that is in the table but does not
  // belong to a file.
  Z9Resource* sock = Z9Res_FindFree(app_.Db());
  *sock = {0x1235u, 0, 1, Z9RES_SOCKET};
  // 0 is what a failed open gives, 77 is in no slot, and 0x1235 is the socket's.
  for (int32_t h : {0, 77, 0x1235}) {
    app_.Set<int32_t>("h", h);
    app_.Set<uint8_t>("b", 1);
    EXPECT_FALSE(Call("close")) << h;
    app_.Set<uint8_t>("b", 1);
    EXPECT_FALSE(Call("eof")) << h;
    EXPECT_FALSE(Call("valid")) << h;
    app_.Set<int32_t>("d", 9);
    app_.Run("rdint");
    EXPECT_EQ(app_.Get<int32_t>("d"), 0);
    // A refused line read leaves its output as it was, unlike the DINT read above, which
    // overwrites the 9 with 0.
    Text("line", "keep");
    app_.Run("rline");
    EXPECT_EQ(app_.Str("line"), "keep");
    EXPECT_FALSE(Call("wdint"));
    EXPECT_FALSE(Call("wvar"));
    EXPECT_FALSE(Call("rvar"));
  }
  *sock = {};
}

TEST_F(FileFn, FullResourceTableOpensNothing) {
  root_.MakeDir("System_Disk/Orvane");
  root_.WriteFile("System_Disk/Orvane/in.txt", "x");
  Z9Resource* t = reinterpret_cast<Z9Resource*>(Z9Db_Table(app_.Db(), Z9DB_RESOURCES));
  uint32_t n = app_.Db()->table[Z9DB_RESOURCES].capacity;
  ASSERT_EQ(n, 128u);
  // Marks every slot as taken, so the open fails for want of a slot although the file exists.
  // Clearing them lets the same open succeed.
  for (uint32_t k = 0; k < n; k++) t[k] = {0, 0, 1, Z9RES_SOCKET};
  EXPECT_EQ(Open("openr", kIn), 0);
  for (uint32_t k = 0; k < n; k++) t[k] = {};
  EXPECT_NE(Open("openr", kIn), 0);
}

TEST_F(FileFn, DintsAndEndOfFile) {
  root_.MakeDir("System_Disk/Orvane");
  ASSERT_NE(Open("openw", kIn), 0);
  for (int32_t v : {0x01020304, 0}) {
    app_.Set<int32_t>("d", v);
    EXPECT_TRUE(Call("wdint"));
  }
  EXPECT_TRUE(Call("close"));
  // Least significant byte first. The length 8 is needed because the literal contains NULs, which
  // would otherwise end it after four bytes.
  EXPECT_EQ(root_.ReadFile("System_Disk/Orvane/in.txt"), std::string("\x04\x03\x02\x01\0\0\0\0", 8));

  ASSERT_NE(Open("openr", kIn), 0);
  app_.Run("rdint");
  EXPECT_EQ(app_.Get<int32_t>("d"), 0x01020304);
  app_.Run("rdint");
  EXPECT_EQ(app_.Get<int32_t>("d"), 0);
  // All 8 bytes are read, yet the end is reported only after a read has run into it. The next
  // rdint does so and also gives 0, so eof is what tells the two zeros apart.
  EXPECT_FALSE(Call("eof"));  // a stored 0
  app_.Set<int32_t>("d", 5);
  app_.Run("rdint");
  EXPECT_EQ(app_.Get<int32_t>("d"), 0);
  EXPECT_TRUE(Call("eof"));  // the end of the file
}

TEST_F(FileFn, LinesCutAtCapacityAndLockedOutputConsumes) {
  root_.MakeDir("System_Disk/Orvane");
  root_.WriteFile("System_Disk/Orvane/in.txt", "abcdefgh\r\nxy\nskip\nlast");
  ASSERT_NE(Open("openr", kIn), 0);
  app_.Run("rline");
  EXPECT_EQ(app_.Str("line"), "abcde");
  // The rest of a cut line comes with the next read: "abcdefgh" arrives as "abcde" and "fgh",
  // without its CR LF. A lone LF ends a line too.
  app_.Run("rline");
  EXPECT_EQ(app_.Str("line"), "fgh");
  app_.Run("rline");
  EXPECT_EQ(app_.Str("line"), "xy");
  Lock("line", Z9LOCK_STRING);
  app_.Run("rline");  // "skip" consumed, not stored
  EXPECT_EQ(app_.Str("line"), "xy");
  Z9Db_Table(app_.Db(), Z9DB_LOCKS)[app_.Index("line")] = 0;
  app_.Run("rline");
  EXPECT_EQ(app_.Str("line"), "last");
  // At the end of the file the output is emptied, whereas an invalid handle leaves it alone.
  app_.Run("rline");
  EXPECT_EQ(app_.Str("line"), "");
}

TEST_F(FileFn, RawVariables) {
  root_.MakeDir("System_Disk/Orvane");
  ASSERT_NE(Open("openw", kIn), 0);
  app_.Set<int16_t>("iv", -2);
  EXPECT_TRUE(Call("wvar"));
  EXPECT_FALSE(Call("wvarstr"));  // STRING is refused
  EXPECT_TRUE(Call("close"));
  // -2 is 0xFFFE, stored low byte first. Exactly two bytes also shows that the refused STRING
  // wrote nothing.
  EXPECT_EQ(root_.ReadFile("System_Disk/Orvane/in.txt"), "\xFE\xFF");

  ASSERT_NE(Open("openr", kIn), 0);
  app_.Set<int16_t>("iv", 7);
  Lock("iv", Z9LOCK_16BIT);
  EXPECT_TRUE(Call("rvar"));  // locked: nothing read
  EXPECT_EQ(app_.Get<int16_t>("iv"), 7);
  Z9Db_Table(app_.Db(), Z9DB_LOCKS)[app_.Index("iv")] = 0;
  EXPECT_TRUE(Call("rvar"));  // the position did not move
  EXPECT_EQ(app_.Get<int16_t>("iv"), -2);
  EXPECT_FALSE(Call("rvar"));  // short read
}

// Type codes that name no variable class (0, 6 to 9, 18: none, and the
// codes without a storage class) transfer nothing and answer FALSE; the file
// and the variable stay as they were.
TEST(FileFnTypes, CodesWithoutAClassTransferNothing) {
  z9test::TempDataRoot root;
  root.MakeDir("System_Disk/Orvane");
  std::string src = "var name : STRING(80)\nvar h : DINT\n"
                    "var b : BOOL = TRUE\nvar iv : INT = 7\n"
                    "program openw\n  CALL_SF 71, [h, name]\n  RET\nEND_PROGRAM\n"
                    "program openr\n  CALL_SF 70, [h, name]\n  RET\nEND_PROGRAM\n"
                    "program close\n  CALL_SF 76, [b, h]\n  RET\nEND_PROGRAM\n";
  // Passed as literal numbers. Each code gets its own pair of programs, such as r6 and w6, because
  // the type is fixed in the CALL_SF operand list.
  const int codes[] = {0, 6, 7, 8, 9, 18};
  for (int t : codes) {
    src += "program r" + std::to_string(t) + "\n  CALL_SF 172, [b, " + std::to_string(t) + ", h, iv]\n  RET\nEND_PROGRAM\n";
    src += "program w" + std::to_string(t) + "\n  CALL_SF 173, [b, " + std::to_string(t) + ", h, iv]\n  RET\nEND_PROGRAM\n";
  }
  z9test::AsmApp app(src);
  ASSERT_TRUE(app.Ok()) << app.Error();
  const std::string path = "\\System_Disk\\Orvane\\raw.bin";
  Z9VMStr_AssignText(app.Db(), app.Index("name"), path.data(), path.size());
  app.Run("openw");
  ASSERT_NE(app.Get<int32_t>("h"), 0);
  for (int t : codes) {
    app.Set<uint8_t>("b", 1);
    app.Run("w" + std::to_string(t));
    EXPECT_EQ(app.Get<uint8_t>("b"), 0) << "write, type " << t;
  }
  app.Run("close");
  EXPECT_EQ(root.ReadFile("System_Disk/Orvane/raw.bin"), "");
  // Four bytes are more than an INT needs, so a FALSE from the reads cannot be due to a short
  // file.
  root.WriteFile("System_Disk/Orvane/raw.bin", "\x01\x02\x03\x04");
  app.Run("openr");
  ASSERT_NE(app.Get<int32_t>("h"), 0);
  for (int t : codes) {
    app.Set<uint8_t>("b", 1);
    app.Run("r" + std::to_string(t));
    EXPECT_EQ(app.Get<uint8_t>("b"), 0) << "read, type " << t;
    EXPECT_EQ(app.Get<int16_t>("iv"), 7) << "read, type " << t;
  }
  app.Run("close");
  // There is no fixture here, so the table is released by hand while app still exists.
  Z9Res_ReleaseAll(app.Db());
}

TEST_F(FileFn, ByName) {
  root_.MakeDir("System_Disk/Orvane");
  root_.WriteFile("System_Disk/Orvane/in.txt", "12345");
  Text("name", kIn);
  EXPECT_TRUE(Call("exists"));
  app_.Run("size");
  EXPECT_EQ(app_.Get<int32_t>("d"), 5);
  Text("dst", "\\System_Disk\\Orvane\\copy.txt");
  EXPECT_TRUE(Call("copy"));
  EXPECT_EQ(root_.ReadFile("System_Disk/Orvane/copy.txt"), "12345");
  Text("dst", "\\System_Disk\\Orvane\\moved.txt");
  EXPECT_TRUE(Call("rename"));
  EXPECT_FALSE(root_.Exists("System_Disk/Orvane/in.txt"));
  // name still refers to in.txt, which the rename has moved away; a missing file has size 0.
  EXPECT_FALSE(Call("exists"));
  app_.Run("size");
  EXPECT_EQ(app_.Get<int32_t>("d"), 0);
  Text("dst", "\\System_Disk\\..\\out.txt");
  EXPECT_FALSE(Call("copy"));

  Text("name", "\\System_Disk\\Orvane\\copy.txt");
  Lock("b", Z9LOCK_8BIT);
  app_.Set<uint8_t>("b", 0);
  // The answer is ignored because the locked b cannot receive one; the file itself shows the
  // effect.
  Call("delete");  // locked output: nothing deleted
  EXPECT_TRUE(root_.Exists("System_Disk/Orvane/copy.txt"));
  Z9Db_Table(app_.Db(), Z9DB_LOCKS)[app_.Index("b")] = 0;
  EXPECT_TRUE(Call("delete"));
  EXPECT_FALSE(root_.Exists("System_Disk/Orvane/copy.txt"));
  EXPECT_FALSE(Call("delete"));
  // 29 characters of path, the NUL and an x make 31. Cut at the NUL, the name would match the
  // existing moved.txt and answer TRUE.
  std::string nul("\\System_Disk\\Orvane\\moved.txt\0x", 31);
  Text("name", nul);
  EXPECT_FALSE(Call("exists"));  // a NUL inside the name
}

}  // namespace
