/*
 * Turns a numeric result code into a fixed English phrase. The phrases sit in a constant table,
 * which the lookup walks from the top until a code matches. Nothing here changes at run time, so
 * calls need no lock or order, and the returned texts, being string literals, stay valid while the
 * program runs.
 */
#include "kernel/resultcodes.h"

namespace {

struct Row {
  uint16_t code;
  const char* text;
};

// Rows are found by comparing codes, not by position, so gaps in the numbers do no harm and a new
// row may stand anywhere. If a code stood twice, the first row would win.
const Row kRows[] = {
    {1, "refused (an application runs already, none is stored, or the request does not fit)"},
    {23, "a resource (file, socket, memory block) is held"},
    {25, "the timer table is smaller than the new code's timer count"},
    {26, "application identity word 1 of the new code is 0 or differs"},
    {27, "application identity word 2 differs"},
    {29, "no application is built"},
    {37, "the call depth limit exceeds the call stack"},
    {43, "the code image fails its signature test"},
    {44, "the application name differs"},
    {45, "the board I/O driver refuses the change"},
    {46, "the new instance memory kept size exceeds the instance memory"},
    {49, "the code has more than 8 named program lists"},
    {50, "the Modbus runtime table is too small"},
    {52, "more binding partners or bound variables than their tables hold"},
    {53, "the 8-bit variable capacity differs"},
    {54, "the 16-bit variable capacity differs"},
    {55, "the 32-bit variable capacity differs"},
    {56, "the 64-bit variable capacity differs"},
    {57, "the TIME variable capacity differs"},
    {58, "the STRING variable capacity differs"},
    {59, "the instance capacity differs"},
    {60, "the custom function capacity differs"},
    {62, "the STRING buffer is too small"},
    {63, "an existing STRING's capacity differs"},
    {64, "the instance data area is too small"},
    {65, "an existing instance's identity differs"},
    {66, "a program gets another kind"},
    {67, "the program list has more entries than the program table"},
    {71, "the application heap cannot be built"},
    {72, "breakpoints are set or the application is held"},
    {73, "a program waits at a resume point"},
    {76, "the code identity differs from the running one"},
    {80, "the code image is invalid"},
    {153, "the 8-bit kept boundary is below the running one"},
    {154, "the 16-bit kept boundary is below the running one"},
    {155, "the 32-bit kept boundary is below the running one"},
    {156, "the 64-bit kept boundary is below the running one"},
    {157, "the TIME kept boundary is below the running one"},
    {158, "the STRING kept boundary is below the running one"},
    {159, "the new kept instances are fewer than the running ones"},
};

}  // namespace

// Code 23 fails against row 1 and matches the second row; code 2 matches none, so the loop runs
// out and the answer is nullptr, which a caller must test before printing.
const char* Z9_ResultMeaning(uint16_t code) {
  for (const Row& r : kRows) {
    if (r.code == code) return r.text;
  }
  return nullptr;
}
