// RS-485 remote module lines: the port records that the I/O configuration's
// type-5 pseudo-boards set up, the map from COM numbers to them, the poller
// that serves the registered modules round-robin (configuration read, data
// commands, status, host-watchdog and broadcast sweeps) and the counter
// table of the counter module blocks.
//
// Each module block appends one command record to its line's command buffer
// in the registration pass:
//   count n (1..12), then n times: the command text (its first character and
//   the characters after the address), CR, the expected first character of
//   the reply, the reply length L (first character, data and CR, without
//   checksum digits) and a reply area of L - 2 bytes.
// The poller sends the commands, stores accepted replies in the reply areas
// and keeps each module's online state; the blocks write their outputs into
// the command texts and read their inputs from the reply areas.
#pragma once

#include <cstdint>

#include "platform/comport.h"

constexpr int kRemotePorts = 16;
constexpr int kRemotePortMapSize = 38;  // COM numbers 0..37
constexpr uint8_t kRemotePortNone = 255;
constexpr int kRemoteModules = 50;
constexpr int kRemoteCommands = 12;
constexpr int kRemoteBufferSize = 5000;
constexpr int32_t kRemoteRecordLimit = 4880;  // a record may start below this
constexpr int kRemoteRangeCodes = 31;
constexpr int kRemoteRxMax = 100;
constexpr int kRemoteTextMax = 93;  // characters after the first one of a command text

enum RemoteState : uint8_t {
  kRsClosed = 0,
  kRsIdle = 1,
  kRsWaitData = 2,
  kRsWaitStatus = 12,
  kRsResetStatus = 13,
  kRsWaitReset = 14,
  kRsWaitWatchdog = 16,
  kRsSetWatchdog = 17,
  kRsWaitSetWatchdog = 18,
  kRsWaitConfig = 22,
};

struct RemotePort {
  uint8_t configured;
  uint8_t configuredSeen;
  uint8_t open;          // serial port open
  uint16_t com;
  uint32_t baud;
  uint8_t hostWatchdog;
  uint8_t checksum;
  uint16_t timeoutMs;    // host watchdog timeout, 3000..25500 (6000 with the watchdog off)
  uint16_t delayMs;      // 0..1000: least time between exchanges
  char settings[24];     // "COM%d:%d,N,8,1"
  ComPort port;

  uint32_t lastExchange;
  uint32_t statusPeriod, statusTick;
  uint32_t watchdogPeriod, watchdogTick;
  uint32_t broadcastTick;
  uint32_t sendTick;
  int32_t replyTimeout;
  uint8_t statusIndex, watchdogIndex;
  uint8_t broadcastSent;
  uint8_t state;         // RemoteState
  uint8_t commandIndex, commandCount;
  uint8_t current;       // module being served; module count at the end of a sweep
  uint8_t moduleCount;
  uint8_t configStep;
  int32_t cursor;        // start of the command being served in the buffer

  uint8_t buffer[kRemoteBufferSize];
  uint8_t request[kRemoteModules][kRemoteCommands];
  uint8_t en[kRemoteModules], prevEn[kRemoteModules];
  int32_t recordOffset[kRemoteModules + 1];  // entry n + 1: where the record after module n starts
  int32_t model[kRemoteModules];
  char address[kRemoteModules][2];
  uint8_t online[kRemoteModules];
  uint8_t config[kRemoteModules][1 + kRemoteRangeCodes];  // [0] done, then the range codes
  uint8_t polled[kRemoteModules];
  uint8_t extraTime[kRemoteModules];  // extra reply time in 50 ms units
  uint8_t failures[kRemoteModules];
  uint8_t flags[kRemoteModules];      // bit 0: status and watchdog sweeps
  uint8_t gpsLengthSeen[kRemoteModules], gpsOneLonger[kRemoteModules];
  uint32_t owner[kRemoteModules];     // instance that registered the module (VM address)

  uint8_t tx[104];
  uint8_t rx[104];
  uint8_t rxCount;
};

extern RemotePort g_remotePort[kRemotePorts];
extern uint8_t RemotePortMap[kRemotePortMapSize];  // COM number -> port index, 255 none
extern uint8_t g_remotePortCount;  // ports configured so far, taken in order from index 0
// Records past the port count that no map entry names are left untouched
// (the resets below clear only the records in use and their counter rows).
// Per port index and module address: the counter block instance (VM address)
// registered for it, 0 for none.
extern uint32_t RemoteCounterTable[kRemotePorts][256];

// The serial operations the poller uses; the platform's ComPort calls unless
// a test installs its own line.
struct RemoteLineOps {
  int (*open)(ComPort* p, const char* settings);  // 1 success
  void (*close)(ComPort* p);
  int (*write)(ComPort* p, int n, const void* bytes);
  int (*read)(ComPort* p, int n, void* buffer);
  void (*purge)(ComPort* p);
};
// nullptr restores the platform's calls.
void RemoteIO_SetLineOps(const RemoteLineOps* ops);
const RemoteLineOps& RemoteIO_Line();

// First cycle of an application: map entries 255, port count 0, every
// record unconfigured and emptied.
void RemoteIO_FirstCycleReset();
// Before an on-line change or hot start: ports stay open with their
// settings; the modules register again.
void RemoteIO_ResetForChange();
// Stop: closes the open serial ports, marks every record unconfigured and
// clears the counter table.
void RemoteIO_CloseAll();
// One step of the poller (once per cycle, skipped in the first cycle).
void RemoteIO_Poll();
// The same at tick `now`, without the first-cycle test.
void RemoteIO_PollAt(uint32_t now);
// One step of one port at tick `now` (the open and close of rule 3 included).
void RemoteIO_StepPort(RemotePort& p, uint32_t now);

// Two upper-case hexadecimal digits of the sum of the first n bytes mod 256.
void RemoteIO_Checksum(const uint8_t* bytes, int n, char out[2]);
// Bytes n and n + 1 hold the checksum of the first n bytes.
bool RemoteIO_CheckChecksum(const uint8_t* bytes, int n);
// Value of an upper-case hexadecimal digit; 0 for any other character.
uint8_t RemoteIO_HexValue(uint8_t c);
bool RemoteIO_IsHex(uint8_t c);
// Reply timeout in ms for a baud rate.
int32_t RemoteIO_ReplyTimeout(uint32_t baud);

// Sends a request of lead character `lead`, the address of module m and
// `tail` (n characters), with checksum digits when on and CR; purges the
// input first. False when the line refused it.
bool RemoteIO_SendRequest(RemotePort& p, int m, char lead, const char* tail, int n);

// Reads what the line has received into the receive buffer (at most up to
// its 100 bytes); answers the count read.
int RemoteIO_ReadPending(RemotePort& p);

// Configuration read of the current module (rs485cfg.cpp).
bool RemoteIO_SendConfigRequest(RemotePort& p, uint32_t now);
bool RemoteIO_ReadConfigReply(RemotePort& p);
// Model codes whose configuration counts as done when a step times out.
bool RemoteIO_ConfigTimeoutIsDone(int32_t model, uint8_t step);

// One command of a module's record, as found by walking the record.
struct RemoteCommand {
  int32_t text;      // position of its first character in the buffer
  int textLength;    // characters before the CR (first one included)
  uint8_t expected;  // first character of the reply
  int length;        // reply length L
  int32_t area;      // position of the reply area (L - 2 bytes)
};
// Command c of module m; false when the record has no such command or is
// malformed (count outside 1..12, a text without CR within its limit, a
// length below 2, anything past the record's reserved end).
bool RemoteIO_Command(const RemotePort& p, int m, int c, RemoteCommand* out);
