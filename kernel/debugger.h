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

// Largest answer (identifier, status, data length and data) that fits one
// frame: the communication server's kernel answer room.
inline constexpr uint16_t kZ9DbgMaxAnswer = 1029;

// Serves one request of `length` bytes (frame byte 5 to the frame's end) and
// writes the answer (at frame byte 5, room kZ9DbgMaxAnswer); answers its
// length n = data length + 4. A request shorter than its 4-byte head is
// answered as a failure with the identifier it carries (0 when none).
uint16_t Z9Dbg_Serve(Z9Database* db, const uint8_t* request, uint16_t length, uint8_t* answer);

// Multi-item query over `length` bytes of query data: answer data length, 0
// when the query failed.
uint16_t Z9Dbg_QueryItems(Z9Database* db, const uint8_t* query, uint16_t length, uint8_t* out);
