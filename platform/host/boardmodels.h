// Board models for the simulated backplane: the digital input, output and
// mixed input/output boards, chosen by the ID byte they answer in register 0.
//
// Registers (byte registers at slot base + 2 n):
//   + 0            read: the ID byte; write: output byte 0
//   + 2, + 4, ...  read: input bytes 0, 1, ... inverted (a 0 bit is an input
//                  that is on); write: output bytes 1, 2, ...
//   + 10, + 12     (board ID 30 only) direction mask low and high byte: a set
//                  bit makes the line an output, which then reads back the
//                  line's output state
// Each model keeps a trace of every register access, for tests that check
// what the driver wrote and when. A standalone run plugs boards named in the
// settings file: "slot1 = digital 45" (ID byte), optionally followed by the
// inputs that are on as a hexadecimal word ("slot2 = digital 23 0x00FF").
#pragma once

#include <cstdint>
#include <vector>

#include "platform/host/backplane.h"

struct SimRegAccess {
  bool write;
  uint8_t offset;  // from the slot base
  uint8_t value;
  bool operator==(const SimRegAccess&) const = default;
};

// Shape of a digital board by its ID byte.
struct SimBoardShape {
  uint8_t id;
  uint8_t inputs;    // input channels (0, 8, 16, 32)
  uint8_t outputs;   // output channels (0, 8, 16, 32)
  bool directionMask;
};
// The shape of a known digital board ID, or null.
const SimBoardShape* SimBoard_ShapeOf(uint8_t id);

struct SimDigitalBoard;

// A board model of the given ID byte, or null for an ID that names no
// digital board. Delete what New gave unless the backplane owns it.
SimDigitalBoard* SimBoard_New(uint8_t id);
void SimBoard_Delete(SimDigitalBoard* board);
// The backplane table of a board (its release does not delete it).
BoardModel SimBoard_Model(SimDigitalBoard* board);

// Inserts the board into a slot / pulls whatever a slot holds.
bool SimBoard_Insert(int slot, SimDigitalBoard* board);
void SimBoard_Pull(int slot);

// Inputs that are on (bit i = input i), as the field wiring sets them.
void SimBoard_SetInputs(SimDigitalBoard* board, uint32_t on);
// Output lines as last written (bit i = output i on).
uint32_t SimBoard_Outputs(const SimDigitalBoard* board);
uint16_t SimBoard_DirectionMask(const SimDigitalBoard* board);
const SimBoardShape& SimBoard_Shape(const SimDigitalBoard* board);

// Every register access since the board was made or the trace cleared.
std::vector<SimRegAccess> SimBoard_Trace(const SimDigitalBoard* board);
// Only the writes (what reached the board).
std::vector<SimRegAccess> SimBoard_Writes(const SimDigitalBoard* board);
void SimBoard_ClearTrace(SimDigitalBoard* board);

// Registers the board type "digital" for the settings file (Host_Start does
// it before it plugs the boards of the settings).
void SimBoards_Register();
