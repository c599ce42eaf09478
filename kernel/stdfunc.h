// Standard function call: the numbered functions an application calls with
// one instruction (opcode 285: function number, operand count n, n operands).
// Operand 0 is the output, the inputs follow; each operand is a variable
// index of the class the function expects at that position, or an immediate.
#pragma once

#include <array>
#include <cstdint>
#include <span>

struct Z9Database;

// A standard function: database and the host address of operand 0 (the
// output; the inputs follow as little-endian u16 words). Nonzero = success.
using Z9VMSf_Handler = int (*)(Z9Database* db, const uint8_t* operands);

#define Z9VMSF_HANDLER(name) int name(Z9Database* db, const uint8_t* operands)

constexpr uint16_t Z9VMSF_COUNT = 222;
constexpr uint16_t Z9VMSF_HALT_IF = 135;

// One entry of the table: the handler (null = empty) and the number of
// operands its operand list has.
struct Z9VMSf_Entry {
  Z9VMSf_Handler handler = nullptr;
  uint8_t operands = 0;
  const char* name = nullptr;
};

// A family's functions as rows for the table.
struct Z9VMSf_Row {
  uint16_t number;
  const char* name;
  uint8_t operands;
  Z9VMSf_Handler handler;
};

// The table by function number, empty until the libraries that own the
// functions hand in their rows (Z9VMSf_SetRows) at start.
extern const std::array<Z9VMSf_Entry, Z9VMSF_COUNT>& Z9VMSf_Table;
// Puts rows into the table by their numbers (later rows replace earlier ones).
void Z9VMSf_SetRows(std::span<const Z9VMSf_Row> rows);

// Calls the function of the instruction whose word 1 (the function number) is
// at `w1` (word 2 is the operand count, the operands follow). Nonzero on
// success; on failure error event 17 with the number has been raised, except
// for the conditional halt (135), which fails silently.
int Z9VMSf_Call(Z9Database* db, const uint8_t* w1);
