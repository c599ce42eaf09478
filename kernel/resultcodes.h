// What the kernel's result codes and error event codes mean, for the lines
// that report them (the runtime's start-up report, the workbench client's
// answers and error events). Texts only, in this header, so that a tool can
// show them without linking the runtime.
#pragma once

#include <cstdint>
#include <iterator>

namespace z9codes {

struct Row {
  uint16_t code;
  const char* text;
};

// Results of a start, hot start, on-line change or download.
inline constexpr Row kResults[] = {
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
    {81, "the Modbus configuration of the code image does not fit"},
    {153, "the 8-bit kept boundary is below the running one"},
    {154, "the 16-bit kept boundary is below the running one"},
    {155, "the 32-bit kept boundary is below the running one"},
    {156, "the 64-bit kept boundary is below the running one"},
    {157, "the TIME kept boundary is below the running one"},
    {158, "the STRING kept boundary is below the running one"},
    {159, "the new kept instances are fewer than the running ones"},
};

// Error events that only the running application raises; the checks of a
// hot start or on-line change raise the result codes above as events too.
inline constexpr Row kEvents[] = {
    {1, "the application name differs"},
    {8, "invalid instruction or argument type not supported"},
    {12, "DINT, UDINT or REAL division by zero"},
    {17, "a standard function failed"},
    {18, "LINT or LREAL division by zero"},
    {21, "SINT or USINT division by zero"},
    {22, "INT or UINT division by zero"},
    {30, "cycle overrun"},
    {32, "index out of range"},
    {38, "call depth limit reached"},
    {68, "event point reached"},
    {521, "the redundant RS-485 line needs the rotary switch at 7 (main) or 9 (backup)"},
    {523, "the internal serial line of the slot modules cannot be opened"},
    {526, "a board in a slot above 9 does not answer"},
    {527, "a board in a slot above 9 differs from the one the hot restart or change expects"},
};

inline const char* Find(const Row* rows, const Row* end, uint16_t code) {
  for (const Row* r = rows; r != end; ++r) {
    if (r->code == code) return r->text;
  }
  return nullptr;
}

}  // namespace z9codes

// A short text for result `code` ("the code image is invalid"), or nullptr
// when the code has no known meaning.
inline const char* Z9_ResultMeaning(uint16_t code) {
  return z9codes::Find(std::begin(z9codes::kResults), std::end(z9codes::kResults), code);
}

// A short text for error event `code` ("index out of range"), or nullptr for
// a code the kernel does not raise (an application's own).
inline const char* Z9_ErrorEventMeaning(int16_t code) {
  if (code >= 500 && code <= 509) return "a board does not answer (in slot code - 500)";
  if (code >= 510 && code <= 519) {
    return "a board differs from the one the hot restart or change expects (in slot code - 510)";
  }
  if (const char* t = z9codes::Find(std::begin(z9codes::kEvents), std::end(z9codes::kEvents),
                                    static_cast<uint16_t>(code))) {
    return t;
  }
  return code > 1 ? Z9_ResultMeaning(static_cast<uint16_t>(code)) : nullptr;
}
