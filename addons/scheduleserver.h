// Schedule file server on TCP port 49495: a PC tool uploads the schedule
// file, downloads the stored one, reads and sets the controller's clock.
// One client at a time; a state machine advanced one step per poll, which
// never blocks (one socket operation or one file block per call).
//
// Every command is admitted by a login: the server sends a 4-byte random
// challenge, the client answers with the command (i32) and the CRC-16 of a
// 12-byte mix of the login key, the challenge and the command. The mix is
//   key0 ch0 cmd0 key1 ch1 cmd1 key2 ch2 cmd2 key3 ch3 cmd3
// (key and command little-endian). Commands: n >= 1 upload n bytes, 0
// download, -1 read the clock, -2 set the clock, -3 and below nothing (a new
// challenge follows). Numbers on the wire are little-endian; CRCs are sent
// low byte first. A failed login ends what the connection may do, and the
// next client is accepted only after a pause that grows with each failure.
//
// An upload is received into a file of its own, checked against the client's
// list of block CRCs, stored over the schedule file, and only then
// acknowledged; the stored upload raises HMI register 8215 (reload).
#pragma once

#include <cstddef>
#include <cstdint>

inline constexpr uint16_t kScheduleServerPort = 49495;
inline constexpr int kScheduleBlock = 2000;
// The largest upload: its block CRC list fills one 2000-byte buffer.
inline constexpr int32_t kScheduleMaxUpload = 1000 * kScheduleBlock;
inline constexpr uint32_t kScheduleIdleMs = 30000;
inline constexpr const char* kScheduleUploadFile = "\\EMAIL_ETH\\schedule_upload.txt";

// States of the server.
enum ScheduleServerState : int32_t {
  kSchedListen = 0,
  kSchedAccept = 1,
  kSchedLogin = 2,
  kSchedReceiveFile = 3,
  kSchedSendFile = 4,
  kSchedReceiveCrcList = 5,
  kSchedStore = 6,
  kSchedWaitClose = 7,
  kSchedSendAck = 8,
  kSchedSendSize = 9,
  kSchedSendCrcList = 10,
  kSchedSendClock = 11,
  kSchedReceiveClock = 12,
  kSchedReceiveClockAck = 13,
  kSchedSendClockAck = 14,
};

// Clears the context (all but state, running and key).
void ScheduleServer_Init();
// The login key: the first parameter of the schedule pseudo-board.
void ScheduleServer_SetKey(uint32_t key);
// running := 1, state := listen. Once per application start.
void ScheduleServer_Start();
// One step; nothing while the server does not run. System thread, 20 ms.
void ScheduleServer_Poll();
// Closes both sockets and any open file; running := 0. Waits for a poll in
// progress.
void ScheduleServer_Close();

// State and running flag (tests, status).
int32_t ScheduleServer_State();
bool ScheduleServer_Running();
// The CRC-16 of the login mix (the PC tool lays out the same bytes).
uint16_t ScheduleServer_LoginCrc(uint32_t key, const uint8_t challenge[4], int32_t command);

// The socket calls the server makes; the defaults are the socket layer's.
// Fuzz targets and tests put a transport of their own in place.
struct ScheduleServerNetOps {
  int (*listen)(uint16_t port, int backlog, uint32_t* out);
  uint32_t (*accept)(uint32_t listener);
  uint16_t (*send)(uint32_t s, uint16_t n, const uint8_t* bytes, int* broken);
  uint16_t (*receive)(uint32_t s, uint16_t n, uint8_t* buffer, int* broken);
  void (*close)(uint32_t s);
};
// nullptr restores the socket layer.
void ScheduleServer_SetNetOps(const ScheduleServerNetOps* ops);

// The source of the login challenges (nullptr: the kernel's random source).
// Fuzz targets put a fixed one in place so their inputs can log in.
void ScheduleServer_SetChallengeSource(void (*source)(uint8_t* out, size_t n));
