// LOGFILECSV in an assembled application: the CSV list of the code image
// written as one quoted line per rising LOG with the status record's
// separator and decimal characters, RST emptying the file, and the error
// codes of a missing list, an unwritable path and an entry that cannot be
// shown. The CSV section is built here with the offsets the image gives it.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "kernel/codeimage.h"
#include "kernel/vmstring.h"
#include "support/asmapp.h"
#include "support/dataroot.h"
#include "support/filesizelimit.h"

namespace {

// Variables in declaration order per class: 8-bit log 1, rst 2, ok 3,
// flag 4; 32-bit list 1, err 2, five 3, half 4; STRING path 1, word 2;
// 64-bit big 1.
const char* const kDecls =
    "app \"CSV\"\n"
    "var log : BOOL\nvar rst : BOOL\nvar ok : BOOL\nvar flag : BOOL = TRUE\n"
    "var list : DINT\nvar err : DINT\nvar five : DINT = 5\nvar half : REAL = 2.5\n"
    "var path : STRING(40)\nvar word : STRING(10)\nvar big : LINT = -7\n"
    "class LOGFILECSV\ninstance fb LOGFILECSV\n";
const char* const kProgram =
    "program main\n  CALL_FB fb, [log, rst, list, path, ok, err]\n  RET\nEND_PROGRAM\n";

using Entry = std::array<uint16_t, 2>;  // type code, variable index

void Put16(std::vector<uint8_t>& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& b, uint32_t v) {
  Put16(b, v & 0xFFFF);
  Put16(b, v >> 16);
}

// The CSV section for lists of entries, placed at `base` in the image.
std::vector<uint8_t> CsvSection(const std::vector<std::vector<Entry>>& lists, uint32_t base) {
  std::vector<uint8_t> s;
  Put16(s, 0);
  Put16(s, static_cast<uint32_t>(lists.size()));
  uint32_t at = 4 + 4 * static_cast<uint32_t>(lists.size());
  for (const auto& l : lists) {
    Put32(s, base + at);
    at += 8 + 8 * static_cast<uint32_t>(l.size());
  }
  for (const auto& l : lists) {
    Put16(s, static_cast<uint32_t>(l.size()));
    for (int k = 0; k < 6; ++k) s.push_back(0);
    for (const Entry& e : l) {
      Put16(s, e[0]);
      Put16(s, e[1]);
      Put32(s, 0);
    }
  }
  return s;
}

std::string Hex(const std::vector<uint8_t>& b) {
  std::string h;
  char two[3];
  for (uint8_t v : b) {
    std::snprintf(two, sizeof two, "%02x", v);
    h += two;
  }
  return h;
}

std::string Source(const std::vector<uint8_t>& section) {
  return std::string(kDecls) + "data ext14 \"" + Hex(section) + "\"\n" + kProgram;
}

// The application with its CSV lists: assembled once to learn where the
// section lands, then again with the offsets that place gives.
std::string CsvApp(const std::vector<std::vector<Entry>>& lists) {
  std::vector<z9asm::Diag> diags;
  std::vector<uint8_t> first = z9asm::AssembleImage(Source(CsvSection(lists, 0)), diags);
  uint32_t base = Z9Code_ExtensionWord(reinterpret_cast<const Z9CodeImage*>(first.data()), 14);
  return Source(CsvSection(lists, base));
}

class CsvLog : public ::testing::Test {
 protected:
  void Make(const std::vector<std::vector<Entry>>& lists) {
    app_ = std::make_unique<z9test::AsmApp>(CsvApp(lists));
    ASSERT_TRUE(app_->Ok()) << app_->Error();
    SetText("path", "\\logs\\data.csv");
    root_.MakeDir("logs");
  }
  void SetText(const char* name, const std::string& v) {
    Z9VMStr_AssignText(app_->Db(), app_->Index(name), v.data(), v.size());
  }
  // One call with LOG and RST as given.
  void Call(bool log, bool rst, int32_t list = 0) {
    app_->Set<uint8_t>("log", log);
    app_->Set<uint8_t>("rst", rst);
    app_->Set<int32_t>("list", list);
    app_->Run("main");
  }
  bool Ok() { return app_->Get<uint8_t>("ok") != 0; }
  int32_t Err() { return app_->Get<int32_t>("err"); }
  std::string File() { return root_.ReadFile("logs/data.csv"); }

  z9test::TempDataRoot root_;
  std::unique_ptr<z9test::AsmApp> app_;
};

TEST_F(CsvLog, ARisingLogAppendsOneQuotedLine) {
  Make({{{2, 3}, {3, 4}}});
  Call(true, false);
  EXPECT_TRUE(Ok());
  EXPECT_EQ(Err(), 0);
  EXPECT_EQ(File(), "\"5\";\"2.5\"\r\n");
  Call(true, false);  // no edge: nothing written
  EXPECT_FALSE(Ok());
  Call(false, false);
  Call(true, false);
  EXPECT_EQ(File(), "\"5\";\"2.5\"\r\n\"5\";\"2.5\"\r\n");
}

// The rows Python's csv module reads from a file, one line per row with the
// fields joined by '|'.
std::string PythonCsvRows(const std::string& path, char delimiter) {
  std::string cmd = "/usr/bin/python3 -c \"import csv,sys\nfor r in csv.reader(open(sys.argv[1], newline=''), "
                    "delimiter=sys.argv[2]): print('|'.join(r))\" '" + path + "' '" + delimiter + "'";
  std::string out;
  if (std::FILE* p = popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    pclose(p);
  }
  return out;
}

TEST_F(CsvLog, PythonsCsvReaderReadsTheLines) {
  Make({{{2, 3}, {3, 4}, {5, 2}, {1, 4}}});
  SetText("word", "x y");
  Call(true, false);
  Call(false, false);
  app_->Set<int32_t>("five", -12);
  Call(true, false);
  EXPECT_EQ(PythonCsvRows(root_.HostPath("logs/data.csv"), ';'), "5|2.5|x y|1\n-12|2.5|x y|1\n");
}

TEST_F(CsvLog, TheSeparatorAndDecimalCharactersComeFromTheStatusRecord) {
  Make({{{2, 3}, {3, 4}, {1, 4}, {12, 1}, {5, 2}}});
  SetText("word", "a b");
  Z9Status* st = Z9Db_Status(app_->Db());
  st->listSeparator = ',';
  st->decimalPoint = ',';
  Call(true, false);
  EXPECT_EQ(File(), "\"5\",\"2,5\",\"1\",\"-7\",\"a b\"\r\n");
}

TEST_F(CsvLog, ARisingResetEmptiesTheFileAndLogsNothing) {
  Make({{{2, 3}}});
  root_.WriteFile("logs/data.csv", "old\r\n");
  Call(true, true);
  EXPECT_TRUE(Ok());
  EXPECT_EQ(Err(), 0);
  EXPECT_EQ(File(), "");
  EXPECT_TRUE(root_.Exists("logs/data.csv"));
}

TEST_F(CsvLog, ErrorsOfTheListThePathAndTheValues) {
  struct Case {
    const char* name;
    int32_t list;
    const char* path;
    bool rst;
    int32_t err;
    const char* file;  // contents afterwards, null: no file
  } cases[] = {
      {"list beyond the lists", 3, "\\logs\\data.csv", false, 4, ""},
      {"negative list", -1, "\\logs\\data.csv", false, 4, ""},
      {"append refused", 0, "\\nofolder\\x\\data.csv", false, 2, nullptr},
      {"reset refused", 0, "\\nofolder\\x\\data.csv", true, 1, nullptr},
      {"ULINT stops the line", 2, "\\logs\\data.csv", false, 5, "\"5\""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Make({{{2, 3}}, {}, {{2, 3}, {17, 1}}});
    SetText("path", k.path);
    root_.WriteFile("logs/data.csv", "");
    std::remove(root_.HostPath("logs/data.csv").c_str());
    Call(!k.rst, k.rst, k.list);
    EXPECT_FALSE(Ok());
    EXPECT_EQ(Err(), k.err);
    if (k.file) EXPECT_EQ(File(), k.file);
    else EXPECT_FALSE(root_.Exists("logs/data.csv"));
  }
}

TEST_F(CsvLog, ALineThatDoesNotReachTheFileAtTheCloseIsAnError) {
  Make({{{2, 3}, {3, 4}}});
  root_.WriteFile("logs/data.csv", "earlier\r\n");
  {
    z9test::FileSizeLimit limit(12);
    Call(true, false);
  }
  EXPECT_FALSE(Ok());
  EXPECT_EQ(Err(), 5);
}

TEST_F(CsvLog, AListWithoutEntriesWritesAnEmptyLine) {
  Make({{}});
  Call(true, false);
  EXPECT_TRUE(Ok());
  EXPECT_EQ(File(), "\r\n");
}

}  // namespace
