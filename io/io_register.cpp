/*
 * Connects the I/O code to the kernel at start-up by filling two global tables of function
 * pointers and handing the block handlers to the registry. IO_Register does the whole job, while
 * IO_RegisterDriver fills just the two tables for a caller that wants no blocks.
 */
#include "io/io_register.h"

#include "io/boardio.h"
#include "io/counterblocks.h"
#include "io/pwmboard.h"
#include "io/modblock.h"
#include "io/slotmodule.h"
#include "kernel/blocklists.h"
#include "kernel/entry.h"

namespace {

const Z9FbBlockRow kBlocks[] = {
    {"COUNTER_START", &Z9Blk_COUNTER_START}, {"COUNTER_STOP", &Z9Blk_COUNTER_STOP},
    {"COUNTER_GET", &Z9Blk_COUNTER_GET},     {"COUNTER_RESET", &Z9Blk_COUNTER_RESET},
    {"COUNTER_STATE", &Z9Blk_COUNTER_STATE}, {"PWM_9401", &Z9Blk_PWM_9401},
    {"HART_SEND", &Z9Blk_HartSend},     {"HART_READ", &Z9Blk_HartRead},
    {"HART_STATE", &Z9Blk_HartState},
};

// The operations table works with int channels and the slot module calls with uint32_t, so these
// wrappers convert. No range is checked here: channel -1 would be passed on as 0xFFFFFFFF.
uint64_t SlotCounterRead(int slot, int ch) { return SlotModule_CounterRead(slot, static_cast<uint32_t>(ch)); }
int SlotCounterPreset(int slot, int ch, uint64_t v) {
  return SlotModule_CounterPreset(slot, static_cast<uint32_t>(ch), v);
}
int SlotCounterStart(int slot, int ch) { return SlotModule_CounterStart(slot, static_cast<uint32_t>(ch)); }
int SlotCounterStop(int slot, int ch) { return SlotModule_CounterStop(slot, static_cast<uint32_t>(ch)); }
bool SlotCounterIsRunning(int slot, int ch) {
  return SlotModule_CounterIsRunning(slot, static_cast<uint32_t>(ch)) != 0;
}

}  // namespace

void IO_RegisterDriver() {
  g_counterSlotModules = CounterSlotModuleOps{
      .find = &SlotModule_CounterFind,
      .read = &SlotCounterRead,
      .preset = &SlotCounterPreset,
      .start = &SlotCounterStart,
      .stop = &SlotCounterStop,
      .isRunning = &SlotCounterIsRunning,
  };
  Z9Entry_Io = Z9IoEntry{
      .dataSize = &BoardIO_DataSize,
      .init = &BoardIO_Init,
      .checkHotRestart = &BoardIO_CheckHotRestart,
      .resetForChange = &BoardIO_ResetForChange,
      .exchange = &BoardIO_Exchange,
      .close = &BoardIO_Close,
  };
}

void IO_Register() {
  IO_RegisterDriver();
  Z9FB_SetHandlers(kBlocks);
  uint32_t count = 0;
  // kBlocks carries its length in its array type, but the module rows arrive as a bare pointer, so
  // their count must be fetched along with them.
  const Z9FbBlockRow* rows = ModBlock_Rows(&count);
  Z9FB_SetHandlers(rows, count);
}
