// A fresh data root in a temporary folder for one test: created and made the
// instance's root on construction, removed with everything in it afterwards.
#pragma once

#include <string>

namespace z9test {

class TempDataRoot {
 public:
  TempDataRoot();
  ~TempDataRoot();
  TempDataRoot(const TempDataRoot&) = delete;
  TempDataRoot& operator=(const TempDataRoot&) = delete;

  // The root folder, and a host path below it ("a/b.txt" → ROOT/a/b.txt).
  const std::string& Dir() const { return dir_; }
  std::string HostPath(const std::string& rel) const { return dir_ + "/" + rel; }

  // Small file helpers on host paths relative to the root.
  void WriteFile(const std::string& rel, const std::string& bytes) const;
  std::string ReadFile(const std::string& rel) const;  // "" when absent
  bool Exists(const std::string& rel) const;
  void MakeDir(const std::string& rel) const;          // with parents

 private:
  std::string dir_;
};

}  // namespace z9test
