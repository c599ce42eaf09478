// Serial port layer: every serial line of the system goes through here.
//
// A client owns a small ComPort record and opens it from a settings text
//
//   "COM<n>:<baud>,<parity>,<data bits>,<stop bits>"     e.g. "COM5:38400,N,8,1"
//
// ("COM" in any letter case, n 0..40; baud 300..115200 of the usual steps;
// parity N O E M S in either case; data bits 4..8; stop bits 1, 1.5 or 2).
// COMn is the device the host settings map it to (HostSettings_ComDevice:
// "COM3 = /dev/ttyUSB0", else ROOT/dev/COMn), opened non-blocking, exclusive
// and raw. Line settings the host cannot express are recorded and the nearest
// applied (4 data bits run as 5); modem-line requests a pty refuses are
// ignored.
//
// Writes only queue bytes into the port's 2048-byte transmit ring, all or
// nothing, and return at once; the port's transmit thread (one per port
// number, created at its first open and kept for the life of the process)
// writes them to the device until every byte it took is out. Reads never
// wait: they answer what the device has received so far.
//
// A close waits until the transmit thread is out of the device, closes it
// and discards the bytes still queued, so nothing queued before the close
// ever reaches the descriptor a later open may reuse, nor the port when it
// is opened again.
#pragma once

#include <termios.h>

#include <cstdint>

inline constexpr int kComPortCount = 41;          // port numbers 0..40
inline constexpr uint32_t kComPortRingSize = 2048;

// The client's record. It may be copied; the layer keeps nothing of it. A
// cleared record (all zero, or ComPort_Init) is closed. `handle` names one
// opening of the port: it is neither 0 nor all ones while open, and a copy
// left over from an earlier opening no longer reaches the port.
struct ComPort {
  uint32_t handle;
  int16_t port;                                   // 0..40
};

// Settings codes of a port's last open.
struct ComPortSettings {
  uint8_t baudCode;    // 1..10: 300 600 1200 2400 4800 9600 19200 38400 57600 115200
  uint8_t parityCode;  // 0 N, 1 O, 2 E, 3 M, 4 S
  uint8_t dataBits;    // 4..8
  uint8_t stopCode;    // 1 one, 3 one and a half, 2 two
};

void ComPort_Init(ComPort* p);
bool ComPort_IsOpen(const ComPort* p);

// 1 success, 0 refusal (bad text, port in use, no device, settings refused).
// A record that is already open answers 1 and nothing changes.
int ComPort_Open(ComPort* p, const char* text);
// Why the last ComPort_Open of the calling thread refused, in the user's
// words ("/dev/ttyUSB0: No such file or directory"); "" after a success.
const char* ComPort_OpenFailure();
void ComPort_Close(ComPort* p);

// n when all n bytes were queued; 0 when none were: closed record, n of 0 or
// above 2048, or no room (then after an 11 ms wait).
int ComPort_Write(ComPort* p, int n, const void* bytes);

// Bytes read (0..n), never waits.
int ComPort_Read(ComPort* p, int n, void* buffer);

// Discards what the device has received.
void ComPort_PurgeInput(ComPort* p);

// The port is open and its received count (refreshed by every read and by
// the transmit thread's turns) is above 0.
bool ComPort_HasInput(ComPort* p);
// The descriptor that turns readable when input arrives, for a wait on it;
// -1 when the port is closed or has none (the in-process line).
int ComPort_InputFd(const ComPort* p);

// Port number 0..40 held open by some record.
bool ComPort_IsInUse(int port);

// Parses a settings text without opening anything: the port number and the
// codes. False when the text is refused.
bool ComPort_ParseSettings(const char* text, int* port, ComPortSettings* out);

// The line settings an open applies: raw, no flow control, reads that answer
// at once, and the nearest the host has to the codes (starting from *t as
// the device reported it). False for codes outside their ranges.
bool ComPort_LineSettings(const ComPortSettings& s, termios* t);

// Settings codes of the port's last successful open (all zero when never
// opened); false for a port number outside 0..40.
bool ComPort_LastSettings(int port, ComPortSettings* out);

// Bytes queued in the port's ring and not yet out on the device.
uint32_t ComPort_Queued(int port);

// Tests: while held, transmit threads take nothing from their rings.
void ComPort_HoldTransmit(bool hold);
