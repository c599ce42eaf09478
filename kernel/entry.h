// Entry points of the subsystems that the kernel calls at fixed moments of an
// application's life and cycle: the board I/O driver, the Modbus runtime and
// the shell's dialog lines. Each is a plain record of function pointers that
// the shell fills at start (Shell_WireSubsystems); a null pointer is a
// subsystem that is absent, and the kernel then goes on as it would without
// it (sizes 0, results 0, nothing done).
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

struct Z9Database;
struct Z9CodeImage;

// Board I/O driver: data size of its table (23), open, hot-restart and
// on-line change check, reset before a change, per-cycle exchange, close.
struct Z9IoEntry {
  uint32_t (*dataSize)();
  uint16_t (*init)(const uint8_t* ioConfig, Z9Database* db, uint8_t* data);
  uint16_t (*checkHotRestart)(const uint8_t* ioConfig, Z9Database* db);
  uint16_t (*resetForChange)(const uint8_t* ioConfig, Z9Database* db, uint8_t* data);
  uint16_t (*exchange)(const uint8_t* ioConfig, Z9Database* db, uint8_t* data);
  uint16_t (*close)(const uint8_t* ioConfig, Z9Database* db, uint8_t* data);
};

// Modbus runtime in table 30: its size for a code image, build and rebuild,
// the size check of an on-line change (true = does not fit), the variable
// bindings, the master connections (open, close, one step, variable
// exchange) and the slave's answer to a frame of the communication server.
struct Z9ModbusEntry {
  uint32_t (*runtimeSize)(const Z9CodeImage* code);
  uint16_t (*build)(const Z9CodeImage* code, uint8_t* table, uint32_t size);
  uint16_t (*rebuild)(const Z9CodeImage* code, uint8_t* table, uint32_t size);
  bool (*checkSize)(const Z9CodeImage* code, const uint8_t* table, uint32_t size);
  uint16_t (*bindVariables)(uint8_t* runtime, Z9Database* db);
  uint16_t (*openMasters)(uint8_t* runtime);
  void (*closeMasters)(uint8_t* runtime);
  void (*masterCycle)(uint8_t* runtime, uint32_t now);
  void (*exchange)(uint8_t* runtime);
  uint16_t (*serveFrame)(uint8_t* runtime, const uint8_t* request, uint16_t length, uint8_t* answer,
                         bool mbap);
};

// The shell's dialog lines that the plug-in loader fills.
struct Z9ShellEntry {
  void (*userLibInfo)(const char* text);
  void (*motionLibInfo)(const char* text);
  void (*userLibVersion)(const char* text);
};

extern Z9IoEntry Z9Entry_Io;
extern Z9ModbusEntry Z9Entry_Modbus;
extern Z9ShellEntry Z9Entry_Shell;

// Calls an entry point, or answers `absent` when it is not there.
template <typename R, typename... P, typename... A>
R Z9Entry_Call(R (*fn)(P...), std::type_identity_t<R> absent, A&&... args) {
  return fn != nullptr ? fn(std::forward<A>(args)...) : absent;
}
template <typename... P, typename... A>
void Z9Entry_Do(void (*fn)(P...), A&&... args) {
  if (fn != nullptr) fn(std::forward<A>(args)...);
}
