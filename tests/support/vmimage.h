// A code image copied into its own block of VM memory (where the runtime
// expects images to live), and a database built for it; both freed when the
// fixture goes.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/codeimage.h"
#include "kernel/database.h"

namespace z9test {

class VmImage {
 public:
  explicit VmImage(const std::vector<uint8_t>& bytes);
  ~VmImage();
  VmImage(const VmImage&) = delete;
  VmImage& operator=(const VmImage&) = delete;

  const Z9CodeImage* Code() const { return VmMem_As<const Z9CodeImage>(addr_); }
  uint8_t* Bytes() const { return VmMem_As<uint8_t>(addr_); }
  VmAddr Addr() const { return addr_; }
  uint32_t Size() const { return size_; }

 private:
  VmAddr addr_ = 0;
  uint32_t size_ = 0;
};

// The database of an image: sized, allocated zeroed in VM memory, descriptors
// copied and linked (Z9Db_Create). Result() is the sizing's answer; Db() is
// null unless it was 0.
class VmDatabase {
 public:
  explicit VmDatabase(const Z9CodeImage* code);
  ~VmDatabase();
  VmDatabase(const VmDatabase&) = delete;
  VmDatabase& operator=(const VmDatabase&) = delete;

  uint16_t Result() const { return result_; }
  Z9Database* Db() const { return db_; }
  uint32_t Size() const { return size_; }

 private:
  Z9Database* db_ = nullptr;
  uint32_t size_ = 0;
  uint16_t result_ = 0;
};

}  // namespace z9test
