// The GSM modem on one serial port: its AT dialogues as state machines that
// advance one step per call from the VM cycle (no thread, no call waits),
// its start-up, signal poll, listening for new-message indications, sending
// and reading SMS in PDU mode. One modem exists in the system.
//
// Every routine takes the caller's millisecond tick `now`; timeouts are
// unsigned tick differences, so tests drive time by hand.
#pragma once

#include <cstdint>

#include "addons/smspdu.h"
#include "platform/comport.h"

// Activities that hold the modem.
enum GsmOwner : int16_t {
  kGsmOwnerStartup = 0,
  kGsmOwnerSend = 1,
  kGsmOwnerRead = 2,
  kGsmOwnerSignal = 3,
  kGsmOwnerListen = 4,
  kGsmOwnerNone = 5,
};

// Command engine answers.
constexpr int kGsmPending = 0;
constexpr int kGsmFound = 2;
constexpr int kGsmNotFound = 3;
constexpr int kGsmNoReply = 4;

// Modem errors (GSM_OPEN's STATUS).
constexpr int32_t kGsmErrSilent = -1;
constexpr int32_t kGsmErrPinQuery = -2;
constexpr int32_t kGsmErrPinEntry = -3;
constexpr int32_t kGsmErrStartup = -4;
constexpr int32_t kGsmErrNoPort = -5;
constexpr int32_t kGsmErrNoModem = -6;

// Send step answers besides 0 (in progress) and 1 (sent).
constexpr int kGsmSendModemError = -10;
constexpr int kGsmSendEncode = -11;
// Read step answers besides 0 (in progress) and 1 (read).
constexpr int kGsmReadTaken = -1;
constexpr int kGsmReadFailed = -2;
constexpr int kGsmReadNoIndex = -3;

constexpr int kGsmReplySize = 512;
constexpr int kGsmLineSize = 64;
constexpr int kGsmQueueSize = 8;
constexpr int kGsmPinMax = 8;
constexpr uint32_t kGsmSignalPeriodMs = 5000;
constexpr int kGsmMaxStoreIndex = 65535;

// A message read from storage.
struct GsmSms {
  char sender[32];
  uint8_t text[kSmsMaxUserData + 22];  // body and its terminator
  int32_t length;                      // body bytes
  int32_t encoding;                    // kSmsText*
  int32_t decoded;                     // the decode's answer (< 0: could not be decoded)
};

struct GsmModem {
  ComPort port;
  uint32_t generation;  // names this opening (never 0 while open)
  char reply[kGsmReplySize];
  uint16_t replyLength;
  char line[kGsmLineSize];  // the reply's current line, for indications
  uint16_t lineLength;
  char command[kGsmReplySize];  // next command text
  uint8_t busy;
  int16_t owner;
  uint8_t waiting, collecting, expectSeen, listening;
  uint8_t secret;  // the reply may echo the PIN: it is not printed
  char expected[8];
  uint8_t signal;
  uint8_t tries;
  uint8_t startStep, signalStep, sendStep, readStep;
  uint32_t lastByte;
  uint16_t firstByteMs, quietMs;
  char pin[kGsmPinMax + 1];
  uint8_t pinRejected;  // the SIM refused this PIN: it is not entered again
  int32_t queue[kGsmQueueSize];  // storage indexes announced or found
  uint8_t queueCount, queueHead;
  uint8_t queueOverflow;  // an index did not fit: sweep storage once the queue drains
  uint8_t sweepPending;   // list stored messages when the modem is next free
  uint8_t ready;
  int32_t error;
  uint32_t lastSignal;
  uint8_t signalPolled;
  uint32_t readIndex;  // index + 1 of the read in progress
  GsmSms sms;
  uint8_t pdu[384];
  int32_t pduLength;
};

// Opens "COM<port>:115200,N,8,1" and discards pending input; the record, or
// null when the port does not open. An open modem on the same port is
// answered as it is; one on another port is refused.
GsmModem* GsmModem_Open(int32_t port);
// The record while its port is open, else null.
GsmModem* GsmModem_Get();
// Closes the port and clears the whole record; an activity in progress ends.
void GsmModem_Close();

bool GsmModem_IsReady(const GsmModem* m);
uint8_t GsmModem_SignalQuality(const GsmModem* m);
int32_t GsmModem_LastError(const GsmModem* m);
// Stores the PIN: 4 to 8 digits; anything else is kept as "no PIN" (the
// start-up then fails at the PIN entry without sending it). A new PIN may
// be entered again after one the SIM refused.
void GsmModem_SetPin(GsmModem* m, const char* pin, int length);
bool GsmModem_HasSms(const GsmModem* m);
// The queue's head as storage index + 1; 0 when empty.
uint32_t GsmModem_NextSmsIndex(const GsmModem* m);

// The AT engine: sends `text` (and a CR, except after a closing Ctrl-Z),
// then collects the reply. Answers kGsmPending, kGsmFound, kGsmNotFound or
// kGsmNoReply (after the last of `tries` sends).
int GsmModem_Command(GsmModem* m, uint32_t now, const char* text, uint16_t firstByteMs,
                     uint16_t quietMs, const char* expected, uint8_t tries);

// Received bytes into the reply (at most 511 characters kept): each
// completed line is scanned for "+CMTI:" and "+CMGL:" and the expected text.
void GsmModem_TakeBytes(GsmModem* m, const uint8_t* bytes, int n);
// The PDU line after "+CMGR:" in the reply, as octets in m->pdu; -1 when it
// is missing, not hexadecimal, too long or cut off by the end of the reply.
int GsmModem_ReplyPdu(GsmModem* m);

// Indexes of new messages: a value already queued is not queued twice; one
// that does not fit marks a storage sweep for when the queue drains.
void GsmModem_QueueNewSms(GsmModem* m, int32_t index);
void GsmModem_RemoveSms(GsmModem* m, int32_t index);

// Activities. Start-up: 1 completed, 0 in progress, -1 failed (error set).
int GsmModem_StartupStep(GsmModem* m, uint32_t now);
// One poll from GSM_OPEN: signal poll, start-up, storage sweep, listening.
void GsmModem_Poll(GsmModem* m, uint32_t now);
// Send: 0 in progress, 1 sent, -10 not ready with an error, -11 the message
// could not be encoded, -1, -2, -4 the step that failed.
int GsmModem_SendSmsStep(GsmModem* m, uint32_t now, const char* phone, const void* text,
                         int textLength, int dcs);
// Aborts a send in progress (the sender that ran it is gone).
void GsmModem_AbortSend(GsmModem* m);
// Read of storage index + 1: 1 done (m->sms holds it), 0 in progress, -1
// taken or not ready, -2 failed (the index is given up), -3 no index.
int GsmModem_ReadSmsStep(GsmModem* m, uint32_t now, uint32_t indexPlus1);
