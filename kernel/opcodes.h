// The VM instruction set: one row per opcode.
//
// An instruction is a sequence of little-endian 16-bit words: the opcode
// (1 to 567), then its operand words. Each row says what every operand word
// is (a variable index of a storage class, an immediate, a count, a jump
// offset, a table index), which operand a lock-testing form tests, and which
// opcode is the other form of the same instruction. The interpreter, the
// verifier, the assembler and the disassembler all read this table, so it is
// header-only and constexpr: nothing here needs code at run time.
//
// Operand layout of a row: `fixed` operand kinds (each one word, except Imm32
// and Imm64, which take two and four words, most significant word first),
// then, when `countAt` names one of the fixed operands as a count n, n words
// of `listKind`, then `tailKind` (one word) when it is not None. The
// instruction's length in words is therefore 1 + fixed words + n + tail.
//
// Relative jump offsets are signed byte counts added to the address of the
// word that follows the offset word; absolute ones are unsigned byte offsets
// from the first word of the running code.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

constexpr uint16_t kZ9Op_Max = 567;            // highest opcode
constexpr uint16_t kZ9Op_TableSize = kZ9Op_Max + 1;
constexpr int kZ9Op_MaxFixed = 10;

// Storage classes of variables: the database table of the class and the bit
// of the lock byte (table 5) that protects it.
enum class Z9Class : uint8_t { None, B8, B16, B32, B64, Time, Str };

constexpr uint8_t Z9Class_LockBit(Z9Class c) {
  switch (c) {
    case Z9Class::B8: return 0x01;
    case Z9Class::B16: return 0x02;
    case Z9Class::B32: return 0x04;
    case Z9Class::B64: return 0x08;
    case Z9Class::Time: return 0x10;
    case Z9Class::Str: return 0x20;
    default: return 0;
  }
}

// Database table holding the class's variables (STRING: the pointer table).
constexpr uint8_t Z9Class_Table(Z9Class c) {
  switch (c) {
    case Z9Class::B8: return 6;
    case Z9Class::B16: return 7;
    case Z9Class::B32: return 8;
    case Z9Class::B64: return 9;
    case Z9Class::Time: return 10;
    case Z9Class::Str: return 17;
    default: return 0;
  }
}

// Storage class of a type code (1 BOOL, 2 DINT, 3 REAL, 4 TIME, 5 STRING,
// 10 SINT, 11 INT, 12 LINT, 13 LREAL, 14 USINT, 15 UINT, 16 UDINT, 17 ULINT).
// The class codes of the instance-memory moves are type codes of this list.
constexpr Z9Class Z9Class_OfType(uint16_t type) {
  switch (type) {
    case 1: case 10: case 14: return Z9Class::B8;
    case 11: case 15: return Z9Class::B16;
    case 2: case 3: case 16: return Z9Class::B32;
    case 12: case 13: case 17: return Z9Class::B64;
    case 4: return Z9Class::Time;
    case 5: return Z9Class::Str;
    default: return Z9Class::None;
  }
}

// What one operand is.
enum class Z9Opnd : uint8_t {
  None,
  V8, V16, V32, V64, VTime, VStr,  // variable index of that storage class
  VTyped,     // variable index whose class the type code in operand `typeOf` gives
  VAny,       // operand of a called function or block (its handler reads it)
  Imm,        // one immediate word (value, mask, marker, kind, unchecked index)
  Imm32,      // two words, high word first
  Imm64,      // four words, most significant first
  Count,      // count n of the list that follows the fixed operands
  Char,       // one character in the low byte (STRING literals)
  TypeCode,   // a type code
  Program,    // program number (table 4)
  Step,       // SFC step (table 20)
  Transition, // SFC transition (table 21)
  Instance,   // block instance (table 13)
  Function,   // custom function (table 16)
  StdFn,      // standard function number
  Rel,        // relative jump offset
  Abs,        // absolute jump offset
};

constexpr int Z9Opnd_Words(Z9Opnd k) {
  return k == Z9Opnd::None ? 0 : k == Z9Opnd::Imm32 ? 2 : k == Z9Opnd::Imm64 ? 4 : 1;
}

constexpr Z9Class Z9Opnd_Class(Z9Opnd k) {
  switch (k) {
    case Z9Opnd::V8: return Z9Class::B8;
    case Z9Opnd::V16: return Z9Class::B16;
    case Z9Opnd::V32: return Z9Class::B32;
    case Z9Opnd::V64: return Z9Class::B64;
    case Z9Opnd::VTime: return Z9Class::Time;
    case Z9Opnd::VStr: return Z9Class::Str;
    default: return Z9Class::None;
  }
}

// Row flags.
enum : uint8_t {
  kZ9OpF_LockTest = 0x01,    // the lock-testing form: skips itself when locked
  kZ9OpF_LockIndexed = 0x02, // the tested index is operand lockOpnd + DINT operand 2
  kZ9OpF_Ends = 0x04,        // never continues with the next instruction
  kZ9OpF_Jumps = 0x08,       // may continue elsewhere than the next instruction
};

struct Z9OpInfo {
  const char* mnemonic = nullptr;  // null: the opcode names no instruction
  uint16_t twin = 0;               // the other form (plain <-> lock-testing), 0 none
  uint8_t flags = 0;
  uint8_t lockOpnd = 0;            // 1-based operand whose index a lock test reads
  Z9Class lockClass = Z9Class::None;
  uint8_t nfixed = 0;              // fixed operands (not words)
  std::array<Z9Opnd, kZ9Op_MaxFixed> fixed{};
  std::array<uint8_t, kZ9Op_MaxFixed> typeOf{};  // for VTyped: 1-based operand of its type code
  uint8_t countAt = 0;             // 1-based fixed operand holding the list count, 0 none
  Z9Opnd listKind = Z9Opnd::None;
  Z9Opnd tailKind = Z9Opnd::None;

  constexpr bool valid() const { return mnemonic != nullptr; }
  // Words of the fixed operands.
  constexpr int fixedWords() const {
    int n = 0;
    for (int i = 0; i < nfixed; ++i) n += Z9Opnd_Words(fixed[i]);
    return n;
  }
  // Word position (1-based, after the opcode) of fixed operand k (1-based).
  constexpr int wordOf(int k) const {
    int w = 1;
    for (int i = 0; i + 1 < k; ++i) w += Z9Opnd_Words(fixed[i]);
    return w;
  }
  // Length in words of an instruction whose list holds n entries.
  constexpr int length(int n) const {
    return 1 + fixedWords() + (countAt ? n : 0) + Z9Opnd_Words(tailKind);
  }
  constexpr bool variable() const { return countAt != 0; }
};

namespace z9op_detail {

using K = Z9Opnd;

struct Row {
  uint16_t op;
  const char* mnemonic;
  std::initializer_list<K> fixed;
  uint16_t twin = 0;          // lock-testing form of this plain row, 0 none
  uint8_t lockOpnd = 1;       // operand the lock-testing form tests
  uint8_t flags = 0;
  uint8_t countAt = 0;
  K listKind = K::None;
  K tailKind = K::None;
  std::initializer_list<uint8_t> typeOf = {};
};

// Lock-testing forms are named after the plain form with this suffix.
constexpr std::string_view kLockSuffix = "_LK";

// clang-format off
inline constexpr Row kRows[] = {
  // --- Arithmetic: d, a (negate) or d, a, b ---
  {1, "NEG_DINT", {K::V32, K::V32}, 110},
  {2, "NEG_REAL", {K::V32, K::V32}, 111},
  {4, "MUL_DINT", {K::V32, K::V32, K::V32}, 113},
  {5, "MUL_REAL", {K::V32, K::V32, K::V32}, 114},
  {6, "DIV_DINT", {K::V32, K::V32, K::V32}, 115},
  {7, "DIV_REAL", {K::V32, K::V32, K::V32}, 116},
  {8, "ADD_DINT", {K::V32, K::V32, K::V32}, 117},
  {9, "ADD_REAL", {K::V32, K::V32, K::V32}, 118},
  {10, "ADD_TIME", {K::VTime, K::VTime, K::VTime}, 283},
  {11, "CONCAT", {K::VStr, K::VStr, K::VStr}, 119},
  {12, "SUB_DINT", {K::V32, K::V32, K::V32}, 120},
  {13, "SUB_REAL", {K::V32, K::V32, K::V32}, 121},
  {14, "SUB_TIME", {K::VTime, K::VTime, K::VTime}, 284},
  {289, "NEG_LINT", {K::V64, K::V64}, 288},
  {291, "MUL_LINT", {K::V64, K::V64, K::V64}, 290},
  {293, "DIV_LINT", {K::V64, K::V64, K::V64}, 292},
  {295, "ADD_LINT", {K::V64, K::V64, K::V64}, 294},
  {297, "SUB_LINT", {K::V64, K::V64, K::V64}, 296},
  {321, "NEG_LREAL", {K::V64, K::V64}, 320},
  {323, "MUL_LREAL", {K::V64, K::V64, K::V64}, 322},
  {325, "DIV_LREAL", {K::V64, K::V64, K::V64}, 324},
  {327, "ADD_LREAL", {K::V64, K::V64, K::V64}, 326},
  {329, "SUB_LREAL", {K::V64, K::V64, K::V64}, 328},
  {349, "NEG_INT", {K::V16, K::V16}, 348},
  {351, "MUL_INT", {K::V16, K::V16, K::V16}, 350},
  {353, "DIV_INT", {K::V16, K::V16, K::V16}, 352},
  {355, "ADD_INT", {K::V16, K::V16, K::V16}, 354},
  {357, "SUB_INT", {K::V16, K::V16, K::V16}, 356},
  {377, "NEG_SINT", {K::V8, K::V8}, 376},
  {379, "MUL_SINT", {K::V8, K::V8, K::V8}, 378},
  {381, "DIV_SINT", {K::V8, K::V8, K::V8}, 380},
  {383, "ADD_SINT", {K::V8, K::V8, K::V8}, 382},
  {385, "SUB_SINT", {K::V8, K::V8, K::V8}, 384},
  {484, "MUL_USINT", {K::V8, K::V8, K::V8}, 488},
  {485, "DIV_USINT", {K::V8, K::V8, K::V8}, 489},
  {492, "MUL_UINT", {K::V16, K::V16, K::V16}, 496},
  {493, "DIV_UINT", {K::V16, K::V16, K::V16}, 497},
  {500, "MUL_UDINT", {K::V32, K::V32, K::V32}, 504},
  {501, "DIV_UDINT", {K::V32, K::V32, K::V32}, 505},

  // --- Comparisons: d BOOL, a, b ---
  {19, "GT_DINT", {K::V8, K::V32, K::V32}, 126},
  {20, "GT_REAL", {K::V8, K::V32, K::V32}, 127},
  {21, "GT_TIME", {K::V8, K::VTime, K::VTime}, 129},
  {22, "GT_STRING", {K::V8, K::VStr, K::VStr}, 128},
  {27, "GE_DINT", {K::V8, K::V32, K::V32}, 134},
  {28, "GE_REAL", {K::V8, K::V32, K::V32}, 135},
  {29, "GE_TIME", {K::V8, K::VTime, K::VTime}, 137},
  {30, "GE_STRING", {K::V8, K::VStr, K::VStr}, 136},
  {31, "EQ_DINT", {K::V8, K::V32, K::V32}, 138},
  {32, "EQ_REAL", {K::V8, K::V32, K::V32}, 139},
  {33, "EQ_TIME", {K::V8, K::VTime, K::VTime}, 142},
  {34, "EQ_STRING", {K::V8, K::VStr, K::VStr}, 140},
  {35, "EQ_BOOL", {K::V8, K::V8, K::V8}, 141},
  {36, "NE_DINT", {K::V8, K::V32, K::V32}, 143},
  {37, "NE_REAL", {K::V8, K::V32, K::V32}, 144},
  {38, "NE_TIME", {K::V8, K::VTime, K::VTime}, 147},
  {39, "NE_STRING", {K::V8, K::VStr, K::VStr}, 145},
  {40, "NE_BOOL", {K::V8, K::V8, K::V8}, 146},
  {301, "GT_LINT", {K::V8, K::V64, K::V64}, 300},
  {305, "GE_LINT", {K::V8, K::V64, K::V64}, 304},
  {307, "EQ_LINT", {K::V8, K::V64, K::V64}, 306},
  {309, "NE_LINT", {K::V8, K::V64, K::V64}, 308},
  {333, "GT_LREAL", {K::V8, K::V64, K::V64}, 332},
  {337, "GE_LREAL", {K::V8, K::V64, K::V64}, 336},
  {339, "EQ_LREAL", {K::V8, K::V64, K::V64}, 338},
  {341, "NE_LREAL", {K::V8, K::V64, K::V64}, 340},
  {361, "GT_INT", {K::V8, K::V16, K::V16}, 360},
  {365, "GE_INT", {K::V8, K::V16, K::V16}, 364},
  {367, "EQ_INT", {K::V8, K::V16, K::V16}, 366},
  {369, "NE_INT", {K::V8, K::V16, K::V16}, 368},
  {389, "GT_SINT", {K::V8, K::V8, K::V8}, 388},
  {393, "GE_SINT", {K::V8, K::V8, K::V8}, 392},
  {395, "EQ_SINT", {K::V8, K::V8, K::V8}, 394},
  {397, "NE_SINT", {K::V8, K::V8, K::V8}, 396},
  {482, "GT_USINT", {K::V8, K::V8, K::V8}, 486},
  {483, "GE_USINT", {K::V8, K::V8, K::V8}, 487},
  {490, "GT_UINT", {K::V8, K::V16, K::V16}, 494},
  {491, "GE_UINT", {K::V8, K::V16, K::V16}, 495},
  {498, "GT_UDINT", {K::V8, K::V32, K::V32}, 502},
  {499, "GE_UDINT", {K::V8, K::V32, K::V32}, 503},

  // --- Logic on 8-bit values ---
  {3, "NOT", {K::V8, K::V8}, 112},
  {41, "OR", {K::V8, K::V8, K::V8}, 148},
  {42, "AND", {K::V8, K::V8, K::V8}, 149},
  {43, "XOR", {K::V8, K::V8, K::V8}, 150},

  // --- Moves d, a; indexed read d, base, i; indexed write base, i, a ---
  {44, "MOV_BOOL", {K::V8, K::V8}, 151},
  {399, "MOV_SINT", {K::V8, K::V8}, 398},
  {371, "MOV_INT", {K::V16, K::V16}, 370},
  {45, "MOV_DINT", {K::V32, K::V32}, 152},
  {46, "MOV_REAL", {K::V32, K::V32}, 153},
  {311, "MOV_LINT", {K::V64, K::V64}, 310},
  {343, "MOV_LREAL", {K::V64, K::V64}, 342},
  {47, "MOV_TIME", {K::VTime, K::VTime}, 155},
  {48, "MOV_STRING", {K::VStr, K::VStr}, 154},
  {55, "LDX_BOOL", {K::V8, K::V8, K::V32}, 161},
  {401, "LDX_SINT", {K::V8, K::V8, K::V32}, 400},
  {373, "LDX_INT", {K::V16, K::V16, K::V32}, 372},
  {56, "LDX_DINT", {K::V32, K::V32, K::V32}, 162},
  {57, "LDX_REAL", {K::V32, K::V32, K::V32}, 163},
  {313, "LDX_LINT", {K::V64, K::V64, K::V32}, 312},
  {345, "LDX_LREAL", {K::V64, K::V64, K::V32}, 344},
  {58, "LDX_TIME", {K::VTime, K::VTime, K::V32}, 165},
  {59, "LDX_STRING", {K::VStr, K::VStr, K::V32}, 164},
  {60, "STX_BOOL", {K::V8, K::V32, K::V8}, 166, 1, kZ9OpF_LockIndexed},
  {403, "STX_SINT", {K::V8, K::V32, K::V8}, 402, 1, kZ9OpF_LockIndexed},
  {375, "STX_INT", {K::V16, K::V32, K::V16}, 374, 1, kZ9OpF_LockIndexed},
  {61, "STX_DINT", {K::V32, K::V32, K::V32}, 167, 1, kZ9OpF_LockIndexed},
  {62, "STX_REAL", {K::V32, K::V32, K::V32}, 168, 1, kZ9OpF_LockIndexed},
  {315, "STX_LINT", {K::V64, K::V32, K::V64}, 314, 1, kZ9OpF_LockIndexed},
  {347, "STX_LREAL", {K::V64, K::V32, K::V64}, 346, 1, kZ9OpF_LockIndexed},
  {63, "STX_TIME", {K::VTime, K::V32, K::VTime}, 256, 1, kZ9OpF_LockIndexed},
  {64, "STX_STRING", {K::VStr, K::V32, K::VStr}, 169, 1, kZ9OpF_LockIndexed},

  // --- Immediate loads (destination index 0: the selected instance memory) ---
  {404, "LDI_8", {K::V8, K::Imm}, 405},
  {267, "LDI_16", {K::V16, K::Imm}, 268},
  {271, "LDI_32", {K::V32, K::Imm32}, 272},
  {279, "LDI_TIME", {K::VTime, K::Imm32}, 280},
  {316, "LDI_64", {K::V64, K::Imm64}, 317},
  {408, "LDI_STRING", {K::VStr, K::Count}, 409, 1, 0, 2, K::Char},
  {261, "SET", {K::V8}, 263},
  {262, "RESET", {K::V8}, 264},

  // --- Locks (w1 index) ---
  {265, "LOCK_BOOL", {K::V8}},
  {266, "UNLOCK_BOOL", {K::V8}},
  {406, "LOCK_SINT", {K::V8}},
  {407, "UNLOCK_SINT", {K::V8}},
  {269, "LOCK_16", {K::V16}},
  {270, "UNLOCK_16", {K::V16}},
  {273, "LOCK_32", {K::V32}},
  {274, "UNLOCK_32", {K::V32}},
  {318, "LOCK_64", {K::V64}},
  {319, "UNLOCK_64", {K::V64}},
  {281, "LOCK_TIME", {K::VTime}},
  {282, "UNLOCK_TIME", {K::VTime}},
  {410, "LOCK_STRING", {K::VStr}},
  {411, "UNLOCK_STRING", {K::VStr}},
  {554, "UNLOCK_ALL", {}},

  // --- Bit test d, a, b; bit set or clear d, mask, c ---
  {509, "BTEST_8", {K::V8, K::V8, K::V8}, 517},
  {510, "BTEST_16", {K::V8, K::V16, K::V16}, 518},
  {511, "BTEST_32", {K::V8, K::V32, K::V32}, 519},
  {513, "BSET_8", {K::V8, K::V8, K::V8}, 521},
  {514, "BSET_16", {K::V16, K::V16, K::V8}, 522},
  {515, "BSET_32", {K::V32, K::V32, K::V8}, 523},

  // --- Edges q, x, m ---
  {197, "R_EDGE", {K::V8, K::V8, K::V8}, 204},
  {196, "F_EDGE", {K::V8, K::V8, K::V8}, 203},

  // --- CONVERT d, s, destination type, source type ---
  {205, "CONVERT", {K::VTyped, K::VTyped, K::TypeCode, K::TypeCode}, 207, 1, 0, 0,
   K::None, K::None, {3, 4}},

  // --- Control flow ---
  {65, "JMPT", {K::V8, K::Rel}, 0, 1, kZ9OpF_Jumps},
  {66, "JMPF", {K::V8, K::Rel}, 0, 1, kZ9OpF_Jumps},
  {67, "JMP", {K::Rel}, 0, 1, kZ9OpF_Jumps | kZ9OpF_Ends},
  {528, "JMPA", {K::Abs}, 0, 1, kZ9OpF_Jumps | kZ9OpF_Ends},
  {529, "JMPTA", {K::V8, K::Abs}, 0, 1, kZ9OpF_Jumps},
  {530, "JMPFA", {K::V8, K::Abs}, 0, 1, kZ9OpF_Jumps},
  {544, "JMPEQA", {K::Abs, K::V32, K::V32}, 0, 1, kZ9OpF_Jumps},
  {543, "CASE", {K::V32, K::Count}, 0, 1, kZ9OpF_Jumps, 2, K::Abs},
  {68, "RET", {}, 0, 1, kZ9OpF_Ends},
  {234, "END", {}, 0, 1, kZ9OpF_Ends},
  {422, "RANGE", {K::V32, K::Imm, K::Imm}},
  {564, "LOOP", {}},
  {565, "LOOP_BACK", {K::V32}, 0, 1, kZ9OpF_Jumps},
  {526, "NOP", {}},
  {534, "NOP2", {}},
  {542, "NOP_W", {K::Imm}},

  // --- Calls ---
  {423, "CALL", {K::Program}, 0, 1, kZ9OpF_Jumps},
  {285, "CALL_SF", {K::StdFn, K::Count}, 0, 1, 0, 2, K::VAny},
  {286, "CALL_CF", {K::Function, K::Count}, 0, 1, 0, 2, K::VAny, K::TypeCode},
  {287, "CALL_FB", {K::Instance, K::Count}, 0, 1, 0, 2, K::VAny},
  {535, "CALL_FB_IM", {K::V32, K::Count}, 0, 1, 0, 2, K::VAny},
  {536, "CHECK_CF", {K::Function}},
  {537, "CHECK_FB_IM", {K::V32}},

  // --- Program control ---
  {187, "PRG_START", {K::Program}},
  {188, "PRG_FREEZE", {K::Program}},
  {189, "PRG_KILL", {K::Program}},
  {190, "PRG_RESTART", {K::Program}},
  {193, "PRG_STATUS", {K::V32, K::Program}, 200},
  {545, "PRG_TESTJ", {K::Imm, K::Abs}, 0, 1, kZ9OpF_Jumps},
  {546, "PRG_SETSTATUS", {K::Imm}},
  {551, "PRG_KILLJ", {K::V32, K::Abs}, 0, 1, kZ9OpF_Jumps},
  {420, "SFC_END", {K::Count}, 0, 1, kZ9OpF_Ends, 1, K::Program},
  {421, "DIVIDER", {K::Imm, K::Imm}},

  // --- Run control and debugging ---
  {257, "PAUSE", {}},
  {258, "RUN", {}},
  {259, "ONE_CYCLE", {}},
  {260, "CYCLE_TIME", {K::Imm32}},
  {525, "SINGLE_STEP", {}},
  {527, "SET_BREAK", {K::Imm, K::Imm, K::Imm}},
  {506, "RESUME_POINT", {}},
  {507, "WAIT", {K::V8}},
  {508, "BREAK_MARK", {K::Imm}},
  // w1, then the recorder's set-up record: flags, period (high, low), start
  // and stop trigger, start and stop delay, variable count k, k variables.
  {480, "TRACE_SETUP", {K::Imm, K::Imm, K::Imm32, K::V8, K::V8, K::Imm, K::Imm, K::Count},
   0, 1, 0, 8, K::V8},
  {481, "TRACE_CTRL", {K::Imm, K::Imm}},

  // --- Instance memory (table 35) ---
  {533, "IM_SELECT", {K::Imm32}},
  {531, "IM_LOAD", {K::TypeCode, K::VTyped, K::V32}, 0, 1, 0, 0, K::None, K::None, {0, 1}},
  {566, "IM_LOAD2", {K::TypeCode, K::VTyped, K::V32}, 0, 1, 0, 0, K::None, K::None, {0, 1}},
  {532, "IM_STORE", {K::TypeCode, K::VTyped, K::V32}, 0, 1, 0, 0, K::None, K::None, {0, 1}},
  {567, "IM_STORE2", {K::TypeCode, K::VTyped, K::V32}, 0, 1, 0, 0, K::None, K::None, {0, 1}},
  // d, type code, index (checked when used: index + DINT w4), DINT w4
  {552, "VAR_ADDR", {K::V32, K::TypeCode, K::Imm, K::V32}},
  {553, "IM_ADDR", {K::V32, K::V32}},
  {555, "IM_COPY", {K::V32, K::V32, K::V32}},

  // --- SFC steps and transitions ---
  {412, "SFC_STEP", {K::Step, K::Rel, K::Rel, K::Rel}, 0, 1, kZ9OpF_Jumps},
  {413, "SFC_TRANS", {K::Rel, K::Transition, K::Count}, 0, 1, kZ9OpF_Jumps, 3, K::Step},
  {417, "SFC_TRANS1", {K::Rel, K::Transition, K::Step}, 0, 1, kZ9OpF_Jumps},
  {107, "SFC_COND", {K::Transition, K::V8}},
  {414, "SFC_DEACT", {K::Transition, K::Count}, 0, 1, 0, 2, K::Step},
  {415, "SFC_ACT", {K::Transition, K::Count}, 0, 1, 0, 2, K::Step},
  {418, "SFC_FIRE1", {K::Transition, K::Step, K::Step}},
  {549, "SFC_BREAK", {K::Transition}},
  {550, "SFC_TRJMP", {K::Transition, K::Abs}, 0, 1, kZ9OpF_Jumps},
  {416, "SFC_INIT", {K::Imm, K::Count}, 0, 1, 0, 2, K::Step},
  {419, "SFC_INIT1", {K::Imm, K::Step}},
  {547, "SFC_SETSTATE", {K::Step, K::Imm}},
  {548, "SFC_STEPTIME", {K::Step, K::V8}},
  {208, "STEP_ACTIVE", {K::V8, K::Step}},
  {209, "STEP_TIME", {K::VTime, K::Step}},
  {540, "SFC_MARK", {K::Imm, K::Imm}},        // step or 0 = all, value
  {541, "SFC_BREAK_SET", {K::Imm, K::Imm}},   // transition or 0 = all, value

  // --- Timers ---
  {275, "TMR_START", {K::VTime}, 277},
  {276, "TMR_STOP", {K::VTime}, 278},
  {538, "TMR_START_IM", {K::V32}},
  {539, "TMR_STOP_IM", {K::V32}},
};
// clang-format on

// Lock-testing mnemonics: storage for "<plain>_LK" of every row with a twin.
struct Names {
  char text[sizeof(kRows) / sizeof(kRows[0])][24]{};
};

constexpr Names MakeNames() {
  Names n{};
  int r = 0;
  for (const Row& row : kRows) {
    int i = 0;
    for (; row.mnemonic[i]; ++i) n.text[r][i] = row.mnemonic[i];
    for (char c : kLockSuffix) n.text[r][i++] = c;
    n.text[r][i] = 0;
    ++r;
  }
  return n;
}
inline constexpr Names kNames = MakeNames();

constexpr std::array<Z9OpInfo, kZ9Op_TableSize> MakeTable() {
  std::array<Z9OpInfo, kZ9Op_TableSize> t{};
  int r = 0;
  for (const Row& row : kRows) {
    Z9OpInfo info{};
    info.mnemonic = row.mnemonic;
    info.nfixed = static_cast<uint8_t>(row.fixed.size());
    int i = 0;
    for (K k : row.fixed) info.fixed[i++] = k;
    i = 0;
    for (uint8_t ref : row.typeOf) info.typeOf[i++] = ref;
    info.countAt = row.countAt;
    info.listKind = row.listKind;
    info.tailKind = row.tailKind;
    info.flags = row.flags;
    if (row.twin) {
      info.twin = row.twin;
      info.lockOpnd = row.lockOpnd;
      // The tested class is the destination's; CONVERT's follows its type code.
      K dst = row.fixed.begin()[row.lockOpnd - 1];
      info.lockClass = Z9Opnd_Class(dst);
      Z9OpInfo lk = info;
      lk.mnemonic = kNames.text[r];
      lk.twin = row.op;
      lk.flags = static_cast<uint8_t>(row.flags | kZ9OpF_LockTest);
      t[row.twin] = lk;
    }
    t[row.op] = info;
    ++r;
  }
  return t;
}

}  // namespace z9op_detail

// The table, indexed by opcode (0 and the unused numbers are invalid rows).
inline constexpr std::array<Z9OpInfo, kZ9Op_TableSize> kZ9Ops = z9op_detail::MakeTable();

constexpr const Z9OpInfo* Z9Op_Info(uint16_t op) {
  return op < kZ9Op_TableSize && kZ9Ops[op].valid() ? &kZ9Ops[op] : nullptr;
}

// Opcode of a mnemonic (exact, upper case), 0 when none.
constexpr uint16_t Z9Op_Find(std::string_view mnemonic) {
  for (uint16_t op = 1; op < kZ9Op_TableSize; ++op)
    if (kZ9Ops[op].valid() && std::string_view(kZ9Ops[op].mnemonic) == mnemonic) return op;
  return 0;
}

// Self-checks of the table.
namespace z9op_detail {
constexpr int CountValid() {
  int n = 0;
  for (const Z9OpInfo& i : kZ9Ops) n += i.valid() ? 1 : 0;
  return n;
}
constexpr bool TwinsPair() {
  for (uint16_t op = 1; op < kZ9Op_TableSize; ++op) {
    const Z9OpInfo& i = kZ9Ops[op];
    if (!i.valid() || !i.twin) continue;
    const Z9OpInfo& t = kZ9Ops[i.twin];
    if (!t.valid() || t.twin != op) return false;
    if (((i.flags ^ t.flags) & kZ9OpF_LockTest) == 0) return false;
  }
  return true;
}
constexpr bool NamesUnique() {
  for (uint16_t a = 1; a < kZ9Op_TableSize; ++a)
    for (uint16_t b = a + 1; b < kZ9Op_TableSize; ++b)
      if (kZ9Ops[a].valid() && kZ9Ops[b].valid() &&
          std::string_view(kZ9Ops[a].mnemonic) == kZ9Ops[b].mnemonic)
        return false;
  return true;
}
}  // namespace z9op_detail

static_assert(z9op_detail::CountValid() == 345, "567 opcodes less the 222 unused numbers");
static_assert(z9op_detail::TwinsPair(), "every plain form pairs with one lock-testing form");

