// Board I/O driver entry points. No boards yet: every entry accepts and does
// nothing.
#include "io/boardio.h"

#include "kernel/plugins.h"
#include "shell/threads.h"

uint32_t BoardIO_DataSize() { return 1072; }
uint16_t BoardIO_Init(const uint8_t*, Z9Database*, uint8_t*) { return 0; }
uint16_t BoardIO_CheckHotRestart(const uint8_t*, Z9Database*) { return 0; }
uint16_t BoardIO_ResetForChange(const uint8_t*, Z9Database*, uint8_t*) { return 0; }
// The first cycle's configuration pass starts the plug-ins' project.
uint16_t BoardIO_Exchange(const uint8_t*, Z9Database*, uint8_t*) {
  if (FirstCycleFlag.load() != 0) Plugin_BeginAll();
  return 0;
}
uint16_t BoardIO_Close(const uint8_t*, Z9Database*, uint8_t*) {
  Plugin_EndAll();
  return 0;
}
