/*
 * Gives a test its own temporary folder as data root; the file helpers work on plain host paths
 * below it and report failed writes as test failures.
 */
#include "support/dataroot.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/host/hostpath.h"

namespace z9test {

TempDataRoot::TempDataRoot() {
  std::string templ = (std::filesystem::temp_directory_path() / "z9root.XXXXXX").string();
  // Replaces the X's in place, so templ then holds the real folder name.
  char* made = mkdtemp(templ.data());
  EXPECT_NE(made, nullptr);
  dir_ = templ;
  EXPECT_TRUE(HostPath_SetRoot(dir_));
}

TempDataRoot::~TempDataRoot() {
  std::error_code ec;
  // With an error code, a failed removal does not throw out of the destructor.
  std::filesystem::remove_all(dir_, ec);
}

void TempDataRoot::WriteFile(const std::string& rel, const std::string& bytes) const {
  // Creates no folders: for "a/b.txt", MakeDir("a") must come first.
  std::ofstream out(HostPath(rel), std::ios::binary | std::ios::trunc);
  out << bytes;
  EXPECT_TRUE(out.good()) << rel;
}

std::string TempDataRoot::ReadFile(const std::string& rel) const {
  std::ifstream in(HostPath(rel), std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool TempDataRoot::Exists(const std::string& rel) const {
  struct stat st;
  return stat(HostPath(rel).c_str(), &st) == 0;
}

void TempDataRoot::MakeDir(const std::string& rel) const {
  std::filesystem::create_directories(HostPath(rel));
}

}  // namespace z9test
