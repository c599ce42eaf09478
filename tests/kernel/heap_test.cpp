// Application heap: formatting, blocks, compaction, attaching a saved heap
// at another address, the pool heap and the heap of a running application.
#include "kernel/heap.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <vector>

#include "kernel/lifecycle.h"
#include "tests/kernel/life_fixture.h"

using lifetest::App;
using lifetest::Cat;
namespace op = lifetest::op;

namespace {

// A heap area of its own in VM memory.
class Area {
 public:
  // The area is taken from VM memory because the heap stores 32-bit VM addresses in its header,
  // control block and descriptors. Copying is deleted since a second owner would free the same
  // address again.
  explicit Area(uint32_t size) : size_(size), addr_(VmMem_Alloc(size)) {}
  ~Area() { VmMem_Free(addr_); }
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;
  VmAddr addr() const { return addr_; }
  uint8_t* bytes() const { return VmMem_As<uint8_t>(addr_); }
  std::vector<uint8_t> Copy() const { return {bytes(), bytes() + size_}; }

 private:
  uint32_t size_;
  VmAddr addr_;
};

// Refers straight into VM memory, so a test can both read the control block and spoil its fields
// in place.
Z9HeapCtl& Ctl(VmAddr control) { return *VmMem_As<Z9HeapCtl>(control); }
// Descriptors are stacked downward from the control block: number 0 lies just below it, number 1
// below that. The cast keeps the index signed; with an unsigned i the expression would wrap to a
// huge positive index.
Z9HeapDesc& Desc(VmAddr control, uint32_t i) { return VmMem_As<Z9HeapDesc>(control)[-1 - static_cast<int>(i)]; }

void Fill(VmAddr block, uint32_t n, uint8_t v) { std::memset(VmMem_Ptr(block), v, n); }
bool Holds(VmAddr block, uint32_t n, uint8_t v) {
  const uint8_t* p = VmMem_As<uint8_t>(block);
  for (uint32_t i = 0; i < n; ++i)
    if (p[i] != v) return false;
  return true;
}

// A heap needs 12 bytes of header and 24 of control block, so 36 is the least size that can be
// formatted. Sizes are first cut down to a multiple of four, which turns 35 into 32 and gets it
// refused.
TEST(HeapCreate, FormatsTheAreaAndRefusesTooSmallSizes) {
  Area a(256);
  EXPECT_EQ(Z9Heap_Create(a.addr(), 35, 0), 0u);  // truncated to 32
  // With 36 bytes the control block follows the header directly. No data space is left, so the
  // limit is 0 and even a one-byte request fails.
  VmAddr c = Z9Heap_Create(a.addr(), 36, 0);
  ASSERT_EQ(c, a.addr() + 12);
  EXPECT_EQ(Ctl(c).limit, 0u);
  EXPECT_EQ(Z9Heap_FreeSpace(c), 0);
  EXPECT_EQ(Z9Heap_Alloc(c, 1, false), 0u);

  // The filler makes stray writes visible: the first data byte must have been cleared to 0, while
  // the byte just past the formatted size must still be 0xEE.
  std::memset(a.bytes(), 0xEE, 256);
  c = Z9Heap_Create(a.addr(), 103, 0x80000005u);
  // 103 is cut to 100, and the control block takes the last 24 bytes. The limit is 100 - 36 = 64,
  // and free space is 56 because the 8-byte descriptor of the next block is already deducted.
  ASSERT_EQ(c, a.addr() + 100 - 24);
  EXPECT_EQ(std::memcmp(a.bytes(), "Z9SH", 4), 0);
  EXPECT_EQ(z9::LoadLE32(a.bytes() + 4), 100u);
  EXPECT_EQ(z9::LoadLE32(a.bytes() + 8), a.addr());
  EXPECT_EQ(a.bytes()[12], 0);
  const Z9HeapCtl& h = Ctl(c);
  EXPECT_EQ(h.first, a.addr() + 12);
  EXPECT_EQ(h.top, 0u);
  EXPECT_EQ(h.limit, 64u);
  EXPECT_EQ(h.flags, 5u);  // a fixed heap never carries the pool bit
  EXPECT_EQ(Z9Heap_FreeSpace(c), 56);
  EXPECT_EQ(a.bytes()[100], 0xEE);  // nothing written past the area
}

TEST(HeapBlocks, AllocateUntilFullAndFree) {
  Area a(136);
  // Data grows up and descriptors grow down within one shared limit, so each block costs its
  // rounded size plus 8 bytes for its descriptor.
  VmAddr c = Z9Heap_Create(a.addr(), 136, 0);  // limit 100, free 92
  ASSERT_NE(c, 0u);
  EXPECT_EQ(Z9Heap_Alloc(c, 0, false), 0u);
  EXPECT_EQ(Z9Heap_Alloc(c, 93, false), 0u);
  VmAddr b1 = Z9Heap_Alloc(c, 10, false);  // rounded up to 12
  EXPECT_EQ(b1, a.addr() + 12);
  EXPECT_EQ(Z9Heap_FreeSpace(c), 92 - 12 - 8);
  VmAddr b2 = Z9Heap_Alloc(c, 64, true);
  EXPECT_EQ(b2, b1 + 12);
  EXPECT_EQ(Desc(c, 1).size, 64u | Z9HEAPDESC_FIXED);
  EXPECT_EQ(Z9Heap_FreeSpace(c), 0);  // 100 - (76 + 16 + 8)
  EXPECT_EQ(Z9Heap_Alloc(c, 4, false), 0u);

  // Only the exact start of a block in use is accepted; an address inside it or a second free
  // returns false and changes no count.
  EXPECT_FALSE(Z9Heap_FreeBlock(c, b1 + 4));
  EXPECT_TRUE(Z9Heap_FreeBlock(c, b1));
  EXPECT_FALSE(Z9Heap_FreeBlock(c, b1));  // already free
  EXPECT_EQ(Ctl(c).freeCount, 1u);
  // The lookup takes an offset from the start of the data, not an address. Offset 12 is where the
  // second block begins; offset 4 lies inside the first one, so nothing is found.
  EXPECT_EQ(Z9Heap_FindBlockAt(c, 12), &Desc(c, 1));
  EXPECT_EQ(Z9Heap_FindBlockAt(c, 4), nullptr);

  // Reset forgets the used and the freed block alike, so there is nothing left for compaction to
  // do.
  Z9Heap_Reset(c);
  EXPECT_EQ(Z9Heap_FreeSpace(c), 92);
  EXPECT_EQ(Z9Heap_Compact(c, 32), 0u);
}

TEST(HeapCompact, EmptyHeapAndNoFreeBlockDoNothing) {
  Area a(128);
  VmAddr c = Z9Heap_Create(a.addr(), 128, 0);
  EXPECT_EQ(Z9Heap_Compact(c, 0), 0u);
  ASSERT_NE(Z9Heap_Alloc(c, 8, false), 0u);
  EXPECT_EQ(Z9Heap_Compact(c, 32), 0u);
  EXPECT_EQ(Ctl(c).top, 8u);
}

// The second argument of the compaction is the largest number of steps, and the result is how many
// were done. Passing 1 lets the test look at the heap between steps.
TEST(HeapCompact, StepsMoveBlocksDownAndKeepTheirContents) {
  Area a(256);
  VmAddr c = Z9Heap_Create(a.addr(), 256, 0);
  const int32_t empty = Z9Heap_FreeSpace(c);
  // The blocks start at offsets 0, 16 and 24, and the top is 36.
  VmAddr x = Z9Heap_Alloc(c, 16, false), y = Z9Heap_Alloc(c, 8, false), z = Z9Heap_Alloc(c, 12, false);
  Fill(x, 16, 0x11), Fill(y, 8, 0x22), Fill(z, 12, 0x33);
  ASSERT_TRUE(Z9Heap_FreeBlock(c, x));

  // Step one: y moves into x's place, the free block follows it.
  EXPECT_EQ(Z9Heap_Compact(c, 1), 1u);
  // A moved block keeps its descriptor and only the address in it changes, so code holding a plain
  // address across a compaction would read the wrong bytes.
  EXPECT_EQ(Desc(c, 1).addr, x);
  EXPECT_TRUE(Holds(x, 8, 0x22));
  EXPECT_EQ(Desc(c, 0).addr, x + 8);
  // Step two: z moves down behind y.
  EXPECT_EQ(Z9Heap_Compact(c, 1), 1u);
  EXPECT_EQ(Desc(c, 2).addr, x + 8);
  EXPECT_TRUE(Holds(x + 8, 12, 0x33));
  // Step three: the free block is last, the top comes down; then nothing.
  EXPECT_EQ(Z9Heap_Compact(c, 32), 1u);
  // y and z remain with 8 + 12 = 20 bytes; the 16 free bytes that had travelled to the end are cut
  // off.
  EXPECT_EQ(Ctl(c).top, 20u);
  EXPECT_EQ(Ctl(c).freeCount, 0u);
  EXPECT_EQ(Z9Heap_Compact(c, 32), 0u);
  EXPECT_TRUE(Holds(x, 8, 0x22));
  EXPECT_TRUE(Holds(x + 8, 12, 0x33));

  // Freeing the rest and compacting gives the heap back whole.
  ASSERT_TRUE(Z9Heap_FreeBlock(c, x + 8));
  ASSERT_TRUE(Z9Heap_FreeBlock(c, x));
  Z9Heap_Compact(c, 32);
  EXPECT_EQ(Ctl(c).top, 0u);
  EXPECT_EQ(Ctl(c).count, 0u);  // cleared descriptors dropped
  // Full space returns only because the descriptors went too; each one left behind would still
  // cost 8 bytes.
  EXPECT_EQ(Z9Heap_FreeSpace(c), empty);
}

// The merge needs no data to move, so it works even in front of a fixed block. The resulting hole
// of 16 bytes stays where it is, since closing it would mean moving f.
TEST(HeapCompact, AdjacentFreeBlocksMergeAndFixedBlocksStay) {
  Area a(256);
  VmAddr c = Z9Heap_Create(a.addr(), 256, 0);
  VmAddr x = Z9Heap_Alloc(c, 8, false), y = Z9Heap_Alloc(c, 8, false);
  VmAddr f = Z9Heap_Alloc(c, 4, true);
  Fill(f, 4, 0x44);
  ASSERT_TRUE(Z9Heap_FreeBlock(c, x));
  ASSERT_TRUE(Z9Heap_FreeBlock(c, y));
  EXPECT_EQ(Z9Heap_Compact(c, 32), 1u);  // merged; the fixed block blocks the rest
  EXPECT_EQ(Desc(c, 0).size, 16u | Z9HEAPDESC_FREE);
  EXPECT_EQ(Desc(c, 1).size, 0u);
  EXPECT_EQ(Ctl(c).freeCount, 1u);
  EXPECT_EQ(Desc(c, 2).addr, f);
  EXPECT_TRUE(Holds(f, 4, 0x44));
  // A new block takes the cleared descriptor.
  VmAddr w = Z9Heap_Alloc(c, 4, false);
  EXPECT_EQ(Desc(c, 1).addr, w);
  // The count stays at 3 because the descriptor emptied by the merge is reused before a new one is
  // added.
  EXPECT_EQ(Ctl(c).count, 3u);
}

// A heap with blocks copied 4096 bytes further on and attached there.
TEST(HeapAttach, MovedImageRelocatesEveryBlock) {
  Area a(512 + 4096);
  VmAddr c = Z9Heap_Create(a.addr(), 512, 0);
  VmAddr x = Z9Heap_Alloc(c, 8, false), y = Z9Heap_Alloc(c, 12, true);
  Fill(x, 8, 0x55), Fill(y, 12, 0x66);
  // One free and one fixed block are in the image, so relocation is checked for both kinds of
  // descriptor.
  ASSERT_TRUE(Z9Heap_FreeBlock(c, x));
  // A raw copy still carries the old addresses in its header, control block and descriptors;
  // attaching has to shift them all by 4096.
  std::memcpy(a.bytes() + 4096, a.bytes(), 512);
  VmAddr moved = Z9Heap_Attach(a.addr() + 4096, 512);
  ASSERT_EQ(moved, c + 4096);
  EXPECT_EQ(Desc(moved, 0).addr, x + 4096);
  EXPECT_EQ(Desc(moved, 1).addr, y + 4096);
  EXPECT_EQ(Ctl(moved).first, a.addr() + 4096 + 12);
  EXPECT_EQ(z9::LoadLE32(a.bytes() + 4096 + 8), a.addr() + 4096);
  EXPECT_TRUE(Holds(y + 4096, 12, 0x66));
  EXPECT_EQ(Z9Heap_Compact(moved, 32), 0u);  // the fixed block stays
  // Attached again in place: nothing moves.
  EXPECT_EQ(Z9Heap_Attach(a.addr() + 4096, 512), moved);
  EXPECT_EQ(Desc(moved, 1).addr, y + 4096);
}

// One way to damage a saved heap. The callback gets the area, its control block and descriptor 0,
// which belongs to the freed block.
struct BadHeap {
  const char* name;
  std::function<void(uint8_t* area, Z9HeapCtl& ctl, Z9HeapDesc* d0)> spoil;
  uint32_t size;  // the size asked for when attaching
};
void PrintTo(const BadHeap& b, std::ostream* os) { *os << b.name; }

class HeapAttachRefusal : public ::testing::TestWithParam<BadHeap> {};

// Before the damage the heap has limit 220, top 16, two descriptors and one free block. The
// snapshot is taken after the damage, so the comparison shows that a refused attach writes
// nothing, not even addresses it could have relocated before finding the error.
TEST_P(HeapAttachRefusal, LeavesTheImageUntouched) {
  Area a(256);
  VmAddr c = Z9Heap_Create(a.addr(), 256, 0);
  VmAddr x = Z9Heap_Alloc(c, 8, false);
  Z9Heap_Alloc(c, 8, false);
  Z9Heap_FreeBlock(c, x);
  GetParam().spoil(a.bytes(), Ctl(c), &Desc(c, 0));
  std::vector<uint8_t> before = a.Copy();
  EXPECT_EQ(Z9Heap_Attach(a.addr(), GetParam().size), 0u);
  EXPECT_EQ(a.Copy(), before);
}

// Some values are picked to pass a weaker check. 27 descriptors take 216 bytes, below the limit of
// 220, but not together with the 16 bytes of data. 0x20000000 descriptors of 8 bytes wrap to 0 in
// 32 bits. A block moved up by 12 ends at 20, past the top of 16. OtherSize leaves the image
// intact and only asks for a size that differs from the stored one.
INSTANTIATE_TEST_SUITE_P(
    SavedHeaps, HeapAttachRefusal,
    ::testing::Values(
        BadHeap{"Signature", [](uint8_t* p, Z9HeapCtl&, Z9HeapDesc*) { p[1] = 'X'; }, 256},
        BadHeap{"OtherSize", [](uint8_t*, Z9HeapCtl&, Z9HeapDesc*) {}, 252},
        BadHeap{"StoredSize", [](uint8_t* p, Z9HeapCtl&, Z9HeapDesc*) { z9::StoreLE32(p + 4, 260); }, 256},
        BadHeap{"Limit", [](uint8_t*, Z9HeapCtl& h, Z9HeapDesc*) { h.limit += 8; }, 256},
        BadHeap{"PoolFlag", [](uint8_t*, Z9HeapCtl& h, Z9HeapDesc*) { h.flags |= Z9HEAP_POOL; }, 256},
        BadHeap{"TopAboveLimit", [](uint8_t*, Z9HeapCtl& h, Z9HeapDesc*) { h.top = h.limit + 4; }, 256},
        BadHeap{"DescriptorsIntoData", [](uint8_t*, Z9HeapCtl& h, Z9HeapDesc*) { h.count = 27; }, 256},
        BadHeap{"HugeCount", [](uint8_t*, Z9HeapCtl& h, Z9HeapDesc*) { h.count = 0x20000000; }, 256},
        BadHeap{"BlockAboveTop", [](uint8_t*, Z9HeapCtl&, Z9HeapDesc* d) { d->addr += 12; }, 256},
        BadHeap{"BlockBelowData", [](uint8_t*, Z9HeapCtl&, Z9HeapDesc* d) { d->addr -= 4; }, 256},
        BadHeap{"BlockTooLong", [](uint8_t*, Z9HeapCtl&, Z9HeapDesc* d) { d->size += 0x100; }, 256},
        BadHeap{"FreeCount", [](uint8_t*, Z9HeapCtl& h, Z9HeapDesc*) { h.freeCount = 2; }, 256}),
    [](const auto& info) { return std::string(info.param.name); });

// A pool has no area to measure: free space reads -1, and the block allocator and compaction
// decline it. Its top field holds the chunk size instead, raised here from 1 to 3.
TEST(HeapPool, MeasuresMinusOneAndFreesItsBlocksOnRelease) {
  uint64_t before = VmMem_InUse();
  VmAddr c = Z9Heap_NewPool(1);
  ASSERT_NE(c, 0u);
  EXPECT_EQ(Ctl(c).top, 3u);  // chunk size at least 3
  EXPECT_EQ(Ctl(c).flags, Z9HEAP_POOL);
  EXPECT_EQ(Z9Heap_FreeSpace(c), -1);
  EXPECT_EQ(Z9Heap_Compact(c, 32), 0u);
  EXPECT_EQ(Z9Heap_Alloc(c, 4, false), 0u);
  // Two chunks of three pointers, some null, as a pool keeps them.
  VmAddr second = VmMem_Alloc(16), first = VmMem_Alloc(16);
  // A chunk is three 4-byte pointers followed by the address of the next chunk at offset 12. Slots
  // not written here count as null, and so does the second chunk's link, which ends the list.
  z9::StoreLE32(VmMem_As<uint8_t>(first) + 0, VmMem_Alloc(40));
  z9::StoreLE32(VmMem_As<uint8_t>(first) + 8, VmMem_Alloc(8));
  z9::StoreLE32(VmMem_As<uint8_t>(first) + 12, second);
  z9::StoreLE32(VmMem_As<uint8_t>(second) + 4, VmMem_Alloc(100));
  Ctl(c).first = first;
  Z9Heap_Release(c);
  // Equal usage proves that the release followed the chain through both chunks and freed the three
  // blocks, the chunks and the control block.
  EXPECT_EQ(VmMem_InUse(), before);
}

// --- The heap of a running application ------------------------------------

struct HeapApp {
  z9img::ImageBuilder b;
  uint16_t counter, one;
  // Builds an application that adds one to a counter in each cycle and asks for the given heap
  // size. The counter shows whether the program really runs after a start.
  explicit HeapApp(int32_t heap) {
    counter = b.AddDint(0);
    one = b.AddDint(1);
    b.AddProgram(Cat({lifetest::Add(counter, one), {op::kRet}}));
    b.SetHeapSize(heap);
  }
};

// Zero means that the application has no heap, either because none was set up or because it was
// stopped.
VmAddr HeapOf(const App& app) { return Z9Db_Table<Z9ExecContext>(app.Db(), Z9DB_EXEC)->heapCtl; }

TEST(AppHeap, ColdStartFormatsTable3AndTheCycleCompacts) {
  HeapApp a(256);
  App app;
  ASSERT_EQ(app.Cold(a.b.Build()), 0);
  VmAddr c = HeapOf(app);
  // The heap area begins 112 bytes into the table, and its control block fills the last 24 of the
  // 256 bytes.
  ASSERT_EQ(c, app.Db()->table[Z9DB_EXEC].data + 112 + 256 - 24);
  EXPECT_EQ(Z9Heap_FreeSpace(c), 256 - 36 - 8);
  VmAddr x = Z9Heap_Alloc(c, 8, false), y = Z9Heap_Alloc(c, 8, false);
  Fill(y, 8, 0x77);
  Z9Heap_FreeBlock(c, x);
  app.Cycle();
  // A single cycle both moved y down and dropped the free block behind it, which takes two
  // compaction steps.
  EXPECT_EQ(Ctl(c).top, 8u);
  EXPECT_TRUE(Holds(x, 8, 0x77));
  app.Stop();
  EXPECT_EQ(HeapOf(app), 0u);
}

TEST(AppHeap, HotStartRelocatesTheSavedHeap) {
  HeapApp a(256);
  std::vector<uint8_t> image = a.b.Build();
  App app;
  ASSERT_EQ(app.Cold(image), 0);
  VmAddr c = HeapOf(app);
  VmAddr x = Z9Heap_Alloc(c, 12, false);
  Fill(x, 12, 0x5A);
  // The block is remembered by its offset, the one value that stays the same when the heap lands
  // at another address.
  const uint32_t offset = x - Ctl(c).first;
  std::vector<uint8_t> saved = app.SaveImage();

  App again;  // loaded while the first block still lives: another address
  ASSERT_EQ(again.Hot(image, saved), 0);
  VmAddr moved = HeapOf(again);
  ASSERT_EQ(moved, again.Db()->table[Z9DB_EXEC].data + 112 + 256 - 24);
  ASSERT_NE(moved, c);
  Z9HeapDesc* d = Z9Heap_FindBlockAt(moved, offset);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->addr, Ctl(moved).first + offset);
  EXPECT_TRUE(Holds(d->addr, 12, 0x5A));
  again.Cycles(2);
  // The database was saved before any cycle ran, so the counter resumes from 0.
  EXPECT_EQ(again.Dint(a.counter), 2);
}

TEST(AppHeap, HotStartRefusesAnOverwrittenSignature) {
  HeapApp a(256);
  std::vector<uint8_t> image = a.b.Build();
  App app;
  ASSERT_EQ(app.Cold(image), 0);
  std::vector<uint8_t> saved = app.SaveImage();
  // Turns the address of the heap's first byte into an index into the saved image, which begins at
  // the database's own address.
  const uint32_t at = app.Db()->table[Z9DB_EXEC].data + 112 - Z9Db_Addr(app.Db());
  saved[at] = 'X';
  App again;
  EXPECT_EQ(again.Hot(image, saved), Z9_ERR_HEAP);
}

// Heap sizes and what a cold start and a hot start over its saved database give.
struct HeapSize {
  const char* name;
  int32_t word;
  bool heap;          // a control block after the cold start
  int32_t freeSpace;  // its free space
  uint16_t hot;       // the hot start's result
};
void PrintTo(const HeapSize& h, std::ostream* os) { *os << h.name; }

class AppHeapSize : public ::testing::TestWithParam<HeapSize> {};

TEST_P(AppHeapSize, ColdAndHotStart) {
  const HeapSize& k = GetParam();
  HeapApp a(k.word);
  std::vector<uint8_t> image = a.b.Build();
  App app;
  ASSERT_EQ(app.Cold(image), 0);
  EXPECT_EQ(HeapOf(app) != 0, k.heap);
  // Without a heap this passes address 0, for which the free space is 0.
  EXPECT_EQ(Z9Heap_FreeSpace(HeapOf(app)), k.freeSpace);
  app.Cycle();
  std::vector<uint8_t> saved = app.SaveImage();
  App again;
  EXPECT_EQ(again.Hot(image, saved), k.hot);
  // After a refused hot start there is no promise about the heap field, so it is compared only on
  // success.
  if (k.hot == 0) {
    EXPECT_EQ(HeapOf(again) != 0, k.heap);
  }
  app.Stop();
  EXPECT_EQ(HeapOf(app), 0u);
}

// 35 is cut to 32, too small for a heap, yet both starts succeed without one. 102 is cut to 100,
// leaving 100 - 36 - 8 = 56 bytes. A size of -1 gives a pool, which works after a cold start but
// makes the hot start fail.
INSTANTIATE_TEST_SUITE_P(
    Sizes, AppHeapSize,
    ::testing::Values(HeapSize{"TruncatedBelowAHeap", 35, false, 0, 0},
                      HeapSize{"SmallestHeap", 36, true, 0, 0},
                      HeapSize{"NotAMultipleOfFour", 102, true, 56, 0},
                      HeapSize{"PoolNotTakenBack", -1, true, -1, Z9_ERR_HEAP}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
