/*
 * Moves the kernel's code, data and update blocks between VM memory and their files, and takes in
 * downloaded code. A block is filled by allocation, by a load or, for code, by promoting the
 * update block; while it is locked, freeing it is refused. Downloads bypass the blocks: open,
 * write and close feed one shared atomic transfer, and only while the block of that kind is
 * absent. Loads and saves drop an open transfer before anything else, so a download must run from
 * open to close without one in between.
 */
#include "kernel/codestore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "kernel/commfile.h"
#include "kernel/commsrv.h"
#include "kernel/database.h"
#include "kernel/interp.h"
#include "kernel/refusal.h"
#include "platform/host/hostfs.h"

namespace {

// Files are read and written in pieces of at most this many bytes.
constexpr uint32_t kPiece = 4096;

// Clearing the kind makes later writes and closes fail their kind check, so a dropped download
// cannot be continued, only opened again.
void CloseTransfer(Z9AppMemory* mem) {
  HostAtomic_Abort(&mem->transfer);
  mem->transferKind = 0;
}

bool IsPresent(const Z9MemBlock* block) { return (block->flags & kZ9MemPresent) != 0; }

Z9MemBlock EmptyBlock(uint16_t kind) {
  Z9MemBlock block{};
  block.kind = kind;
  return block;
}

// Keeps the kind, which selects the file; flags, size, addresses, lock count and the modified mark
// all go back to 0.
void ClearBlock(Z9MemBlock* block) { *block = EmptyBlock(block->kind); }

// Reads exactly n bytes; false on an error or an early end of the file.
bool ReadAll(int fd, uint8_t* p, uint32_t n) {
  while (n > 0) {
    const ssize_t got = HostFs()->read(fd, p, std::min(n, kPiece));
    // A signal that interrupts the read is no failure; the same piece is asked for again.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    n -= static_cast<uint32_t>(got);
  }
  return true;
}

}  // namespace

// Overwrites the block records without freeing them, so blocks still present must be released with
// Z9Mem_Exit first.
void Z9Mem_Init(Z9AppMemory* mem, void* owner) {
  CloseTransfer(mem);
  mem->owner = owner;
  mem->code = EmptyBlock(kZ9MemCode);
  mem->data = EmptyBlock(kZ9MemData);
  mem->update = EmptyBlock(kZ9MemUpdate);
}

void Z9Mem_Exit(Z9AppMemory* mem) {
  CloseTransfer(mem);
  Z9Mem_FreeBlock(&mem->code);
  Z9Mem_FreeBlock(&mem->data);
  Z9Mem_FreeBlock(&mem->update);
}

// The record changes only after the allocation succeeds; a refused call leaves the block as it
// was.
uint16_t Z9Mem_AllocBlock(Z9MemBlock* block, uint32_t size) {
  if (IsPresent(block)) return 1;
  const VmAddr addr = VmMem_Alloc(size);  // zeroed; size 0 is refused
  if (addr == 0) return 1;
  ClearBlock(block);
  block->flags = kZ9MemPresent;
  block->size = size;
  block->data = addr;
  return 0;
}

// From here on addr tells the outcome: it stays or returns to 0 on any failure, so the descriptor
// is closed on one common path and the block is filled only after a complete read.
uint16_t Z9Mem_LoadBlock(Z9AppMemory* mem, Z9MemBlock* block) {
  CloseTransfer(mem);
  if (IsPresent(block)) return 1;
  const std::string path = Z9Mem_FilePath(block->kind);
  if (path.empty()) return 1;
  const HostFsOps* fs = HostFs();
  const int fd = fs->open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return 1;
  struct stat st;
  VmAddr addr = 0;
  // Sizes are 32-bit in the block, so a larger file is refused before the cast could cut its size
  // short. An empty file counts as a failed load.
  if (fs->fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) <= UINT32_MAX) {
    const auto size = static_cast<uint32_t>(st.st_size);
    addr = VmMem_Alloc(size);
    if (addr != 0 && !ReadAll(fd, VmMem_As<uint8_t>(addr), size)) {
      VmMem_Free(addr);
      addr = 0;
    }
  }
  fs->close(fd);
  if (addr == 0) return 1;
  ClearBlock(block);
  block->flags = kZ9MemPresent;
  block->size = static_cast<uint32_t>(st.st_size);
  block->data = addr;
  return 0;
}

// Comparing the whole flags word covers both refusals: an absent block has 0, a locked one 0x03,
// and only 0x01 may be freed.
uint16_t Z9Mem_FreeBlock(Z9MemBlock* block) {
  if (block->flags != kZ9MemPresent) return 1;  // absent, or locked
  VmMem_Free(block->data);
  ClearBlock(block);
  return 0;
}

uint16_t Z9Mem_LockBlock(Z9MemBlock* block) {
  // At 65535 one more lock would wrap the count to 0 while holders remain, so it is refused.
  if (!IsPresent(block) || block->lockCount == UINT16_MAX) return 1;
  ++block->lockCount;
  block->flags |= kZ9MemLocked;
  block->lockedAddr = block->data;
  return 0;
}

uint16_t Z9Mem_UnlockBlock(Z9MemBlock* block) {
  if (!IsPresent(block) || (block->flags & kZ9MemLocked) == 0) return 1;
  // Locks nest: after two locks the first unlock takes the count from 2 to 1 and the address stays
  // valid; the second reaches 0 and makes the block freeable again.
  if (--block->lockCount == 0) {
    block->flags &= static_cast<uint16_t>(~kZ9MemLocked);
    block->lockedAddr = 0;
  }
  return 0;
}

// The update block is refused, since its file comes only from a download. A locked block may be
// saved.
uint16_t Z9Mem_SaveBlock(Z9AppMemory* mem, Z9MemBlock* block) {
  CloseTransfer(mem);
  if (!IsPresent(block) || (block->kind != kZ9MemCode && block->kind != kZ9MemData)) return 1;
  const std::string path = Z9Mem_FilePath(block->kind);
  if (path.empty() || !Z9Mem_EnsureFolder(path)) return 1;
  HostAtomicFile file;
  if (!HostAtomic_Begin(&file, path)) return 1;
  const uint8_t* p = VmMem_As<const uint8_t>(block->data);
  for (uint32_t done = 0; done < block->size;) {
    // A block of 10000 bytes goes out as 4096, 4096 and 1808.
    const uint32_t n = std::min(block->size - done, kPiece);
    if (!HostAtomic_Write(&file, p + done, n)) return 1;  // the destructor drops the temporary
    done += n;
  }
  return HostAtomic_Commit(&file) ? 0 : 1;
}

uint16_t Z9Mem_LoadCode(Z9AppMemory* mem, const char*) { return Z9Mem_LoadBlock(mem, &mem->code); }
uint16_t Z9Mem_FreeCode(Z9AppMemory* mem) { return Z9Mem_FreeBlock(&mem->code); }
uint16_t Z9Mem_UnlockCode(Z9AppMemory* mem) { return Z9Mem_UnlockBlock(&mem->code); }

// A result of 0 means no lock was taken; any other needs a matching Z9Mem_UnlockCode.
VmAddr Z9Mem_LockCode(Z9AppMemory* mem) {
  return Z9Mem_LockBlock(&mem->code) == 0 ? mem->code.lockedAddr : 0;
}

uint16_t Z9Mem_SaveCodeIfModified(Z9AppMemory* mem) {
  return mem->code.modified == 0 ? 0 : Z9Mem_SaveBlock(mem, &mem->code);
}

uint16_t Z9Mem_LoadUpdate(Z9AppMemory* mem, const char*) {
  return Z9Mem_LoadBlock(mem, &mem->update);
}
uint16_t Z9Mem_FreeUpdate(Z9AppMemory* mem) { return Z9Mem_FreeBlock(&mem->update); }
uint16_t Z9Mem_UnlockUpdate(Z9AppMemory* mem) { return Z9Mem_UnlockBlock(&mem->update); }

VmAddr Z9Mem_LockUpdate(Z9AppMemory* mem) {
  return Z9Mem_LockBlock(&mem->update) == 0 ? mem->update.lockedAddr : 0;
}

uint16_t Z9Mem_PromoteUpdate(Z9AppMemory* mem) {
  if (!IsPresent(&mem->update) || (mem->code.flags & kZ9MemLocked) != 0) return 1;
  Z9Mem_FreeBlock(&mem->code);
  // Ownership of the memory moves with the record, along with any lock held on the update block.
  // The update record must then be emptied, or both would free the same address.
  mem->code = mem->update;
  mem->code.kind = kZ9MemCode;
  mem->code.modified = 1;
  mem->update = EmptyBlock(kZ9MemUpdate);
  return 0;
}

uint16_t Z9Mem_AllocData(Z9AppMemory* mem, uint32_t size) {
  return Z9Mem_AllocBlock(&mem->data, size);
}
// The decoded forms of the programs of the database in the data block go
// with the block and with what a load puts there.
static void ForgetDecodedData(const Z9AppMemory* mem) {
  if (mem->data.data != 0) Z9VM_ForgetDecoded(VmMem_As<Z9Database>(mem->data.data));
}

uint16_t Z9Mem_FreeData(Z9AppMemory* mem) {
  ForgetDecodedData(mem);
  return Z9Mem_FreeBlock(&mem->data);
}
uint16_t Z9Mem_UnlockData(Z9AppMemory* mem) { return Z9Mem_UnlockBlock(&mem->data); }
uint16_t Z9Mem_SaveHot(Z9AppMemory* mem) { return Z9Mem_SaveBlock(mem, &mem->data); }

VmAddr Z9Mem_LockData(Z9AppMemory* mem) {
  return Z9Mem_LockBlock(&mem->data) == 0 ? mem->data.lockedAddr : 0;
}

uint16_t Z9Mem_LoadHot(Z9AppMemory* mem, const char*) {
  if (Z9Mem_LoadBlock(mem, &mem->data) != 0)
    return Z9Refusal_Say(1, "the hot-restart image cannot be read");
  // Must come before the image is used: decoded forms kept for an earlier database at this address
  // would not match the loaded programs.
  ForgetDecodedData(mem);
  const VmAddr code = IsPresent(&mem->code) ? mem->code.data : 0;
  if (Z9Mem_CheckHotImage(mem->data.data, mem->data.size, code) == 0) return 0;
  Z9Mem_FreeBlock(&mem->data);
  return Z9Refusal_Say(1, "the hot-restart image is damaged or does not fit the code file: "
                          "its tables are not the ones this code needs");
}

uint16_t Z9Mem_CheckHotImage(VmAddr image, uint32_t size, VmAddr code) {
  // The size is checked before the table descriptors are read, since they lie in the image itself.
  if (image == 0 || size < Z9DB_HEADER_SIZE || !VmMem_Contains(image, size)) return 1;
  const Z9DbTable* have = VmMem_As<const Z9Database>(image)->table;
  // The descriptors must lay the tables out in exactly the image's size:
  // linking trusts them to place every table inside the block.
  if (Z9Db_TotalSize(have) != size) return 1;
  for (int n = 0; n < Z9DB_TABLE_COUNT; ++n) {
    // Used and capacity are compared only for tables with a rawSize of 0.
    if (have[n].rawSize == 0 && have[n].used > have[n].capacity) return 1;
  }
  if (code == 0) return 0;
  // Every table must hold what the code indexes without range checks.
  Z9DbTable want[Z9DB_TABLE_COUNT] = {};
  if (Z9Db_SizeTables(VmMem_As<const Z9CodeImage>(code), want) != 0) return 1;
  for (int n = 0; n < Z9DB_TABLE_COUNT; ++n) {
    if (Z9Db_TableSize(have[n]) < Z9Db_TableSize(want[n])) return 1;
    // Enough bytes alone do not suffice: 5 items of 16 bytes and 10 of 8 both take 80, yet code
    // indexing the ten would miss. Item size must match and capacity reach what is wanted.
    if (want[n].rawSize == 0 && want[n].capacity > 0 &&
        (have[n].rawSize != 0 || have[n].itemSize != want[n].itemSize ||
         have[n].capacity < want[n].capacity))
      return 1;
  }
  return 0;
}

uint16_t Z9Mem_OpenFileForWrite(Z9AppMemory* mem, Z9MemBlock* block) {
  // Checked before the transfer is dropped, so a refused open leaves a running download untouched.
  if (IsPresent(block) || (block->kind != kZ9MemCode && block->kind != kZ9MemUpdate)) return 1;
  CloseTransfer(mem);
  const std::string path = Z9Mem_FilePath(block->kind);
  if (path.empty() || !Z9Mem_EnsureFolder(path) || !HostAtomic_Begin(&mem->transfer, path)) return 1;
  mem->transferKind = block->kind;
  if (block->kind == kZ9MemCode) {
    const std::string upload = Z9Mem_UploadFilePath();
    Z9Comm_EndUploadTransfers();  // no transfer goes on into the deleted file
    if (!upload.empty()) HostFs()->unlink(upload.c_str());
  }
  return 0;
}

uint16_t Z9Mem_WriteFile(Z9AppMemory* mem, Z9MemBlock* block, const void* bytes, uint32_t n) {
  if (IsPresent(block) || mem->transferKind != block->kind || !HostAtomic_IsOpen(&mem->transfer))
    return 1;
  // An empty piece succeeds even with null bytes; null with a count above 0 ends the download like
  // a failed write.
  if (n == 0) return 0;
  if (bytes != nullptr && HostAtomic_Write(&mem->transfer, bytes, n)) return 0;
  CloseTransfer(mem);
  return 1;
}

uint16_t Z9Mem_CloseFile(Z9AppMemory* mem, Z9MemBlock* block) {
  if (IsPresent(block) || mem->transferKind != block->kind || !HostAtomic_IsOpen(&mem->transfer))
    return 1;
  // The commit must precede CloseTransfer, whose abort would otherwise discard the finished file.
  const bool ok = HostAtomic_Commit(&mem->transfer);
  CloseTransfer(mem);
  return ok ? 0 : 1;
}

namespace {

uint16_t WriteDownload(Z9AppMemory* mem, Z9MemBlock* block, unsigned kind,
                       const Z9DownloadRequest* request) {
  switch (kind) {
    case 2: return Z9Mem_OpenFileForWrite(mem, block);
    case 3:
      // Only a write reads the request, so opening and closing work with a null one.
      return request == nullptr ? 1 : Z9Mem_WriteFile(mem, block, request->data, request->length);
    case 4: return Z9Mem_CloseFile(mem, block);
    default: return 1;
  }
}

}  // namespace

uint16_t Z9Mem_WriteCodeFile(Z9AppMemory* mem, unsigned kind, const Z9DownloadRequest* request) {
  return WriteDownload(mem, &mem->code, kind, request);
}

uint16_t Z9Mem_WriteUpdateFile(Z9AppMemory* mem, unsigned kind, const Z9DownloadRequest* request) {
  return WriteDownload(mem, &mem->update, kind, request);
}
