// Application memory manager and code store.
//
// The manager owns the kernel's three memory blocks: the code block (the
// running code image), the data block (the database) and the update block
// (the code of a pending on-line change). Blocks live in VM memory. It loads
// them from and saves them to the code store files and receives the code and
// update files that the workbench downloads:
//
//   code    \System_Disk\Orvane\z9.cod   download of file 1, saved after a change
//   update  \System_Disk\Orvane\z9.upd   download of file 3
//   data    \z9.hot                      the whole database, saved at stop
//   (none)  \System_Disk\Orvane\z9.upl   upload file, deleted when a code
//                                        download opens
//
// The code file and the hot-restart image are replaced atomically: a save
// and a download write a temporary file beside the target and rename it into
// place only when it is complete and flushed, so a power loss leaves the old
// file or the new one, never a torn one. A failed write is a failed save.
//
// Results are 0 for success and 1 for any refusal or failure. Everything here
// runs in the kernel thread, never in the VM cycle.
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/atomicfile.h"
#include "platform/host/vmmem.h"

struct Z9DownloadRequest;

enum Z9MemKind : uint16_t { kZ9MemCode = 1, kZ9MemData = 2, kZ9MemUpdate = 3 };

inline constexpr uint16_t kZ9MemPresent = 0x01;
inline constexpr uint16_t kZ9MemLocked = 0x02;

struct Z9MemBlock {
  uint16_t kind;        // Z9MemKind: fixes the file
  uint16_t flags;       // kZ9MemPresent, kZ9MemLocked
  uint16_t lockCount;
  uint16_t modified;    // the code block differs from its file
  uint32_t size;
  VmAddr lockedAddr;    // the data address while locked, else 0
  VmAddr data;
};
static_assert(sizeof(Z9MemBlock) == 20);

// One instance per runtime; Z9Mem_Init sets it up (do not clear it by hand:
// the transfer holds host resources).
struct Z9AppMemory {
  void* owner = nullptr;
  Z9MemBlock code{};
  Z9MemBlock data{};
  Z9MemBlock update{};
  // The one file transfer shared by all operations: an open download of the
  // code or update file (kind of its block, 0 when none).
  HostAtomicFile transfer;
  uint16_t transferKind = 0;
};

// Host paths of the code store files under the data root ("" when the root
// cannot be mapped).
std::string Z9Mem_FilePath(uint16_t kind);
std::string Z9Mem_UploadFilePath();
// Creates the folders of a mapped path below the data root when missing;
// false when they cannot be made.
bool Z9Mem_EnsureFolder(const std::string& path);

// Start-up: each existing code store file gets plain attributes (readable
// and writable by its owner), and temporaries left by an interrupted write
// are removed.
void Z9Mem_ResetFileAttributes();

void Z9Mem_Init(Z9AppMemory* mem, void* owner);
// Frees the blocks and drops an unfinished download.
void Z9Mem_Exit(Z9AppMemory* mem);

// Block primitives.
uint16_t Z9Mem_AllocBlock(Z9MemBlock* block, uint32_t size);
uint16_t Z9Mem_LoadBlock(Z9AppMemory* mem, Z9MemBlock* block);
uint16_t Z9Mem_FreeBlock(Z9MemBlock* block);
uint16_t Z9Mem_LockBlock(Z9MemBlock* block);
uint16_t Z9Mem_UnlockBlock(Z9MemBlock* block);
uint16_t Z9Mem_SaveBlock(Z9AppMemory* mem, Z9MemBlock* block);

// Code block. The name arguments do not choose the file.
uint16_t Z9Mem_LoadCode(Z9AppMemory* mem, const char* name);
uint16_t Z9Mem_FreeCode(Z9AppMemory* mem);
VmAddr Z9Mem_LockCode(Z9AppMemory* mem);  // code image address, 0 when none
uint16_t Z9Mem_UnlockCode(Z9AppMemory* mem);
// 0 when not modified, else the save's result; the modified mark stays.
uint16_t Z9Mem_SaveCodeIfModified(Z9AppMemory* mem);

// Update block.
uint16_t Z9Mem_LoadUpdate(Z9AppMemory* mem, const char* name);
uint16_t Z9Mem_FreeUpdate(Z9AppMemory* mem);
VmAddr Z9Mem_LockUpdate(Z9AppMemory* mem);  // new code image address, 0 when none
uint16_t Z9Mem_UnlockUpdate(Z9AppMemory* mem);
// Refused unless the update block is present and the code block unlocked:
// the update block becomes the code block (marked modified).
uint16_t Z9Mem_PromoteUpdate(Z9AppMemory* mem);

// Data block.
uint16_t Z9Mem_AllocData(Z9AppMemory* mem, uint32_t size);
uint16_t Z9Mem_FreeData(Z9AppMemory* mem);
VmAddr Z9Mem_LockData(Z9AppMemory* mem);  // database address, 0 when none
uint16_t Z9Mem_UnlockData(Z9AppMemory* mem);
// Loads the data block from the hot-restart image and checks it before use:
// its descriptors must lay the tables out in exactly the file's size, and
// when the code block is loaded every table must be at least as large as the
// code's sizing asks (same item size, no used count above the capacity).
uint16_t Z9Mem_LoadHot(Z9AppMemory* mem, const char* name);
uint16_t Z9Mem_SaveHot(Z9AppMemory* mem);
// The hot-restart checks on a database image of size bytes; code is the code
// image or 0 to check the image alone.
uint16_t Z9Mem_CheckHotImage(VmAddr image, uint32_t size, VmAddr code);

// Downloads: request kind 2 opens, 3 writes the request's data at the end,
// 4 closes (the file takes its place only then); any other kind is refused.
uint16_t Z9Mem_WriteCodeFile(Z9AppMemory* mem, unsigned kind, const Z9DownloadRequest* request);
uint16_t Z9Mem_WriteUpdateFile(Z9AppMemory* mem, unsigned kind, const Z9DownloadRequest* request);
uint16_t Z9Mem_OpenFileForWrite(Z9AppMemory* mem, Z9MemBlock* block);
uint16_t Z9Mem_WriteFile(Z9AppMemory* mem, Z9MemBlock* block, const void* bytes, uint32_t n);
uint16_t Z9Mem_CloseFile(Z9AppMemory* mem, Z9MemBlock* block);
