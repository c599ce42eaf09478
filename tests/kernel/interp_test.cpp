// Interpreter core: control flow, CASE, the loop guard, program calls and the
// depth limit, invalid opcodes, program and run control, breakpoint markers,
// instance memory and the error stop.
#include "kernel/interp.h"

#include <gtest/gtest.h>

#include "interp_fixture.h"
#include "kernel/fbreg.h"

namespace {

using z9test::Hi;
using z9test::InterpDb;
using z9test::Lo;

// Runs short hand-encoded programs on a fresh InterpDb and checks the variables, program status,
// state bits and error events they leave behind. Programs are written as 16-bit words, but jump
// targets and event positions count bytes, while a program's resume position counts words. An
// event's value holds the position just after the opcode word times 65536, plus the program
// number, which is 0 for one-shot code. The block call tests at the end send their calls to
// Recorder, which notes them in the global g_seen.
constexpr uint16_t RET = 68;

// The offset counts from the end of the jump, so 0 leads to the SET at byte 4. Counted from the
// jump itself, it would loop on the spot.
TEST(InterpFlow, JumpWithOffsetZeroContinues) {
  InterpDb t;
  t.AddProgram(1, {67, 0, 261, 1, RET});
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.B(1), 1);
}

// Opcodes 65 and 66 take offsets from the end of the instruction: the first ends at byte 6, and 6
// + 4 gives 10. Opcodes 529 and 544 take byte positions from the start of the code, here 30 and
// 42. Each SET that must be skipped has its own variable, so a wrong landing shows which jump
// failed.
TEST(InterpFlow, ConditionalJumps) {
  InterpDb t;
  t.B(1) = 1;
  // 0: JMPT 1 +4 (skips SET 2)   6: SET 2   10: JMPF 1 +4 (no jump)   16: SET 3
  // 20: JMPTA 1 -> 30   26: SET 4   30: JMPEQA 40, 5, 6   38: SET 5   42..: SET 6
  t.SetDint(5, 7);
  t.SetDint(6, 7);
  t.AddProgram(1, {65, 1, 4, 261, 2, 66, 1, 4, 261, 3, 529, 1, 30, 261, 4,
                   544, 42, 5, 6, 261, 5, 261, 6, RET});
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.B(2), 0);
  EXPECT_EQ(t.B(3), 1);
  EXPECT_EQ(t.B(4), 0);
  EXPECT_EQ(t.B(5), 0);
  EXPECT_EQ(t.B(6), 1);
}

TEST(InterpFlow, CaseSelectsByLow16BitsUnsigned) {
  // With two offsets, only 0 and 1 select a branch. -1 becomes 65535 and 2 equals the count, so
  // both reach the default; 65536 has low bits 0 and takes the first branch.
  struct Case {
    int32_t selector;
    uint16_t flag;  // the 8-bit variable that ends up set
  } cases[] = {{0, 1}, {1, 2}, {-1, 3}, {2, 3}, {65536, 1}};
  for (const auto& c : cases) {
    InterpDb t;
    t.SetDint(1, c.selector);
    // 0: CASE over 2 offsets   10: default SET 3   16: SET 1   22: SET 2
    t.AddProgram(1, {543, 1, 2, 16, 22, 261, 3, RET, 261, 1, RET, 261, 2, RET});
    EXPECT_EQ(t.Run(), 1);
    EXPECT_EQ(t.B(c.flag), 1) << "selector " << c.selector;
    // The sum shows that no second branch ran, since each one ends in its own RET.
    EXPECT_EQ(t.B(1) + t.B(2) + t.B(3), 1);
  }
}

TEST(InterpFlow, LoopGuardEndsAfterExactlyOneMillionArrivals) {
  InterpDb t;
  // The counter variable starts at a stale 123, so the test also shows that the loop start does
  // not count on from an old value.
  t.SetDint(1, 123);
  // LOOP; ADD_DINT 2 := 2 + 3; LOOP_BACK 1; RET   (DINT 3 holds 1)
  t.SetDint(3, 1);
  t.AddProgram(1, {564, 8, 2, 2, 3, 565, 1, RET});
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.Dint(2), 1000000);
  EXPECT_EQ(t.Dint(1), 0);
  EXPECT_TRUE(t.Events().empty());
}

// Opcode 565 jumps back only after a 564 has run. Without one it goes on to the next instruction
// and still leaves the counter at 0.
TEST(InterpFlow, LoopBackWithoutLoopStartFallsThrough) {
  InterpDb t;
  t.SetDint(1, 5);
  t.AddProgram(1, {565, 1, RET});
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.Dint(1), 0);
}

TEST(InterpFlow, RangeCheck) {
  InterpDb t;
  t.SetDint(4, 10);
  // The bounds are inclusive: 10 passes 0..10 and fails 11..20. The second check starts at byte
  // 12, so the event gives 12 + 2 = 14 as its position.
  t.AddProgram(1, {422, 4, 0, 10, 261, 1, 422, 4, 11, 20, 261, 2, RET});
  EXPECT_EQ(t.Run(), 0);
  EXPECT_EQ(t.B(1), 1);
  EXPECT_EQ(t.B(2), 0);
  ASSERT_EQ(t.Events().size(), 1u);
  EXPECT_EQ(t.Events()[0].code, 32);
  EXPECT_EQ(t.Events()[0].argument, 4);
  EXPECT_EQ(t.Events()[0].value, 14 * 65536 + 1);
  EXPECT_TRUE(t.ErrorStopped());
}

TEST(InterpCall, CallsAndReturns) {
  InterpDb t;
  t.SetDint(2, 1);
  t.AddProgram(1, {423, 2, 423, 2, RET});
  t.AddProgram(2, {8, 1, 1, 2, RET});
  EXPECT_EQ(t.Run(1), 1);
  EXPECT_EQ(t.Dint(1), 2);
  // Both returns have taken their frames off the call stack again.
  EXPECT_EQ(t.db->table[Z9DB_CALLSTACK].used, 0);
}

TEST(InterpCall, DepthLimitRaisesEvent38AtThe17thCall) {
  InterpDb t;
  t.SetDint(2, 1);
  // ADD_DINT 1 := 1 + 2; CALL 1 (itself); RET
  t.AddProgram(1, {8, 1, 1, 2, 423, 1, RET});
  EXPECT_EQ(t.Run(1), 0);
  EXPECT_EQ(t.Dint(1), 17) << "the first run and 16 calls";
  ASSERT_EQ(t.Events().size(), 1u);
  EXPECT_EQ(t.Events()[0].code, 38);
  EXPECT_EQ(t.Events()[0].argument, 1);
  EXPECT_EQ(t.Events()[0].value, 10 * 65536 + 1);
  // The error stop does not unwind: the 16 frames of the nested calls stay on the stack. Run sets
  // the count back to 0 before its next start.
  EXPECT_EQ(t.db->table[Z9DB_CALLSTACK].used, 16);
  EXPECT_TRUE(t.ErrorStopped());
}

TEST(InterpCall, DepthLimitAlsoBoundedByTheCallStackTable) {
  InterpDb t;
  t.st->callDepthLimit = 1000;  // larger than the table allows
  t.AddProgram(1, {423, 1, RET});
  EXPECT_EQ(t.Run(1), 0);
  // Of the 34 frames 33 are in use when the call is refused, so one entry of the table stays free.
  EXPECT_EQ(t.db->table[Z9DB_CALLSTACK].used + 1, t.db->table[Z9DB_CALLSTACK].capacity);
  EXPECT_EQ(t.Events()[0].code, 38);
}

TEST(InterpOpcode, InvalidOpcodesInAProgramStopWithEvent8) {
  for (uint16_t op : {uint16_t(0), uint16_t(15), uint16_t(556), uint16_t(568), uint16_t(65535)}) {
    InterpDb t;
    t.AddProgram(1, {261, 1, RET});
    // Invalid code never passes the verifier; run it raw to see the handler.
    Z9VMProgram& p = t.Programs()[1];
    // Overwrites the RET at byte 4, which gives event position 6.
    z9::StoreLE16(VmMem_As<uint8_t>(p.code) + 4, op);
    EXPECT_EQ(Z9VM_RunCode(t.db, t.st, p.code, p.codeSize, 1), 0);
    ASSERT_EQ(t.Events().size(), 1u) << op;
    // The event holds the argument as a signed word, so 65535 would read as -1 without the cast.
    EXPECT_EQ(uint16_t(t.Events()[0].argument), op);
    EXPECT_EQ(t.Events()[0].value, 6 * 65536 + 1);
    EXPECT_TRUE(t.ErrorStopped());
  }
}

// The neighbour 568 is refused in the test above. Here DINT 5 is stored at the offset held in DINT
// 1, byte 4 of instance memory.
TEST(InterpOpcode, Opcode567IsValid) {
  InterpDb t;
  t.SetDint(1, 4);  // offset
  t.SetDint(5, 0x01020304);
  t.AddProgram(1, {567, Z9TYPE_DINT, 5, 1, RET});
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(z9::LoadLE32(t.Imem() + 4), 0x01020304u);
}

// One-shot code is checked as a whole before it starts, so the valid SET in front of the bad word
// has no effect. Unlike a faulty program, it leaves the run state alone.
TEST(InterpOneShot, InvalidOpcodeRaisesEvent8AndTheApplicationRunsOn) {
  InterpDb t;
  EXPECT_EQ(t.RunOneShot({261, 1, 568}), 0);
  ASSERT_EQ(t.Events().size(), 1u);
  EXPECT_EQ(t.Events()[0].code, 8);
  EXPECT_EQ(t.Events()[0].argument, 568);
  EXPECT_EQ(t.Events()[0].value, 6 * 65536);
  EXPECT_FALSE(t.st->state & Z9ST_ERROR_STOP);
  EXPECT_TRUE(t.st->state & Z9ST_RUNNING);
  EXPECT_EQ(t.B(1), 0) << "refused code runs not at all";
}

TEST(InterpOneShot, RunsUpToItsEndMark) {
  InterpDb t;
  // The closing jump with offset 0 lands on byte 12, where RunOneShot has put the end mark, just
  // past the length it passes.
  EXPECT_EQ(t.RunOneShot({273, 7, 261, 1, 67, 0}), 1);
  EXPECT_EQ(t.Lock(7), Z9LOCK_32BIT);
  EXPECT_EQ(t.B(1), 1);
  EXPECT_TRUE(t.Events().empty());
}

TEST(InterpOneShot, ACheckedIndexOutsideItsTableIsRefused) {
  InterpDb t;
  // Indexes run from 0 to 63, so kCap is the first one outside.
  EXPECT_EQ(t.RunOneShot({261, InterpDb::kCap}), 0);
  ASSERT_EQ(t.Events().size(), 1u);
  EXPECT_EQ(t.Events()[0].code, 8);
  EXPECT_FALSE(t.st->state & Z9ST_ERROR_STOP);
}

TEST(InterpProgramControl, StartFreezeKillRestart) {
  InterpDb t;
  // Opcode 187 starts, 188 freezes, 190 restarts and 189 kills a program; 193 reads the frozen bit
  // into a DINT. Programs 2 and 6, whose kind is not 0, only get a pending bit, while those of
  // kind 0 change at once.
  t.AddProgram(1, {187, 2, 187, 3, 188, 4, 190, 5, 189, 6, 189, 7, 193, 1, 4, 193, 2, 2, RET});
  t.AddProgram(2, {RET}, 1);
  t.AddProgram(3, {RET}, 0);
  t.AddProgram(4, {RET}, 0);
  t.AddProgram(5, {RET}, 0);
  t.AddProgram(6, {RET}, 2);
  t.AddProgram(7, {RET}, 0);
  auto* p = t.Programs();
  // AddProgram leaves a program active, so the other starting states are set afterwards.
  p[2].status = 0;
  p[3].status = 0;
  p[5].status = Z9PROG_ACTIVE | Z9PROG_FROZEN;
  p[6].status = Z9PROG_ACTIVE | Z9PROG_FROZEN;
  t.Run(1);
  EXPECT_EQ(p[2].status, Z9PROG_START_PENDING);
  EXPECT_EQ(p[3].status, Z9PROG_ACTIVE);
  EXPECT_EQ(p[4].status, Z9PROG_ACTIVE | Z9PROG_FROZEN);
  EXPECT_EQ(p[5].status, Z9PROG_ACTIVE);
  // The kill also clears the frozen bit.
  EXPECT_EQ(p[6].status, Z9PROG_ACTIVE | Z9PROG_KILL_PENDING);
  EXPECT_EQ(p[7].status, 0);
  EXPECT_EQ(t.Dint(1), 2) << "frozen bit of program 4";
  EXPECT_EQ(t.Dint(2), 0) << "program 2 is start pending, not frozen";
}

TEST(InterpProgramControl, DividerSkipsOtherPhases) {
  InterpDb t;
  t.SetDint(2, 1);
  t.AddProgram(1, {421, 3, 1, 8, 1, 1, 2, RET});
  // A run outside its phase still answers 1 and merely skips the rest of the code. Two of the six
  // runs get through to the addition.
  for (int i = 0; i < 6; ++i) EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.Dint(1), 2) << "phase 1 of 3 in six cycles";
}

TEST(InterpProgramControl, ChartEndPassesAKillOn) {
  InterpDb t;
  // The operands are a count of 2 and the programs 2 and 3. No RET follows, as opcode 420 ends the
  // program itself. Program 3 is inactive, so the kill passes it by.
  t.AddProgram(1, {420, 2, 2, 3});
  t.AddProgram(2, {RET});
  t.AddProgram(3, {RET});
  t.Programs()[3].status = 0;
  t.Programs()[1].status = Z9PROG_ACTIVE | Z9PROG_KILL_PENDING;
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.Programs()[1].status, 0);
  EXPECT_EQ(t.Programs()[2].status, Z9PROG_ACTIVE | Z9PROG_KILL_PENDING);
  EXPECT_EQ(t.Programs()[3].status, 0);
}

// The requests build on each other in one database: 257 clears the running bit, 525 holds with one
// cycle allowed, and 258 runs on and lifts the hold. One-shot code works even while the
// application is not running.
TEST(InterpRunControl, StateRequestsAndCycleTime) {
  InterpDb t;
  EXPECT_EQ(t.RunOneShot({257}), 1);
  EXPECT_FALSE(t.st->state & Z9ST_RUNNING);
  t.RunOneShot({525});
  EXPECT_EQ(t.st->state & (Z9ST_HELD | Z9ST_ONE_CYCLE), Z9ST_HELD | Z9ST_ONE_CYCLE);
  // The cycle time comes high word first: 1 * 65536 + 0x86A0 = 100000.
  t.RunOneShot({258, 260, 1, 0x86A0});
  EXPECT_EQ(t.st->state & (Z9ST_RUNNING | Z9ST_HELD), Z9ST_RUNNING);
  EXPECT_EQ(t.st->cycleTime, 100000u);
  t.RunOneShot({259});
  EXPECT_TRUE(t.st->state & Z9ST_ONE_CYCLE);
}

TEST(InterpRunControl, MarkerHoldsWhileSteppingAndResumesAfterIt) {
  InterpDb t;
  t.AddProgram(1, {261, 1, 508, 7, 261, 2, RET});
  t.st->state |= Z9ST_HELD;
  EXPECT_EQ(t.Run(), 0);
  EXPECT_EQ(t.B(1), 1);
  EXPECT_EQ(t.B(2), 0);
  EXPECT_EQ(t.st->heldProgram, 1);
  // The held offset is the marker's own byte position, while the resume position is word 4, the
  // first one after the marker and its operand. That is why the next run does not stop at the same
  // marker again.
  EXPECT_EQ(t.st->heldOffset, 4);
  EXPECT_EQ(t.Programs()[1].resume, 4u);
  EXPECT_EQ(t.st->state & (Z9ST_RUNNING | Z9ST_HELD | Z9ST_ONE_CYCLE), Z9ST_HELD | Z9ST_ONE_CYCLE);
  t.st->state = uint16_t((t.st->state & ~Z9ST_HELD) | Z9ST_RUNNING);
  t.B(1) = 0;
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.B(1), 0) << "continued after the marker";
  EXPECT_EQ(t.B(2), 1);
  EXPECT_EQ(t.st->heldProgram, 0);
}

// The resume position is word 2, the resume point itself. While b3 is 0, the wait ends the run
// with answer 1 and keeps that position, so every new run repeats the addition. Once b3 is set,
// the program reaches RET, which puts the position back to 0.
TEST(InterpRunControl, ResumePointAndWait) {
  InterpDb t;
  // SET 1; RESUME_POINT; ADD 1 := 1 + 2; WAIT b3; SET 4; RET
  t.SetDint(2, 1);
  t.AddProgram(1, {261, 1, 506, 8, 1, 1, 2, 507, 3, 261, 4, RET});
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.Dint(1), 1);
  EXPECT_EQ(t.Programs()[1].resume, 2u);
  t.B(1) = 0;
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.B(1), 0) << "resumed at the resume point";
  EXPECT_EQ(t.Dint(1), 2);
  t.B(3) = 1;
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(t.B(4), 1);
  EXPECT_EQ(t.Programs()[1].resume, 0u);
}

TEST(InterpRunControl, AResumePositionOutsideTheCodeStops) {
  InterpDb t;
  t.AddProgram(1, {261, 1, RET});
  // The code has words 0 to 2, so 3 lies just past its end.
  t.Programs()[1].resume = 3;
  EXPECT_EQ(t.Run(), 0);
  EXPECT_EQ(t.B(1), 0);
  EXPECT_TRUE(t.ErrorStopped());
}

TEST(InterpImem, MovesCopiesAndAddresses) {
  InterpDb t;
  t.SetDint(1, 0);    // offset 0
  t.SetDint(2, 8);    // offset 8
  t.SetDint(3, 4);    // count
  // A 2-byte INT at 62 ends exactly at 64, the last place where it fits.
  t.SetDint(4, 62);   // offset near the end
  t.SetDint(10, -5);
  t.Set<uint16_t>(Z9DB_VAR16, 1, 0xABCD);
  // The capacity byte has to be there before the store, which cuts "hello" to "hell" by it.
  t.Imem()[20] = 4;   // STRING capacity 4 at offset 20
  t.SetDint(5, 20);
  t.SetStr(1, "hello");
  t.AddProgram(1, {532, Z9TYPE_DINT, 10, 1,   // imem[0] := -5
                   532, Z9TYPE_INT, 1, 4,     // imem[62] := 0xABCD
                   555, 2, 1, 3,              // copy 4 bytes 0 -> 8
                   531, Z9TYPE_DINT, 11, 2,   // DINT 11 := imem[8]
                   532, Z9TYPE_STRING, 1, 5,  // STRING truncated to capacity 4 there
                   531, Z9TYPE_STRING, 2, 5,
                   532, 9, 10, 1,             // class code 9: nothing
                   553, 12, 2,                // address of imem + 8
                   552, 13, Z9TYPE_DINT, 10, 3,  // address of DINT 14
                   RET});
  EXPECT_EQ(t.Run(), 1);
  EXPECT_EQ(int32_t(z9::LoadLE32(t.Imem())), -5);
  EXPECT_EQ(z9::LoadLE16(t.Imem() + 62), 0xABCD);
  EXPECT_EQ(t.Dint(11), -5);
  EXPECT_EQ(t.Str(2), "hell");
  EXPECT_EQ(uint32_t(t.Dint(12)), t.db->table[Z9DB_INSTMEM].data + 8);
  // The index operand 10 plus the 4 in DINT 3 gives variable 14.
  EXPECT_EQ(uint32_t(t.Dint(13)), t.db->table[Z9DB_VAR32].data + 4 * 14);
}

// Each case goes just past a limit. A DINT at 61 would end at 65, a copy of 60 bytes from 60 would
// end at 120, and in the last case 60 + 4 gives 64, one more than the highest variable index.
TEST(InterpImem, OffsetsOutsideInstanceMemoryStopWithEvent32) {
  struct Case {
    std::vector<uint16_t> code;
    int32_t off;
  } cases[] = {
      {{532, Z9TYPE_DINT, 10, 1, RET}, 61},      // 4 bytes from 61 leave 64
      {{531, Z9TYPE_LINT, 10, 1, RET}, -1},
      {{555, 1, 1, 1, RET}, 60},                  // copy 60 bytes from 60
      {{535, 1, 0, RET}, 63},                     // instance index needs 2 bytes
      {{538, 1, RET}, 64},
      {{552, 10, Z9TYPE_DINT, 60, 1, RET}, 4},    // variable index 64
  };
  for (const auto& c : cases) {
    InterpDb t;
    t.SetDint(1, c.off);
    t.AddProgram(1, c.code);
    EXPECT_EQ(t.Run(), 0) << c.code[0];
    ASSERT_EQ(t.Events().size(), 1u) << c.code[0];
    EXPECT_EQ(t.Events()[0].code, 32);
    EXPECT_EQ(t.Events()[0].argument, 1);
    EXPECT_TRUE(t.ErrorStopped());
  }
}

TEST(InterpCall, BlockWithoutHandlerStops) {
  InterpDb t;
  t.AddProgram(1, {287, 1, 0, RET});
  EXPECT_EQ(t.Run(), 0);
  EXPECT_TRUE(t.ErrorStopped());
  EXPECT_TRUE(t.Events().empty()) << "reported as a text, no event";
}

TEST(InterpCall, StandardFunctionFailureStops) {
  InterpDb t;
  t.AddProgram(1, {285, 222, 1, 5, RET});
  EXPECT_EQ(t.Run(), 0);
  ASSERT_EQ(t.Events().size(), 1u);
  EXPECT_EQ(t.Events()[0].code, 17);
  EXPECT_EQ(t.Events()[0].argument, 222);
  EXPECT_TRUE(t.ErrorStopped());
}

}  // namespace

namespace {

using z9test::InterpDb;

struct Seen {
  int runs = 0;
  uint16_t command = 0xFFFF;
  VmAddr classData = 0, instanceData = 0;
  std::vector<uint16_t> operands;
  int32_t checkAnswer = 1;
};
Seen g_seen;

// Type checks are answered but not recorded, so runs counts real calls only. Four operand words
// are copied whatever the call has; only as many as it passes mean anything.
int32_t Recorder(uint16_t command, Z9Database*, VmAddr classData, VmAddr instanceData,
                 const uint8_t* operands) {
  if (command == Z9FB_CMD_CHECK_TYPES) return g_seen.checkAnswer;
  ++g_seen.runs;
  g_seen.command = command;
  g_seen.classData = classData;
  g_seen.instanceData = instanceData;
  g_seen.operands.clear();
  for (int i = 0; i < 4 && operands; ++i) g_seen.operands.push_back(z9::LoadLE16(operands + 2 * i));
  return 0;
}

// Instance 2 (and custom function 1) handled by Recorder.
void Register(InterpDb& t) {
  // Instance items are 20 bytes, so number 2 starts at byte 40, with its handler at 4, class data
  // at 8 and instance data at 12. The two data addresses are mere marks, which Recorder stores and
  // never reads through.
  uint8_t* inst = t.Table(Z9DB_INSTANCES) + 20 * 2;
  z9::StoreLE32(inst + 4, Z9FB_HandlerWord(&Recorder));
  z9::StoreLE32(inst + 8, 0x1000);
  z9::StoreLE32(inst + 12, 0x2000);
  z9::StoreLE32(t.Table(Z9DB_FUNCTIONS) + 24 * 1 + 16, Z9FB_HandlerWord(&Recorder));
  // g_seen outlives a test, so it is cleared here. A test that wants another checkAnswer must set
  // it after this call.
  g_seen = Seen{};
}

TEST(InterpCallBlocks, BlockAndFunctionCallsHandTheirOperands) {
  InterpDb t;
  Register(t);
  t.SetDint(1, 10);
  z9::StoreLE16(t.Imem() + 10, 2);  // instance index 2 at instance-memory offset 10
  t.AddProgram(1, {287, 2, 3, 7, 8, 9,          // CALL_FB instance 2, operands 7 8 9
                   286, 1, 2, 5, 6, Z9TYPE_DINT, // CALL_CF function 1, operands 5 6, type
                   535, 1, 1, 4,                 // CALL_FB_IM via offset 10
                   536, 1, 537, 1,               // type checks pass
                   261, 3, RET});
  EXPECT_EQ(t.Run(), 1);
  // The three calls are 287, 286 and 535. What g_seen holds comes from the last one, hence operand
  // 4.
  EXPECT_EQ(g_seen.runs, 3);
  EXPECT_EQ(g_seen.command, Z9FB_CMD_RUN);
  EXPECT_EQ(g_seen.operands[0], 4);
  EXPECT_EQ(g_seen.classData, 0x1000u);
  EXPECT_EQ(g_seen.instanceData, 0x2000u);
  EXPECT_EQ(t.B(3), 1);
}

TEST(InterpCallBlocks, FailedTypeCheckAndMissingInstanceStop) {
  struct Case {
    std::vector<uint16_t> code;
    int16_t event;  // 0: reported as text only
  } cases[] = {
      {{536, 1, RET}, 8},
      {{537, 1, RET}, 8},
      {{535, 1, 0, RET}, 0},  // instance index 3 has no handler
  };
  for (const auto& c : cases) {
    InterpDb t;
    Register(t);
    g_seen.checkAnswer = 0;
    t.SetDint(1, 12);
    // Instance 3 has no handler, as Register fills in only number 2.
    z9::StoreLE16(t.Imem() + 12, c.code[0] == 535 ? 3 : 2);
    t.AddProgram(1, c.code);
    EXPECT_EQ(t.Run(), 0);
    EXPECT_TRUE(t.ErrorStopped());
    if (c.event) {
      ASSERT_EQ(t.Events().size(), 1u);
      EXPECT_EQ(t.Events()[0].code, c.event);
      EXPECT_EQ(t.Events()[0].argument, 0);
    } else {
      EXPECT_TRUE(t.Events().empty());
    }
  }
}

}  // namespace
