#include "platform/host/boardmodels.h"

#include <cstdlib>
#include <mutex>

namespace {

// The digital boards of the backplane by ID byte.
constexpr SimBoardShape kShapes[] = {
    // output boards
    {45, 0, 16, false}, {28, 0, 16, false}, {20, 0, 16, false}, {47, 0, 32, false},
    {16, 0, 8, false}, {25, 0, 8, false}, {17, 0, 8, false}, {31, 0, 8, false},
    // input boards
    {44, 32, 0, false}, {98, 16, 0, false}, {23, 16, 0, false}, {24, 16, 0, false},
    {18, 8, 0, false}, {19, 8, 0, false},
    // mixed boards
    {46, 16, 16, false}, {30, 16, 16, true}, {21, 8, 8, false}, {22, 8, 8, false},
    {29, 8, 8, false},
};

}  // namespace

struct SimDigitalBoard {
  SimBoardShape shape;
  bool owned = false;  // deleted when the backplane releases it
  mutable std::mutex mutex;
  uint32_t inputs = 0;
  uint32_t outputs = 0;
  uint16_t direction = 0;
  std::vector<SimRegAccess> trace;
};

namespace {

uint8_t Read(void* ctx, uint32_t reg) {
  auto* b = static_cast<SimDigitalBoard*>(ctx);
  std::lock_guard<std::mutex> lock(b->mutex);
  uint8_t v = 0xFF;
  if (reg == 0) {
    v = b->shape.id;
  } else if (reg % 2 == 0 && reg / 2 <= b->shape.inputs / 8u) {
    uint32_t k = reg / 2 - 1;  // input byte
    uint32_t lines = b->inputs;
    if (b->shape.directionMask) lines = (lines & ~uint32_t{b->direction}) | (b->outputs & b->direction);
    v = static_cast<uint8_t>(~(lines >> (8 * k)));
  }
  b->trace.push_back({false, static_cast<uint8_t>(reg), v});
  return v;
}

void Write(void* ctx, uint32_t reg, uint8_t value) {
  auto* b = static_cast<SimDigitalBoard*>(ctx);
  std::lock_guard<std::mutex> lock(b->mutex);
  b->trace.push_back({true, static_cast<uint8_t>(reg), value});
  if (reg % 2 != 0) return;
  uint32_t k = reg / 2;
  if (b->shape.directionMask && (reg == 10 || reg == 12)) {
    int sh = reg == 10 ? 0 : 8;
    b->direction = static_cast<uint16_t>((b->direction & ~(0xFF << sh)) | (value << sh));
  } else if (k < b->shape.outputs / 8u) {
    b->outputs = (b->outputs & ~(0xFFu << (8 * k))) | (uint32_t{value} << (8 * k));
  }
}

void Release(void* ctx) {
  auto* b = static_cast<SimDigitalBoard*>(ctx);
  if (b->owned) delete b;
}

bool FromSettings(const char* args, BoardModel* out) {
  char* end = nullptr;
  long id = std::strtol(args, &end, 0);
  if (end == args || id < 0 || id > 255) return false;
  SimDigitalBoard* b = SimBoard_New(static_cast<uint8_t>(id));
  if (b == nullptr) return false;
  const char* rest = end;
  unsigned long on = std::strtoul(rest, &end, 0);
  if (end != rest) b->inputs = static_cast<uint32_t>(on);
  b->owned = true;
  *out = SimBoard_Model(b);
  return true;
}

}  // namespace

const SimBoardShape* SimBoard_ShapeOf(uint8_t id) {
  for (const SimBoardShape& s : kShapes)
    if (s.id == id) return &s;
  return nullptr;
}

SimDigitalBoard* SimBoard_New(uint8_t id) {
  const SimBoardShape* s = SimBoard_ShapeOf(id);
  if (s == nullptr) return nullptr;
  auto* b = new SimDigitalBoard;
  b->shape = *s;
  return b;
}

void SimBoard_Delete(SimDigitalBoard* board) { delete board; }

BoardModel SimBoard_Model(SimDigitalBoard* board) {
  return BoardModel{"digital", board, Read, Write, Release};
}

bool SimBoard_Insert(int slot, SimDigitalBoard* board) {
  return board != nullptr && Backplane_Plug(slot, SimBoard_Model(board));
}

void SimBoard_Pull(int slot) { Backplane_Pull(slot); }

void SimBoard_SetInputs(SimDigitalBoard* board, uint32_t on) {
  std::lock_guard<std::mutex> lock(board->mutex);
  board->inputs = on;
}

uint32_t SimBoard_Outputs(const SimDigitalBoard* board) {
  std::lock_guard<std::mutex> lock(board->mutex);
  return board->outputs;
}

uint16_t SimBoard_DirectionMask(const SimDigitalBoard* board) {
  std::lock_guard<std::mutex> lock(board->mutex);
  return board->direction;
}

const SimBoardShape& SimBoard_Shape(const SimDigitalBoard* board) { return board->shape; }

std::vector<SimRegAccess> SimBoard_Trace(const SimDigitalBoard* board) {
  std::lock_guard<std::mutex> lock(board->mutex);
  return board->trace;
}

std::vector<SimRegAccess> SimBoard_Writes(const SimDigitalBoard* board) {
  std::vector<SimRegAccess> w;
  for (const SimRegAccess& a : SimBoard_Trace(board))
    if (a.write) w.push_back(a);
  return w;
}

void SimBoard_ClearTrace(SimDigitalBoard* board) {
  std::lock_guard<std::mutex> lock(board->mutex);
  board->trace.clear();
}

void SimBoards_Register() { Backplane_RegisterBoardType("digital", FromSettings); }
