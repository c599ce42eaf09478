/*
 * Checks an allocator that names its blocks by integer addresses, with 0 standing for no block,
 * and translates between those addresses and host pointers. VmMem_Init is called in the first
 * test, and the later ones go straight to allocating. They all work on the same allocator, so they
 * free the blocks they take, and memory in use is measured against a starting value.
 */
#include "platform/host/vmmem.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(VmMem, AllocatesZeroedAlignedBlocksAndTranslatesBothWays) {
  ASSERT_TRUE(VmMem_Init());
  VmAddr a = VmMem_Alloc(100);
  ASSERT_NE(a, 0u);
  EXPECT_EQ(a % 16, 0u);
  // 100 rounds up to 112, the next multiple of 16, while the size asked for is kept as 100.
  EXPECT_EQ(VmMem_BlockSize(a), 112u);
  EXPECT_EQ(VmMem_AskedSize(a), 100u);
  EXPECT_EQ(VmMem_AskedSize(a + 16), 0u);  // no block starts there
  auto* p = VmMem_As<unsigned char>(a);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(p[i], 0);
  std::memset(p, 0xAB, 100);
  EXPECT_EQ(VmMem_Addr(p), a);
  EXPECT_EQ(VmMem_Addr(p + 50), a + 50);
  VmMem_Free(a);
}

TEST(VmMem, NullAndForeignPointersHaveNoAddress) {
  int local = 0;
  EXPECT_EQ(VmMem_Addr(nullptr), 0u);
  EXPECT_EQ(VmMem_Addr(&local), 0u);
  EXPECT_EQ(VmMem_Alloc(0), 0u);
  VmMem_Free(0);  // ignored
  VmMem_Free(12345);  // not a block: ignored
}

TEST(VmMem, ContainsChecksRangesAgainstOneBlock) {
  VmAddr a = VmMem_Alloc(64);
  ASSERT_NE(a, 0u);
  EXPECT_TRUE(VmMem_Contains(a, 64));
  EXPECT_TRUE(VmMem_Contains(a + 60, 4));
  EXPECT_FALSE(VmMem_Contains(a + 60, 5));  // past the end
  EXPECT_FALSE(VmMem_Contains(0, 1));
  // In 32-bit arithmetic a + 0xFFFFFFFF comes out as a - 1, which a plain comparison with the
  // block's end would let through.
  EXPECT_FALSE(VmMem_Contains(a, 0xFFFFFFFFu));  // no wrap
  VmMem_Free(a);
  EXPECT_FALSE(VmMem_Contains(a, 1));
}

TEST(VmMem, FreedBlocksAreReusedAndZeroedAgain) {
  uint64_t before = VmMem_InUse();
  VmAddr a = VmMem_Alloc(1 << 20);
  ASSERT_NE(a, 0u);
  // Dirties the block, so zeros found in b cannot be left over from the first allocation if the
  // same memory is handed out again.
  std::memset(VmMem_Ptr(a), 0x5A, 1 << 20);
  EXPECT_EQ(VmMem_InUse(), before + (1 << 20));
  VmMem_Free(a);
  EXPECT_EQ(VmMem_InUse(), before);
  VmAddr b = VmMem_Alloc(1 << 20);
  ASSERT_NE(b, 0u);
  auto* p = VmMem_As<unsigned char>(b);
  EXPECT_EQ(p[0], 0);
  EXPECT_EQ(p[(1 << 20) - 1], 0);
  VmMem_Free(b);
}

TEST(VmMem, FreeingLeavesNeighboursAndEveryReuseReadsZero) {
  // Three blocks that share their edge pages, freed middle first.
  constexpr uint32_t kSize = 5000;
  // 5000 bytes is more than one 4096-byte page and less than two, so borders between adjacent
  // blocks can fall inside a page. Wiping such a page whole when b is freed would destroy bytes of
  // a or c, and the different fill values would show it.
  VmAddr a = VmMem_Alloc(kSize), b = VmMem_Alloc(kSize), c = VmMem_Alloc(kSize);
  ASSERT_TRUE(a != 0 && b != 0 && c != 0);
  std::memset(VmMem_Ptr(a), 0x11, kSize);
  std::memset(VmMem_Ptr(b), 0x22, kSize);
  std::memset(VmMem_Ptr(c), 0x33, kSize);
  auto all = [](VmAddr x, uint32_t n, unsigned char v) {
    const auto* p = VmMem_As<unsigned char>(x);
    for (uint32_t i = 0; i < n; ++i)
      if (p[i] != v) return false;
    return true;
  };
  VmMem_Free(b);
  EXPECT_TRUE(all(a, kSize, 0x11));
  EXPECT_TRUE(all(c, kSize, 0x33));
  VmMem_Free(a);
  EXPECT_TRUE(all(c, kSize, 0x33));
  VmAddr d = VmMem_Alloc(2 * kSize);  // where a and b were
  ASSERT_NE(d, 0u);
  EXPECT_TRUE(all(d, 2 * kSize, 0));
  std::memset(VmMem_Ptr(d), 0x44, 2 * kSize);
  VmMem_Free(c);
  VmMem_Free(d);
  // 20000 bytes is more than the three blocks took together (3 * 5008 = 15024 after rounding), so
  // used and fresh memory must both read as zero.
  VmAddr e = VmMem_Alloc(4 * kSize);  // over all three and past them
  ASSERT_NE(e, 0u);
  EXPECT_TRUE(all(e, 4 * kSize, 0));
  VmMem_Free(e);
}

TEST(VmMem, RefusesWhatCannotFit) {
  // Rounded up to a multiple of 16 in 32 bits, this size would wrap to 0, so it has to be refused
  // and not rounded.
  EXPECT_EQ(VmMem_Alloc(0xFFFFFFFFu), 0u);
  VmAddr big = VmMem_Alloc(0xC0000000u);  // 3 GiB of address space, untouched
  EXPECT_NE(big, 0u);
  EXPECT_EQ(VmMem_Alloc(0x80000000u), 0u);  // what is left is too small
  VmMem_Free(big);
}
