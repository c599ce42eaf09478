// Modbus master frame codec: the request frame of a configured request and
// the check of its reply, both on a connection's 264-byte frame buffer.
//
// TCP and UDP frames carry the 6-byte MBAP header before the PDU; serial
// frames are RTU (PDU, CRC-16 low byte first) or, on the line, Modbus ASCII
// (':' hex digits, LRC, CR LF), which the transport encodes and decodes so
// that the buffer always holds the binary frame.
//
// A reply is taken only when every length it carries agrees with the bytes
// received and with the request: a short, long or mismatched reply is a
// communication error (130) and nothing of it reaches the request's data.
#pragma once

#include <cstdint>

struct Z9MbDevice;
struct Z9MbRequest;

// Error codes of a transaction (besides the exception codes of a peer).
inline constexpr int16_t kZ9MbTimeout = 128;
inline constexpr int16_t kZ9MbBadCheck = 129;
inline constexpr int16_t kZ9MbCommError = 130;

// Transaction ids of the configured master run 1..2000.
inline constexpr uint16_t kZ9MbMaxTransaction = 2000;

// Largest counts a request may carry so that request and reply fit a frame.
inline constexpr uint16_t kZ9MbMaxReadBits = 2000;
inline constexpr uint16_t kZ9MbMaxReadRegs = 125;
inline constexpr uint16_t kZ9MbMaxWriteBits = 1968;
inline constexpr uint16_t kZ9MbMaxWriteRegs = 123;
// Function 101: the change word, then up to 16 entries of 6 bytes.
inline constexpr uint32_t kZ9MbFc101Entries = 16;
inline constexpr uint32_t kZ9MbFc101EntrySize = 6;

// CRC-16 with its bytes swapped: stored high byte first it puts the CRC's
// low byte first, as RTU frames carry it.
uint16_t Z9MBM_FrameCrc(const uint8_t* bytes, uint32_t n);
// Two's complement of the 8-bit sum.
uint8_t Z9MBM_Lrc(const uint8_t* bytes, uint32_t n);
// 0-15 -> '0'-'9', 'A'-'F', else 255.
uint8_t Z9MBM_HexDigit(uint8_t v);
// '0'-'9', 'A'-'F', 'a'-'f' -> value, else 255.
uint8_t Z9MBM_HexValue(uint8_t c);

// Modbus ASCII text of a binary serial frame of n bytes (its 2 CRC bytes are
// not sent): ':' hex digits of the first n - 2 bytes, LRC, CR LF. `out` holds
// at least 2 x n + 3 characters; answers the count.
uint32_t Z9MBM_AsciiEncode(const uint8_t* frame, uint32_t n, uint8_t* out);

// True when the request's count lies within the frame limits of its
// function (functions without a count always pass).
bool Z9MBM_CountFits(uint16_t function, uint16_t count);
// Data bytes a master request of this function and count reads or writes.
uint32_t Z9MBM_DataNeeded(uint16_t function, uint16_t count);

// Builds the request frame into the device's buffer: frame length, bytes
// done 0, reply timeout, a new transaction id, ASCII reply flag 0.
void Z9MBM_BuildRequest(Z9MbDevice* d, bool serial, uint8_t unit, Z9MbRequest* q);

// Serial reply length from its first 3 bytes (unit, function, byte 2): the
// binary frame's total (with 2 CRC bytes for RTU, 1 LRC byte for ASCII), or
// 0 when the function code gives no length (the bytes are dropped).
uint16_t Z9MBM_SerialReplyLength(const uint8_t* head, bool ascii);

// Checks the received frame (frame length bytes of the buffer) and fills the
// request: state and error copies, good and bad counts, data, the date and
// time of day of the transaction.
void Z9MBM_CheckReply(Z9MbDevice* d, bool serial, uint8_t unit, Z9MbRequest* q);

// Good and bad counts go from 65535 to 1, never to 0.
inline uint16_t Z9MBM_Bump(uint16_t v) { return v == 0xFFFF ? 1 : static_cast<uint16_t>(v + 1); }
