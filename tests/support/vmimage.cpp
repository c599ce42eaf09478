/*
 * Owns a block of VM memory and a database for the fixtures' lifetime, acquired in constructors
 * and released in destructors.
 */
#include "support/vmimage.h"

#include <cstring>

namespace z9test {

VmImage::VmImage(const std::vector<uint8_t>& bytes) : size_(static_cast<uint32_t>(bytes.size())) {
  // An empty vector still gets one byte.
  addr_ = VmMem_Alloc(size_ ? size_ : 1);
  if (addr_ && size_) std::memcpy(VmMem_Ptr(addr_), bytes.data(), size_);
}

VmImage::~VmImage() { VmMem_Free(addr_); }

VmDatabase::VmDatabase(const Z9CodeImage* code) { result_ = Z9Db_Create(code, &db_, &size_); }

VmDatabase::~VmDatabase() { Z9Db_Free(db_); }

}  // namespace z9test
