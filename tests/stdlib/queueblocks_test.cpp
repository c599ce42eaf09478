// Queue, stack and alarm blocks over fake-tick cycles.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/codeimage.h"
#include "stdlib/block_fixture.h"

namespace {

using blocktest::Case;
using blocktest::Step;
using blocktest::T;

// Three inputs (IN, ACK, RESET) followed by two outputs; the 3 in each ALARM_M case marks where
// the outputs begin. ALARM_A has no RESET, so its cases say 2.
const std::vector<T> kAlarmM{T::Bool, T::Bool, T::Bool, T::Bool, T::Bool};
const std::vector<T> kAlarmA{T::Bool, T::Bool, T::Bool, T::Bool};

class AlarmCase : public ::testing::TestWithParam<Case> {};
TEST_P(AlarmCase, Steps) { blocktest::RunCase(GetParam()); }

// Steps within a case build on the state the earlier ones left, so their order matters. The first
// output means active and not acknowledged, the second acknowledged. ALARM_M leaves the
// acknowledged state only on a reset after IN has fallen, while ALARM_A returns to idle by itself
// once IN is FALSE.
INSTANTIATE_TEST_SUITE_P(
    Alarms, AlarmCase,
    ::testing::Values(
        Case{"ManualAckThenResetAfterFall", "ALARM_M", kAlarmM, 3,
             {{10, {0, 0, 0}, {0, 0}, "idle"},
              {10, {1, 0, 0}, {1, 0}, "in rises"},
              {10, {1, 1, 0}, {0, 1}, "ack"},
              {10, {1, 0, 1}, {0, 1}, "reset while in holds"},
              {10, {0, 0, 0}, {0, 1}, "in falls, no reset"},
              {10, {0, 0, 1}, {0, 0}, "reset after fall"},
              {10, {1, 0, 0}, {1, 0}, "again"}}},
        Case{"ManualAckWhileGoneStaysAcked", "ALARM_M", kAlarmM, 3,
             {{10, {1, 0, 0}, {1, 0}}, {10, {0, 0, 0}, {1, 0}, "gone but unacked"}, {10, {0, 1, 0}, {0, 1}}}},
        Case{"AutoAckAfterFallIdles", "ALARM_A", kAlarmA, 2,
             {{10, {1, 0}, {1, 0}}, {10, {0, 0}, {1, 0}}, {10, {0, 1}, {0, 0}, "straight to idle"}}},
        Case{"AutoAckThenFall", "ALARM_A", kAlarmA, 2,
             {{10, {1, 0}, {1, 0}}, {10, {1, 1}, {0, 1}}, {10, {1, 0}, {0, 1}}, {10, {0, 0}, {0, 0}}}}),
    blocktest::CaseName);

// One queue block over a DINT array of `cap` elements (variables of the
// 8-bit table: push 1, pop 2, rst 3, empty 4, oflo 5; of the 32-bit table:
// in 1, out 2, nb 3, rd 4, wr 5, buf from 6).
class Queue {
 public:
  // The order of the two name lists fixes the variable indexes that the accessors use, so a new
  // variable belongs at the end of its list. The type and the count are written into the call as
  // plain numbers, independent of the real array, which lets a test pass a STRING type or a count
  // that does not match cap.
  Queue(const char* block, uint16_t type, int cap, int countOperand) {
    std::string src = "app \"Q\"\n";
    for (const char* b : {"push", "pop", "rst", "empty", "oflo"}) src += std::string("var ") + b + " : BOOL\n";
    for (const char* d : {"in", "out", "nb", "rd", "wr"}) src += std::string("var ") + d + " : DINT\n";
    src += "var buf : DINT[" + std::to_string(cap) + "]\n";
    src += std::string("class ") + block + "\ninstance q " + block + "\nprogram main\n  CALL_FB q, [" +
           std::to_string(type) + ", push, pop, rst, in, out, buf, " + std::to_string(countOperand) +
           ", empty, oflo, nb, rd, wr]\n  RET\nEND_PROGRAM\n";
    image_ = blocktest::Assemble(src);
  }
  uint16_t Start() { return app_.Cold(image_); }
  // One cycle with PUSH, POP, RST and IN.
  void Cycle(bool push, bool pop, bool rst, int32_t in) {
    // All four inputs are written every time, so a command not repeated in the next call falls
    // back to FALSE.
    app_.SetBool(1, push);
    app_.SetBool(2, pop);
    app_.SetBool(3, rst);
    app_.SetDint(1, in);
    app_.Cycle(10);
  }
  bool Empty() const { return app_.Bool(4); }
  bool Oflo() const { return app_.Bool(5); }
  int32_t Out() const { return app_.Dint(2); }
  int32_t Nb() const { return app_.Dint(3); }
  int32_t Rd() const { return app_.Dint(4); }
  int32_t Wr() const { return app_.Dint(5); }
  int32_t Buf(int k) const { return app_.Dint(static_cast<uint16_t>(6 + k)); }
  lifetest::App& App() { return app_; }

  // The second cycle drops PUSH again, so two calls in a row give the block two separate rises. It
  // also clears OFLO, which lasts for one call only; tests that look at OFLO use Cycle directly.
  void Push(int32_t v) {
    Cycle(true, false, false, v);
    Cycle(false, false, false, 0);
  }
  void Pop() {
    Cycle(false, true, false, 0);
    Cycle(false, false, false, 0);
  }

 private:
  std::vector<uint8_t> image_;
  lifetest::App app_;
};

TEST(Fifo, FillsOverflowsAndPopsInPushOrder) {
  Queue q("FIFO", Z9TYPE_DINT, 3, 3);
  ASSERT_EQ(q.Start(), 0);
  q.Cycle(false, false, false, 0);
  EXPECT_TRUE(q.Empty());
  for (int32_t v : {11, 22, 33}) q.Push(v);
  EXPECT_EQ(q.Nb(), 3);
  // OUT shows the oldest element without any pop.
  EXPECT_EQ(q.Out(), 11);
  q.Cycle(true, false, false, 44);
  EXPECT_TRUE(q.Oflo()) << "fourth push";
  EXPECT_EQ(q.Nb(), 3);
  q.Cycle(false, false, false, 0);
  EXPECT_FALSE(q.Oflo()) << "only for that call";
  for (int32_t v : {11, 22, 33}) {
    EXPECT_EQ(q.Out(), v);
    q.Pop();
  }
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Out(), 0);
  // Wrap-around: RD and WR both come back to 0.
  EXPECT_EQ(q.Rd(), 0);
  EXPECT_EQ(q.Wr(), 0);
  // After the wrap the new element goes into the first place again, so WR moves from 0 to 1.
  q.Push(55);
  EXPECT_EQ(q.Out(), 55);
  EXPECT_EQ(q.Wr(), 1);
}

TEST(Fifo, PopWinsOverPushAndResetEmpties) {
  Queue q("FIFO", Z9TYPE_DINT, 3, 3);
  ASSERT_EQ(q.Start(), 0);
  q.Push(1);
  // The queue holds one element. The pop removes it and the push in the same call is ignored, so
  // NB ends at 0 and not at 1.
  q.Cycle(true, true, false, 2);
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Nb(), 0);
  q.Cycle(false, false, false, 0);
  q.Push(3);
  q.Push(4);
  q.Cycle(false, false, true, 0);
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Rd(), 0);
  EXPECT_EQ(q.Wr(), 0);
}

TEST(Fifo, StringTypeStoresNothing) {
  // Only the type operand says STRING; the array behind it is still DINT and must stay untouched.
  Queue q("FIFO", Z9TYPE_STRING, 3, 3);
  ASSERT_EQ(q.Start(), 0);
  q.Push(7);
  q.Push(8);
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Nb(), 0);
  EXPECT_EQ(q.Buf(0), 0);
}

// A count operand larger than the array: only the elements in the table are
// used, and nothing lands past the table's end.
TEST(Fifo, CountBeyondTableIsCut) {
  // Only elements 6 and 7 of the 32-bit table belong to buf, and it is declared last. Twenty
  // pushes therefore go far beyond the real array while staying below the count of 5000.
  Queue q("FIFO", Z9TYPE_DINT, 2, 5000);
  ASSERT_EQ(q.Start(), 0);
  for (int k = 0; k < 20; ++k) q.Push(k + 1);
  EXPECT_LE(q.Nb(), 5000);
  EXPECT_GE(q.Nb(), 2);
  // The first value pushed must still be at the front after the pushes that found no place.
  EXPECT_EQ(q.Out(), 1);
}

// With a count of 0 the queue is empty and full at once, so the very first push overflows and
// stores nothing.
TEST(Fifo, ZeroCountOverflowsAtOnce) {
  Queue q("FIFO", Z9TYPE_DINT, 2, 0);
  ASSERT_EQ(q.Start(), 0);
  q.Cycle(true, false, false, 9);
  EXPECT_TRUE(q.Oflo());
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Buf(0), 0);
}

TEST(Lifo, PushesAndPopsFromTheTop) {
  Queue q("LIFO", Z9TYPE_DINT, 3, 3);
  ASSERT_EQ(q.Start(), 0);
  for (int32_t v : {1, 2, 3}) q.Push(v);
  EXPECT_EQ(q.Out(), 3);
  // For a LIFO this operand is the index of the top element, one less than the number held, while
  // WR equals that number: 2 and 3 with three elements.
  EXPECT_EQ(q.Rd(), 2) << "TOP";
  EXPECT_EQ(q.Wr(), 3);
  q.Cycle(true, false, false, 4);
  EXPECT_TRUE(q.Oflo());
  q.Cycle(false, false, false, 0);
  q.Pop();
  EXPECT_EQ(q.Out(), 2);
  EXPECT_EQ(q.Rd(), 1);
  q.Pop();
  q.Pop();
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Out(), 0);
  EXPECT_EQ(q.Wr(), 0);
  q.Pop();
  EXPECT_EQ(q.Nb(), 0) << "pop of an empty stack";
}

// The queue blocks write their outputs whatever their lock bits.
TEST(QueueLocks, LockedOutputsAreWrittenAll) {
  for (const char* block : {"FIFO", "LIFO"}) {
    Queue q(block, Z9TYPE_DINT, 3, 3);
    ASSERT_EQ(q.Start(), 0);
    // Lock bytes go by variable index across all tables, so byte 4 carries the 8-bit flag for
    // EMPTY and the 32-bit flag for RD or TOP. Flags are added with |= to keep both.
    uint8_t* locks = Z9Db_Table(q.App().Db(), Z9DB_LOCKS);
    locks[4] |= Z9LOCK_8BIT;  // EMPTY
    for (int k : {2, 3, 4, 5}) locks[k] |= Z9LOCK_32BIT;  // OUT, NB, RD or TOP, WR
    q.Push(7);
    EXPECT_FALSE(q.Empty()) << block;
    EXPECT_EQ(q.Out(), 7) << block;
    EXPECT_EQ(q.Nb(), 1) << block;
    EXPECT_EQ(q.Wr(), 1) << block;
  }
}

// A hot start takes the database back at another address: the queue keeps
// its array and what it holds.
TEST(QueueHotStart, TheQueueSurvivesADatabaseAtAnotherAddress) {
  Queue q("FIFO", Z9TYPE_DINT, 3, 3);
  ASSERT_EQ(q.Start(), 0);
  q.Push(5);
  q.Push(6);
  // Taken while the application is still running, with 5 and 6 in the queue.
  std::vector<uint8_t> saved = q.App().SaveImage();
  q.App().Stop();
  const uint8_t* code = reinterpret_cast<const uint8_t*>(q.App().Code());
  // Copies the whole code image, whose length comes from the image itself, because the second
  // application needs bytes of its own to start from.
  std::vector<uint8_t> image(code, code + Z9Code_ImageExtent(q.App().Code()));
  lifetest::App hot;  // while the first database still stands: another address
  ASSERT_EQ(hot.Hot(image, saved), 0);
  // The test proves something only if the addresses differ: a pointer into the old database kept
  // by the block would then lead to the wrong array.
  ASSERT_NE(hot.Db(), q.App().Db());
  hot.Cycle();
  EXPECT_EQ(hot.Dint(3), 2) << "NB";
  EXPECT_EQ(hot.Dint(2), 5) << "OUT";
  // POP was FALSE in the saved image and in the cycle before, so this is a fresh rise.
  hot.SetBool(2, true);  // POP
  hot.Cycle();
  EXPECT_EQ(hot.Dint(2), 6) << "OUT after a pop";
}

}  // namespace
