// Debugger service: answers the workbench's request kind 1.
//
// One request carries one sub-request (connection check, multi-item query,
// one-shot code append, variable subscriptions, raw table read). Requests
// and answers are big-endian; the database is little-endian. Every length,
// count, index and offset of a request is checked against the request's own
// length and against the table it names before it is used: a request that
// fails a check is answered with the failure status (255) or the sub-request's
// own error byte, never read past its end.
//
// Runs on the kernel thread under the cycle mutex.
#pragma once

#include <cstdint>

struct Z9Database;

// Sub-request status bytes.
inline constexpr uint8_t kZ9DbgOk = 0;
inline constexpr uint8_t kZ9DbgFailed = 255;

// Sub-requests.
enum : uint8_t {
  kZ9DbgCheck = 1,
  kZ9DbgQuery = 2,
  kZ9DbgAppendCode = 3,
  kZ9DbgSubscribe = 4,
  kZ9DbgUnsubscribe = 5,
  kZ9DbgSubscribeAt = 6,
  kZ9DbgUnsubscribeAt = 7,
  kZ9DbgReadMemory = 8,
};

// Error bytes: of the raw read (its one-byte failure answer), and the data
// byte of a refused one-shot code append.
enum : uint8_t {
  kZ9DbgErrRange = 6,       // bad source, length above 1000, range outside the source
  kZ9DbgErrNoApp = 69,      // no application is loaded
  kZ9DbgErrCheck = 70,      // check value differs from the application's
  kZ9DbgErrNoRoom = 5,      // one-shot code: the buffer cannot take it
  kZ9DbgErrBadCode = 8,     // one-shot code: refused by the verifier
};

// Largest answer (identifier, status, data length and data) that fits one
// frame: the communication server's kernel answer room.
inline constexpr uint16_t kZ9DbgMaxAnswer = 1029;
// The multi-item query's answer data: the count byte and a budget of 1022.
inline constexpr uint16_t kZ9DbgQueryBudget = 1022;

// Serves one request of `length` bytes (frame byte 5 to the frame's end) and
// writes the answer (at frame byte 5, room kZ9DbgMaxAnswer); answers its
// length n = data length + 4. A request shorter than its 4-byte head, or
// whose data length runs past the request, is answered as a failure.
// `client` is the communication-server slot (1 to 64) the request came from;
// the custom block name enumeration keeps one cursor per client.
uint16_t Z9Dbg_Serve(Z9Database* db, const uint8_t* request, uint16_t length, uint8_t* answer,
                     uint16_t client = 0);

// Multi-item query over `length` bytes of query data: answer data length, 0
// when the query failed.
uint16_t Z9Dbg_QueryItems(Z9Database* db, const uint8_t* query, uint16_t length, uint8_t* out,
                          uint16_t client = 0);

// Identification item (1 to 15) into out (room 255): byte count.
uint16_t Z9Dbg_GetIdentItem(Z9Database* db, uint16_t item, uint8_t* out, uint16_t client = 0);

// Custom block names, then the plug-in block names: item 5 restarts the
// client's cursor, item 6 moves it on. Answers name length + 1 (the name and
// its NUL in out, room 255), or 0 at the end (the cursor then restarts).
uint16_t Z9Dbg_EnumBlockNames(uint16_t item, uint8_t* out, uint16_t client = 0);

// The unresolved names, each after a separator (blank, then commas), as many
// as fit in 255 characters; answers the length (no NUL written).
uint16_t Z9Dbg_GetNameList(Z9Database* db, uint8_t* out);

// Piece `piece` (512 bytes each) of the code blocks section: size (BE32),
// piece length (BE16), 0, 0, the bytes; answers 8 + piece length.
uint16_t Z9Dbg_GetCodeBlock(Z9Database* db, uint16_t piece, uint8_t* out);

// The runtime identity constants of identification items 2, 3 and 9.
inline constexpr uint32_t kZ9DbgIdent2 = 0x5A395254;  // "Z9RT"
inline constexpr uint32_t kZ9DbgIdent3 = 0x00010000;
inline constexpr uint32_t kZ9DbgIdent9 = 0x00000001;
