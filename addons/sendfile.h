// Send-file client: an application sends one file at a time to a remote file
// receiver over TCP. SEND_FILE_TO starts a transfer, SEND_FILE_STATE reads
// its state, SEND_FILE_ABORT stops it. The transfer runs in a thread of its
// own from a spool copy of the file.
//
// Dialogue (CRCs are the CRC-16 of the platform, sent high byte first; K1..K7
// are the seven login key bytes, setting "sendfile_key"; p the password):
//   receiver: 8-byte challenge c
//   client:   0, len(user) + 8, user, CRC(K1 c0 p c1), CRC(p K2 c2 c3),
//             CRC(c4 p K3 c5), CRC(K4 c6 p c7)
//   receiver: "OK"
//   client:   header: 0, len(remote) + 12, tick (u16 BE), ID (u16 BE),
//             sequence 0 (u16 BE), size (u32 LE), remote path,
//             CRC(K5 s1 header[2..11] remote K6 s2 p)
//   receiver: CRC(K7 tick-high p tick-low)
//   client:   chunks: n + 4 (u16 BE), sequence (u16 BE), n <= 498 data bytes,
//             CRC(prev-high s1 sequence data prev-low s2 p), prev starting
//             as the header CRC
//   receiver: the last chunk's CRC
// with s1 = c0 + c1 + c2 + c3 and s2 = c4 + c5 + c6 + c7 (mod 256).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "kernel/fbreg.h"

inline constexpr uint32_t kSendFileTimeoutMs = 20000;
inline constexpr uint32_t kSendFileMaxSize = 20000000;
inline constexpr int kSendFileChunk = 498;
// Spool copies: a folder of their own, one unique name per transfer.
inline constexpr const char* kSendFileSpoolFolder = "\\Email_ETH\\sendfile_spool";

// States.
enum : int16_t {
  kSendFileIdle = 0,
  kSendFileDone = 100,
  kSendFileFailed = -1,
  kSendFileAborted = -2,
  kSendFileLoginRefused = -3,
  kSendFileHeaderRefused = -4,
  kSendFileBadLocal = -5,
  kSendFileNoSpool = -6,
};

struct SendFileArgs {
  std::string ip;
  int32_t port;
  std::string user;
  std::string password;
  int32_t id;
  std::string remote;
  std::string local;
};

// The login key bytes K1..K7 (default the system's own constants).
void SendFile_SetKey(const uint8_t key[7]);
void SendFile_DefaultKey(uint8_t key[7]);

// At every application start: both requests cleared, state 0, step 0; the
// transfer thread is created the first time.
void SendFile_Start();
// Ends the transfer thread after its present turn (process exit, tests); a
// later SendFile_Start creates it again.
void SendFile_EndThread();
// At the board driver's close: start request 0, abort request 1.
void SendFile_Abort();
// SEND_FILE_TO: true when the transfer was started.
bool SendFile_Request(const SendFileArgs& args);
int16_t SendFile_State();
// One turn of the transfer (the thread's body; tests call it directly
// without the thread, see SendFile_StartWithoutThread). True when it sent a
// chunk, so that the next may follow at once.
bool SendFile_Turn();
void SendFile_StartWithoutThread();
// The spool copy of the running or last transfer ("" before any).
std::string SendFile_SpoolPath();

// The socket calls the client makes; the defaults are the socket layer's.
struct SendFileNetOps {
  int (*connect)(const char* dotted, uint16_t port, uint32_t* out, int* pending);
  int (*isConnected)(uint32_t s, int* failed);
  uint16_t (*send)(uint32_t s, uint16_t n, const uint8_t* bytes, int* broken);
  uint16_t (*receive)(uint32_t s, uint16_t n, uint8_t* buffer, int* broken);
  void (*close)(uint32_t s);
  void (*pause)(uint32_t ms);  // the 5 ms wait after a short piece
};
void SendFile_SetNetOps(const SendFileNetOps* ops);  // nullptr: socket layer

// Custom functions SEND_FILE_TO, SEND_FILE_STATE and SEND_FILE_ABORT.
int32_t SendFile_ToBlock(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instanceData,
                         const uint8_t* operands);
int32_t SendFile_StateBlock(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instanceData,
                            const uint8_t* operands);
int32_t SendFile_AbortBlock(uint16_t command, Z9Database* db, VmAddr classData, VmAddr instanceData,
                            const uint8_t* operands);
// Hands the three custom functions to the block registry.
void SendFile_Register();
