// File transfer of the upload file (request kind 19) and UDP discovery of
// the communication server.
//
// The workbench stores one file on the controller and reads it back: the
// upload file \System_Disk\Orvane\z9.upl, holding the project sources for a
// later upload. One transfer is open at a time for the whole server (its
// state lives in Z9CommServer, not in a connection); each request carries one
// sub-command and is answered at once:
//
//   request  'Z','9', L (BE16), 19, sub, data...
//   answer   'Z','9', BE16 (n + 4), 19, status (BE16), sub, n data bytes
//
// Discovery answers the 4-byte datagram "disc" on UDP port 11173 with
// "disc:<tcp port>,9000,Z9" (no NUL) to the sender.
#pragma once

#include <cstdint>
#include <cstdio>

#include "platform/sockets.h"

struct Z9CommServer;

// Sub-commands of kind 19.
enum : uint8_t {
  kZ9FileCreate = 1,
  kZ9FileWrite = 2,
  kZ9FileCloseWrite = 3,
  kZ9FileOpenRead = 4,
  kZ9FileRead = 5,
  kZ9FileCloseRead = 6,
  kZ9FileListOpen = 7,
  kZ9FileListNext = 8,
  kZ9FileListClose = 9,
  kZ9FileOther = 10,
};

// Answer statuses of kind 19.
enum : uint16_t {
  kZ9FileOk = 0,
  kZ9FileBadRequest = 1,     // unknown sub-command or a frame too short for its fields
  kZ9FileCreateRefused = 2,
  kZ9FileNoWriteFile = 3,
  kZ9FileNoFileToClose = 4,
  kZ9FileOpenRefused = 5,
  kZ9FileNoReadFile = 6,
  kZ9FileUnsupported = 7,
  kZ9FileNoListing = 8,
  kZ9FileNoListClose = 9,
  kZ9FileNoListEntry = 10,
};

inline constexpr uint32_t kZ9FileChecksumStart = 0xFFFFFFFFu;
inline constexpr uint32_t kZ9FileChecksumPoly = 0xA000A001u;
inline constexpr uint16_t kZ9FileReadPiece = 800;    // bytes per read answer
inline constexpr uint16_t kZ9CommEventPort = 9000;   // named in the discovery answer
inline constexpr uint16_t kZ9DiscoveryMaxDatagram = 256;
inline constexpr const char* kZ9UploadFileName = "z9.upl";

// Serves one kind-19 request: answers it (when the slot can take an answer)
// and releases the slot.
void Z9Comm_ServeFileRequest(Z9CommServer* server, uint16_t slot);
// Closes the upload file when one is open (server close).
void Z9Comm_CloseFileTransfer(Z9CommServer* server);
// Ends every server's upload transfer (before the upload file is deleted):
// the file is closed, and the transfer's next write, read or close answers
// that no file is open.
void Z9Comm_EndUploadTransfers();

// Transfer checksum over count bytes: reflected 32-bit CRC, polynomial
// 0xA000A001, no final inversion.
void Z9Comm_UpdateFileChecksum(uint32_t count, const uint8_t* bytes, uint32_t* checksum);

// The upload file, by the name the workbench sends (exactly "z9.upl"; any
// other name, or one with a path separator, is refused with null).
std::FILE* Z9Comm_UploadOpenWrite(const char* name);
// *size = the file's size (low 32 bits) when it opens.
std::FILE* Z9Comm_UploadOpenRead(const char* name, uint32_t* size);
// 1 when the count bytes were written whole, else 0.
int Z9Comm_UploadWrite(std::FILE* file, uint32_t count, const uint8_t* bytes);
// Bytes read (0 at the end of the file or on an error).
uint32_t Z9Comm_UploadRead(std::FILE* file, uint32_t count, uint8_t* buffer);
void Z9Comm_UploadClose(std::FILE* file);

// Answers at most one "disc" datagram with the TCP port; ignores others.
void Z9Comm_AnswerDiscovery(Z9Socket discovery, uint16_t tcpPort);
// The discovery answer text for a TCP port, without NUL; answers its length.
uint16_t Z9Comm_DiscoveryAnswer(uint16_t tcpPort, char* out, uint16_t size);
