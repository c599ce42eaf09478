/*
 * Exercises the kernel's store of code, update and hot-restart files, both as memory blocks and as
 * files under a temporary data root. CodeStoreTest gives a test its manager `mem`; bytes then
 * travel from a file through a load into a block, or through open, write and close steps into a
 * file. HotImageOverCodeTest adds loaded code, so that a hot image is also measured against what
 * that code needs. PowerLossTest stops saves partway in child processes and then loads as the next
 * start would. Status results read 0 for done and 1 for refused.
 */
#include "kernel/codestore.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kernel/commsrv.h"
#include "kernel/database.h"
#include "platform/bytes.h"
#include "support/childproc.h"
#include "support/dataroot.h"
#include "tools/imagebuilder/imagebuilder.h"

namespace {

constexpr const char* kCodeFile = "System_Disk/Orvane/z9.cod";
constexpr const char* kUpdateFile = "System_Disk/Orvane/z9.upd";
constexpr const char* kUploadFile = "System_Disk/Orvane/z9.upl";
constexpr const char* kHotFile = "z9.hot";

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes, so a misplaced page shows
  // up in a comparison. With seed 1, byte 0 is 17 but byte 256 is 18: 256 * 131 vanishes in the
  // low byte, while 256 / 251 adds 1.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 17 + i / 251) & 0xFF);
  return s;
}

std::string BlockBytes(const Z9MemBlock& b) {
  return std::string(VmMem_As<const char>(b.data), b.size);
}

// A database image that lays its tables out in exactly its own size: the
// status record and one raw table of rawSize bytes (table 23, driver data).
std::string HotImage(uint32_t rawSize, unsigned seed) {
  // The raw area is rounded up to 8 bytes while its descriptor keeps rawSize itself: 10001 would
  // take 10008 bytes. The sizes must add up, because a load refuses an image whose length differs
  // from what its descriptors ask.
  std::string img = Pattern(Z9DB_HEADER_SIZE + 248 + ((rawSize + 7) & ~7u), seed);
  // Pattern bytes left in the header would read as descriptors of random size. Each descriptor
  // takes 16 bytes, which puts table 23 at offset 368.
  std::memset(img.data(), 0, Z9DB_HEADER_SIZE);
  uint8_t* d = reinterpret_cast<uint8_t*>(img.data());
  z9::StoreLE16(d + 0 * 16 + 8, 248);   // table 0: item size
  z9::StoreLE16(d + 0 * 16 + 12, 1);    // used
  z9::StoreLE16(d + 0 * 16 + 14, 1);    // capacity
  z9::StoreLE32(d + 23 * 16 + 4, rawSize);
  z9::StoreLE16(d + 23 * 16 + 8, 1);
  return img;
}

class CodeStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    root.MakeDir("System_Disk/Orvane");
    Z9Mem_Init(&mem, this);
  }
  // Tests may end with blocks still locked, and a locked block refuses to be freed. Unlocking
  // answers 0 for each lock it takes off and 1 once none is left, so the inner loop drains any
  // lock count.
  void TearDown() override {
    for (Z9MemBlock* b : {&mem.code, &mem.data, &mem.update})
      while (Z9Mem_UnlockBlock(b) == 0) {
      }
    Z9Mem_Exit(&mem);
  }

  // Runs a single download step: kind 2 opens, 3 appends the bytes, 4 closes. The file number
  // follows from the function passed, 1 for the code file and 3 for the update file, so the two
  // cannot disagree.
  uint16_t Download(uint16_t (*write)(Z9AppMemory*, unsigned, const Z9DownloadRequest*),
                    unsigned kind, const std::string& bytes = {}) {
    Z9DownloadRequest r{};
    r.file = write == Z9Mem_WriteCodeFile ? 1 : 3;
    r.length = static_cast<uint32_t>(bytes.size());
    r.name = "app";
    r.data = reinterpret_cast<const uint8_t*>(bytes.data());
    return write(&mem, kind, &r);
  }

  // Downloads the bytes in pieces of at most `piece` bytes; answers the
  // first nonzero step result.
  uint16_t DownloadAll(uint16_t (*write)(Z9AppMemory*, unsigned, const Z9DownloadRequest*),
                       const std::string& bytes, size_t piece) {
    // A refused step returns at once without a close, so the download may stay open in the
    // manager. `piece` must not be 0, or the loop would not advance. Empty input runs just open
    // and close.
    if (uint16_t r = Download(write, 2)) return r;
    for (size_t at = 0; at < bytes.size(); at += piece)
      if (uint16_t r = Download(write, 3, bytes.substr(at, piece))) return r;
    return Download(write, 4);
  }

  z9test::TempDataRoot root;
  Z9AppMemory mem;
};

TEST_F(CodeStoreTest, InitGivesThreeEmptyBlocksOfTheirKinds) {
  EXPECT_EQ(mem.owner, this);
  EXPECT_EQ(mem.code.kind, kZ9MemCode);
  EXPECT_EQ(mem.data.kind, kZ9MemData);
  EXPECT_EQ(mem.update.kind, kZ9MemUpdate);
  for (const Z9MemBlock* b : {&mem.code, &mem.data, &mem.update}) {
    EXPECT_EQ(b->flags, 0);
    EXPECT_EQ(b->data, 0u);
  }
}

TEST_F(CodeStoreTest, BlockPrimitives) {
  Z9MemBlock& b = mem.data;
  EXPECT_EQ(Z9Mem_LockBlock(&b), 1);    // absent
  EXPECT_EQ(Z9Mem_UnlockBlock(&b), 1);
  EXPECT_EQ(Z9Mem_FreeBlock(&b), 1);
  EXPECT_EQ(Z9Mem_AllocBlock(&b, 0), 1);
  ASSERT_EQ(Z9Mem_AllocBlock(&b, 100), 0);
  EXPECT_EQ(b.flags, kZ9MemPresent);
  EXPECT_EQ(b.size, 100u);
  EXPECT_EQ(BlockBytes(b), std::string(100, '\0'));
  EXPECT_EQ(Z9Mem_AllocBlock(&b, 100), 1);  // present
  EXPECT_EQ(Z9Mem_UnlockBlock(&b), 1);      // not locked

  EXPECT_EQ(Z9Mem_LockData(&mem), b.data);
  EXPECT_EQ(Z9Mem_LockData(&mem), b.data);
  // Locks nest: both calls give the same address and only the count grows. The Locked flag must
  // therefore survive the first unlock (2 to 1) and go, together with lockedAddr, at the second.
  EXPECT_EQ(b.lockCount, 2);
  EXPECT_EQ(b.flags, kZ9MemPresent | kZ9MemLocked);
  EXPECT_EQ(b.lockedAddr, b.data);
  EXPECT_EQ(Z9Mem_FreeData(&mem), 1);  // a locked block is not freed
  EXPECT_EQ(Z9Mem_UnlockData(&mem), 0);
  EXPECT_EQ(b.flags, kZ9MemPresent | kZ9MemLocked);
  EXPECT_EQ(Z9Mem_UnlockData(&mem), 0);
  EXPECT_EQ(b.flags, kZ9MemPresent);
  EXPECT_EQ(b.lockedAddr, 0u);
  EXPECT_EQ(Z9Mem_FreeData(&mem), 0);
  EXPECT_EQ(b.flags, 0);
  EXPECT_EQ(b.kind, kZ9MemData);
  EXPECT_EQ(Z9Mem_LockData(&mem), 0u);
}

TEST_F(CodeStoreTest, LoadReadsTheWholeFile) {
  // 12293 bytes are three whole 4096-byte pages and a tail of 5, so a load that handles only full
  // pages would lose the end.
  const std::string code = Pattern(3 * 4096 + 5, 1);
  root.WriteFile(kCodeFile, code);
  ASSERT_EQ(Z9Mem_LoadCode(&mem, "ignored name"), 0);
  EXPECT_EQ(mem.code.flags, kZ9MemPresent);
  EXPECT_EQ(mem.code.modified, 0);
  EXPECT_EQ(BlockBytes(mem.code), code);
  EXPECT_EQ(Z9Mem_LoadCode(&mem, nullptr), 1);  // present
  const VmAddr image = Z9Mem_LockCode(&mem);
  EXPECT_EQ(image, mem.code.data);
  EXPECT_EQ(Z9Mem_FreeCode(&mem), 1);
  EXPECT_EQ(Z9Mem_UnlockCode(&mem), 0);
  EXPECT_EQ(Z9Mem_FreeCode(&mem), 0);
}

// A missing file, an empty file and a folder in the file's place all count as refusals, and the
// final loop checks that a failed load leaves no block half set up.
TEST_F(CodeStoreTest, LoadRefusals) {
  EXPECT_EQ(Z9Mem_LoadCode(&mem, nullptr), 1);  // missing
  EXPECT_EQ(Z9Mem_LoadUpdate(&mem, nullptr), 1);
  EXPECT_EQ(Z9Mem_LoadHot(&mem, nullptr), 1);
  root.WriteFile(kCodeFile, "");
  root.WriteFile(kHotFile, "");
  EXPECT_EQ(Z9Mem_LoadCode(&mem, nullptr), 1);  // empty
  EXPECT_EQ(Z9Mem_LoadHot(&mem, nullptr), 1);
  root.MakeDir("System_Disk/Orvane/z9.upd");
  EXPECT_EQ(Z9Mem_LoadUpdate(&mem, nullptr), 1);  // a folder
  for (const Z9MemBlock* b : {&mem.code, &mem.data, &mem.update}) EXPECT_EQ(b->flags, 0);
}

// Promotion needs a loaded update and an unlocked code block. It hands the update's memory over
// without copying, which the address check shows, and leaves the update block absent but with its
// own kind.
TEST_F(CodeStoreTest, PromoteUpdate) {
  root.WriteFile(kCodeFile, "old code");
  root.WriteFile(kUpdateFile, "new code");
  EXPECT_EQ(Z9Mem_PromoteUpdate(&mem), 1);  // no update
  ASSERT_EQ(Z9Mem_LoadCode(&mem, nullptr), 0);
  ASSERT_NE(Z9Mem_LockCode(&mem), 0u);
  ASSERT_EQ(Z9Mem_LoadUpdate(&mem, nullptr), 0);
  EXPECT_EQ(Z9Mem_PromoteUpdate(&mem), 1);  // code still locked
  EXPECT_EQ(Z9Mem_SaveCodeIfModified(&mem), 0);
  EXPECT_EQ(root.ReadFile(kCodeFile), "old code");

  ASSERT_EQ(Z9Mem_UnlockCode(&mem), 0);
  const VmAddr update = mem.update.data;
  ASSERT_EQ(Z9Mem_PromoteUpdate(&mem), 0);
  EXPECT_EQ(mem.code.kind, kZ9MemCode);
  EXPECT_EQ(mem.code.data, update);
  EXPECT_EQ(mem.code.modified, 1);
  EXPECT_EQ(BlockBytes(mem.code), "new code");
  EXPECT_EQ(mem.update.kind, kZ9MemUpdate);
  EXPECT_EQ(mem.update.flags, 0);

  EXPECT_EQ(Z9Mem_SaveCodeIfModified(&mem), 0);
  EXPECT_EQ(root.ReadFile(kCodeFile), "new code");
  EXPECT_EQ(mem.code.modified, 1);  // the mark stays
}

TEST_F(CodeStoreTest, SaveRefusals) {
  EXPECT_EQ(Z9Mem_SaveHot(&mem), 1);  // absent
  // The update is loaded first so that the refusal below comes from the block's kind and not from
  // its being absent.
  root.WriteFile(kUpdateFile, "u");
  ASSERT_EQ(Z9Mem_LoadUpdate(&mem, nullptr), 0);
  EXPECT_EQ(Z9Mem_SaveBlock(&mem, &mem.update), 1);  // kinds 1 and 2 only
}

TEST_F(CodeStoreTest, SaveCreatesTheFoldersOfAFreshRoot) {
  z9test::TempDataRoot fresh;  // now the instance's root, without folders
  const std::string code = Pattern(5000, 2);
  EXPECT_EQ(DownloadAll(Z9Mem_WriteCodeFile, code, 1000), 0);
  EXPECT_EQ(fresh.ReadFile(kCodeFile), code);
}

TEST_F(CodeStoreTest, DownloadInManyPiecesIsByteIdentical) {
  const std::string code = Pattern(70001, 3);
  // The sizes run from one byte per step to near 64 KiB, where 70001 bytes arrive as 65000 and
  // 5001. Each round also replaces a file that an earlier download finished.
  for (size_t piece : {1u, 977u, 4096u, 65000u}) {
    ASSERT_EQ(DownloadAll(Z9Mem_WriteCodeFile, code, piece), 0) << piece;
    EXPECT_EQ(root.ReadFile(kCodeFile), code) << piece;
  }
  const std::string update = Pattern(9000, 4);
  ASSERT_EQ(DownloadAll(Z9Mem_WriteUpdateFile, update, 1000), 0);
  EXPECT_EQ(root.ReadFile(kUpdateFile), update);
  ASSERT_EQ(Z9Mem_LoadCode(&mem, nullptr), 0);
  EXPECT_EQ(BlockBytes(mem.code), code);
}

TEST_F(CodeStoreTest, DownloadStepRefusals) {
  root.WriteFile(kCodeFile, "old code");
  EXPECT_EQ(Download(Z9Mem_WriteCodeFile, 3, "x"), 1);  // nothing open
  EXPECT_EQ(Download(Z9Mem_WriteCodeFile, 4), 1);
  EXPECT_EQ(Download(Z9Mem_WriteCodeFile, 5), 1);       // not a download step
  // 258 is 0x102, whose low byte is 2. Cutting the kind to a byte would turn this unknown step
  // into an open.
  EXPECT_EQ(Download(Z9Mem_WriteCodeFile, 258), 1);
  EXPECT_EQ(Z9Mem_WriteCodeFile(&mem, 3, nullptr), 1);

  // An open code file takes no bytes meant for the update file.
  ASSERT_EQ(Download(Z9Mem_WriteCodeFile, 2), 0);
  EXPECT_EQ(Download(Z9Mem_WriteUpdateFile, 3, "x"), 1);
  EXPECT_EQ(Download(Z9Mem_WriteUpdateFile, 4), 1);
  // An empty write succeeds, which shows that the refused update steps did not close the code
  // download. The close then replaces the old file with an empty one.
  EXPECT_EQ(Download(Z9Mem_WriteCodeFile, 3, ""), 0);
  EXPECT_EQ(Download(Z9Mem_WriteCodeFile, 4), 0);
  EXPECT_EQ(root.ReadFile(kCodeFile), "");
}

TEST_F(CodeStoreTest, CodeDownloadIsRefusedWhileTheCodeIsLoaded) {
  root.WriteFile(kCodeFile, "running code");
  ASSERT_EQ(Z9Mem_LoadCode(&mem, nullptr), 0);
  ASSERT_NE(Z9Mem_LockCode(&mem), 0u);
  EXPECT_EQ(Download(Z9Mem_WriteCodeFile, 2), 1);
  // The update file of an on-line change downloads meanwhile.
  EXPECT_EQ(DownloadAll(Z9Mem_WriteUpdateFile, "change", 4), 0);
  EXPECT_EQ(root.ReadFile(kCodeFile), "running code");
  EXPECT_EQ(root.ReadFile(kUpdateFile), "change");
}

// The upload file goes at the open step of a code download, before any bytes arrive; an update
// download leaves it in place.
TEST_F(CodeStoreTest, OpeningTheCodeFileRemovesTheUploadFile) {
  root.WriteFile(kUploadFile, "sources");
  ASSERT_EQ(Download(Z9Mem_WriteUpdateFile, 2), 0);
  EXPECT_TRUE(root.Exists(kUploadFile));
  ASSERT_EQ(Download(Z9Mem_WriteCodeFile, 2), 0);
  EXPECT_FALSE(root.Exists(kUploadFile));
}

TEST_F(CodeStoreTest, InterruptedDownloadLeavesThePreviousCodeFile) {
  root.WriteFile(kCodeFile, "previous code");
  // Each way a download can end without its close step.
  const std::vector<std::pair<const char*, std::function<void()>>> endings = {
      {"new download", [&] { EXPECT_EQ(Download(Z9Mem_WriteUpdateFile, 2), 0); }},
      {"load", [&] { EXPECT_EQ(Z9Mem_LoadHot(&mem, nullptr), 1); }},
      {"exit", [&] { Z9Mem_Exit(&mem); Z9Mem_Init(&mem, nullptr); }},
  };
  for (const auto& [what, end] : endings) {
    ASSERT_EQ(Download(Z9Mem_WriteCodeFile, 2), 0);
    ASSERT_EQ(Download(Z9Mem_WriteCodeFile, 3, "partial"), 0);
    end();
    // Both steps must find nothing open. The bytes already received must not show in the code
    // file, since a completed close is what replaces it.
    EXPECT_EQ(Download(Z9Mem_WriteCodeFile, 3, "more"), 1) << what;
    EXPECT_EQ(Download(Z9Mem_WriteCodeFile, 4), 1) << what;
    EXPECT_EQ(root.ReadFile(kCodeFile), "previous code") << what;
  }
  Z9Mem_ResetFileAttributes();
  EXPECT_EQ(root.ReadFile(kCodeFile), "previous code");
}

TEST_F(CodeStoreTest, ResetFileAttributesMakesTheFilesWritable) {
  root.WriteFile(kCodeFile, "c");
  root.WriteFile(kHotFile, "h");
  // One file lacks owner write, the other owner read. The checks mask with 0600, so both owner
  // bits must come back and the group and other bits are not judged.
  chmod(root.HostPath(kCodeFile).c_str(), 0444);
  chmod(root.HostPath(kHotFile).c_str(), 0200);
  Z9Mem_ResetFileAttributes();
  struct stat st;
  ASSERT_EQ(stat(root.HostPath(kCodeFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
  ASSERT_EQ(stat(root.HostPath(kHotFile).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0600, 0600u);
}

TEST_F(CodeStoreTest, HotImageRoundTrip) {
  const std::string image = HotImage(10000, 5);
  ASSERT_EQ(Z9Mem_AllocData(&mem, static_cast<uint32_t>(image.size())), 0);
  std::memcpy(VmMem_Ptr(mem.data.data), image.data(), image.size());
  ASSERT_NE(Z9Mem_LockData(&mem), 0u);
  EXPECT_EQ(Z9Mem_SaveHot(&mem), 0);  // saved while locked, as the stop does
  EXPECT_EQ(root.ReadFile(kHotFile), image);
  // A load refuses a present block and a free refuses a locked one, so both calls are needed, in
  // this order, before the image can be read back.
  Z9Mem_UnlockData(&mem);
  Z9Mem_FreeData(&mem);
  ASSERT_EQ(Z9Mem_LoadHot(&mem, nullptr), 0);
  EXPECT_EQ(BlockBytes(mem.data), image);
}

// Stored images whose descriptors do not fit their own size are refused.
TEST_F(CodeStoreTest, HotImageMustMatchItsFileSize) {
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  };
  const Case cases[] = {
      {"cut short", [](std::string& s) { s.resize(s.size() - 8); }},
      {"bytes appended", [](std::string& s) { s += std::string(8, 'x'); }},
      {"header only", [](std::string& s) { s.resize(Z9DB_HEADER_SIZE - 1); }},
      {"table grown", [](std::string& s) { z9::StoreLE32(s.data() + 23 * 16 + 4, 10008); }},
      {"size wraps 32 bits",
       [](std::string& s) {
         // Modulo 2^32, 10000 - 0xFFFFFFF8 is 10008, and 0xFFFFFFF8 + 10008 comes back to 10000. A
         // total kept in 32 bits would match the file size although the descriptors ask for more
         // than 4 GiB.
         z9::StoreLE32(s.data() + 30 * 16 + 4, 0xFFFFFFF8u);
         z9::StoreLE32(s.data() + 23 * 16 + 4, 10000 - 0xFFFFFFF8u);
       }},
      {"used above capacity", [](std::string& s) { z9::StoreLE16(s.data() + 12, 2); }},
  };
  for (const Case& c : cases) {
    std::string image = HotImage(10000, 6);
    c.damage(image);
    root.WriteFile(kHotFile, image);
    EXPECT_EQ(Z9Mem_LoadHot(&mem, nullptr), 1) << c.what;
    EXPECT_EQ(mem.data.flags, 0) << c.what;
  }
}

// A hot-restart image over the code that runs on it: every table must hold
// what the code's sizing asks; larger tables are fine.
class HotImageOverCodeTest : public CodeStoreTest {
 protected:
  void SetUp() override {
    CodeStoreTest::SetUp();
    z9img::ImageBuilder b;
    b.SetName("HOT");
    for (int i = 0; i < 6; ++i) b.AddDint(i);
    b.AddBool(true);
    b.AddString(20, "x");
    b.AddProgram({0x0000});
    const z9img::Bytes code = b.Build();
    root.WriteFile(kCodeFile, std::string(code.begin(), code.end()));
    ASSERT_EQ(Z9Mem_LoadCode(&mem, nullptr), 0);
    ASSERT_NE(Z9Mem_LockCode(&mem), 0u);
    // The descriptors come from the loaded code itself, so `sized` is the lower limit a hot image
    // has to meet. The code stays loaded because the hot load compares against it.
    ASSERT_EQ(Z9Db_SizeTables(VmMem_As<const Z9CodeImage>(mem.code.data), sized), 0);
  }

  // A database image laid out by the descriptors, with the used counts the
  // cold start would leave.
  std::string Image(const Z9DbTable* desc) const {
    // The size is worked out from the same descriptors, including any that a case has changed, so
    // the layout check passes and only the comparison with the code can refuse.
    std::string img(Z9Db_TotalSize(desc), '\x33');
    std::memcpy(img.data(), desc, Z9DB_HEADER_SIZE);
    return img;
  }

  uint16_t LoadHot(const Z9DbTable* desc) {
    root.WriteFile(kHotFile, Image(desc));
    const uint16_t r = Z9Mem_LoadHot(&mem, nullptr);
    // The next load would be refused while the block is present. After a refused load there is
    // nothing to free, and this call just answers 1.
    Z9Mem_FreeData(&mem);
    return r;
  }

  Z9DbTable sized[Z9DB_TABLE_COUNT] = {};
};

TEST_F(HotImageOverCodeTest, ImageOfTheCodeLoads) {
  ASSERT_GT(sized[Z9DB_VAR32].capacity, 0);
  EXPECT_EQ(LoadHot(sized), 0);
}

TEST_F(HotImageOverCodeTest, TablesSmallerThanTheCodeNeedsAreRefused) {
  struct Case {
    const char* what;
    std::function<void(Z9DbTable*)> change;
    uint16_t result;
  };
  const Case cases[] = {
      {"32-bit table two items short", [](Z9DbTable* d) { d[Z9DB_VAR32].capacity -= 2; }, 1},
      {"32-bit items of 2 bytes, same bytes",
       [](Z9DbTable* d) {
         // Half the item size and twice the capacity give the same number of bytes, as 6 * 4 = 12
         // * 2. Comparing byte totals alone would accept this, so the item size has to count too.
         d[Z9DB_VAR32].itemSize = 2;
         d[Z9DB_VAR32].capacity *= 2;
       },
       1},
      {"status record as a raw area",
       [](Z9DbTable* d) {
         d[Z9DB_STATUS].rawSize = 248;
         d[Z9DB_STATUS].itemSize = 1;
       },
       1},
      {"STRING buffer cut", [](Z9DbTable* d) { d[Z9DB_STRBUF].rawSize -= 8; }, 1},
      {"public variables short", [](Z9DbTable* d) { d[Z9DB_PUBVARS].capacity = 1; }, 1},
      {"32-bit table larger", [](Z9DbTable* d) { d[Z9DB_VAR32].capacity += 2; }, 0},
      {"STRING buffer larger", [](Z9DbTable* d) { d[Z9DB_STRBUF].rawSize += 64; }, 0},
  };
  for (const Case& c : cases) {
    Z9DbTable desc[Z9DB_TABLE_COUNT];
    std::memcpy(desc, sized, sizeof desc);
    c.change(desc);
    EXPECT_EQ(LoadHot(desc), c.result) << c.what;
  }
}

TEST_F(HotImageOverCodeTest, WithoutCodeOnlyTheLayoutIsChecked) {
  Z9DbTable desc[Z9DB_TABLE_COUNT];
  std::memcpy(desc, sized, sizeof desc);
  // The same cut is refused above while code is loaded. With the code freed there is nothing to
  // measure against, and the image still agrees with its own size, so it loads.
  desc[Z9DB_VAR32].capacity -= 2;
  Z9Mem_UnlockCode(&mem);
  Z9Mem_FreeCode(&mem);
  EXPECT_EQ(LoadHot(desc), 0);
}

// ---- Power loss during a write -------------------------------------------
//
// A child process saves with a file size limit of k bytes: its write that
// crosses the limit ends it with SIGXFSZ, as a power cut would stop the
// writer at that point. For every write point k the next load (after the
// start-up clean-up) must find the old file whole or the new one whole.

struct ChildEnd {
  bool killed;
  int code;
};

// Runs body in a child with the file size limit; with killAtLimit the
// crossing write ends the child, else it fails with EFBIG and the body goes
// on. Answers how the child ended.
ChildEnd RunWithFileLimit(rlim_t limit, bool killAtLimit, const std::function<int()>& body) {
  const int status = z9test::RunInChild([&] {
    // SIGXFSZ dumps core by default; a core size of 0 keeps the many killed children from leaving
    // core files.
    const rlimit core{0, 0};
    setrlimit(RLIMIT_CORE, &core);
    signal(SIGXFSZ, killAtLimit ? SIG_DFL : SIG_IGN);
    const rlimit fsize{limit, limit};
    setrlimit(RLIMIT_FSIZE, &fsize);
    // _exit skips atexit handlers, static destructors and the flush of stdio buffers copied from
    // the parent, which would otherwise run a second time in the child.
    _exit(body());
  });
  if (WIFSIGNALED(status)) {
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    return {true, 0};
  }
  return {false, z9test::ExitCode(status)};
}

// Covers each 4096-byte page at its start, one byte in, in the middle and at its last byte, then
// the end of the file. For 12299 bytes the last page adds 12288 and 12289; 12298 and 12299 follow
// as the last cut and the complete write. `size` must not be 0, as size - 1 would wrap.
std::vector<rlim_t> WritePoints(size_t size) {
  std::vector<rlim_t> points;
  for (size_t at = 0; at < size; at += 4096) {
    for (size_t k : {at, at + 1, at + 2048, at + 4095})
      if (k < size) points.push_back(k);
  }
  points.push_back(size - 1);
  points.push_back(size);
  return points;
}

// What the next start finds: a new manager loads the block from its file.
std::string LoadInFreshManager(uint16_t (*load)(Z9AppMemory*, const char*),
                               Z9MemBlock Z9AppMemory::*block) {
  Z9AppMemory next;
  Z9Mem_Init(&next, nullptr);
  EXPECT_EQ(load(&next, nullptr), 0);
  // The bytes must be copied out before Z9Mem_Exit ends the manager that holds the block.
  std::string bytes = BlockBytes(next.*block);
  Z9Mem_Exit(&next);
  return bytes;
}

class PowerLossTest : public CodeStoreTest {
 protected:
  // Cuts save() at every write point; load() must then give old or new.
  void CutEveryWrite(const char* file, const std::string& oldBytes, const std::string& newBytes,
                     const std::function<uint16_t()>& save,
                     const std::function<std::string()> load) {
    for (bool kill : {true, false}) {
      for (rlim_t k : WritePoints(newBytes.size())) {
        root.WriteFile(file, oldBytes);
        // The save runs on the child's copy of the manager, so the parent's marks and open
        // downloads do not change and each write point starts from the same state.
        const ChildEnd end = RunWithFileLimit(k, kill, [&] { return save(); });
        // A limit equal to the size still lets the last byte through, so k == size is a complete
        // save. For a smaller k the child dies or, with the signal ignored, the save itself has to
        // report 1.
        const bool whole = k >= newBytes.size();
        EXPECT_EQ(end.killed, kill && !whole) << k;
        if (!end.killed) {
          EXPECT_EQ(end.code, whole ? 0 : 1) << "save result at " << k;
        }
        Z9Mem_ResetFileAttributes();
        const std::string found = load();
        EXPECT_EQ(found, whole ? newBytes : oldBytes) << "write point " << k;
        EXPECT_EQ(root.ReadFile(file), found);
      }
    }
    // No temporary survives the start-up clean-up.
    for (const auto& e : std::filesystem::recursive_directory_iterator(root.Dir()))
      EXPECT_EQ(e.path().filename().string().find(".z9tmp."), std::string::npos) << e.path();
  }
};

TEST_F(PowerLossTest, CodeFileSavedAfterAChange) {
  // Old and new differ in length and in seed, so a mixture of the two matches neither.
  const std::string oldCode = Pattern(2 * 4096 + 300, 7);
  const std::string newCode = Pattern(3 * 4096 + 11, 8);
  root.WriteFile(kUpdateFile, newCode);
  ASSERT_EQ(Z9Mem_LoadUpdate(&mem, nullptr), 0);
  ASSERT_EQ(Z9Mem_PromoteUpdate(&mem), 0);
  // The modified mark is set once in the parent and each child inherits it; without it the save
  // would have nothing to write.
  CutEveryWrite(kCodeFile, oldCode, newCode, [&] { return Z9Mem_SaveCodeIfModified(&mem); },
                [] { return LoadInFreshManager(Z9Mem_LoadCode, &Z9AppMemory::code); });
}

TEST_F(PowerLossTest, CodeFileDownload) {
  const std::string oldCode = Pattern(5000, 9);
  // 12988 bytes in pieces of 1000 take thirteen writes. A refused step makes DownloadAll stop
  // without closing, and the old file must then stand.
  const std::string newCode = Pattern(3 * 4096 + 700, 10);
  CutEveryWrite(kCodeFile, oldCode, newCode,
                [&] { return DownloadAll(Z9Mem_WriteCodeFile, newCode, 1000); },
                [&] { return root.ReadFile(kCodeFile); });
}

TEST_F(PowerLossTest, HotImage) {
  // These have to be valid images and not plain patterns, because the check goes through
  // Z9Mem_LoadHot, which refuses a layout that does not fit the file.
  const std::string oldImage = HotImage(6000, 11);
  const std::string newImage = HotImage(4 * 4096, 12);
  ASSERT_EQ(Z9Mem_AllocData(&mem, static_cast<uint32_t>(newImage.size())), 0);
  std::memcpy(VmMem_Ptr(mem.data.data), newImage.data(), newImage.size());
  ASSERT_NE(Z9Mem_LockData(&mem), 0u);
  CutEveryWrite(kHotFile, oldImage, newImage, [&] { return Z9Mem_SaveHot(&mem); },
                [] { return LoadInFreshManager(Z9Mem_LoadHot, &Z9AppMemory::data); });
}

}  // namespace
