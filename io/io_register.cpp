#include "io/io_register.h"

#include "io/boardio.h"
#include "kernel/entry.h"

void IO_Register() {
  Z9Entry_Io = Z9IoEntry{
      .dataSize = &BoardIO_DataSize,
      .init = &BoardIO_Init,
      .checkHotRestart = &BoardIO_CheckHotRestart,
      .resetForChange = &BoardIO_ResetForChange,
      .exchange = &BoardIO_Exchange,
      .close = &BoardIO_Close,
  };
}
