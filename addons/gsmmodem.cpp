/*
 * Drives a modem with AT commands over a serial port through step functions that are called again
 * with the current clock until they report an end. The state lives in one static record, and an
 * activity has to claim it before using the line and release it afterwards. Commands go out
 * through GsmModem_Command, which writes the text in one call and collects the reply over later
 * ones until the line falls quiet. Lines are scanned as they arrive, and message notices in them
 * fill a queue that GsmModem_ReadSmsStep empties one message at a time. Start-up, signal polling
 * and listening are driven by GsmModem_Poll, so it has to be called regularly.
 */
#include "addons/gsmmodem.h"

#include <cstdio>
#include <cstring>

#include "platform/debugprint.h"

namespace {

GsmModem g_modem;
// Kept outside the record, because opening and closing zero the record and would start the count
// again.
uint32_t g_generation = 0;

constexpr char kCtrlZ = 0x1A;

// Succeeds on a free modem and again for the activity that already holds it, so a step function
// can claim at each call.
bool Claim(GsmModem* m, int16_t owner) {
  if (m->busy && m->owner != owner) return false;
  m->busy = 1;
  m->owner = owner;
  return true;
}

// Also forgets an awaited reply and the tries made, so that the next owner's first command call
// sends its text instead of reading for an old one.
void Release(GsmModem* m) {
  m->busy = 0;
  m->waiting = 0;
  m->tries = 0;
}

// A decimal storage index at s (blanks first); -1 without digits or above
// the largest index. *end := the first character after it.
int32_t ParseIndex(const char* s, const char** end) {
  while (*s == ' ') ++s;
  int32_t v = 0;
  const char* p = s;
  for (; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    // Tested after each digit, so a long run of digits ends here instead of growing v without
    // limit. *end is left as it was, so callers check the result before they use *end.
    if (v > kGsmMaxStoreIndex) return -1;
  }
  *end = p;
  return p == s ? -1 : v;
}

// One line of a reply: new-message indications, stored-message listings
// (received ones only: status 0 unread, 1 read) and the expected text.
void ScanLine(GsmModem* m) {
  // Append keeps lineLength at or below kGsmLineSize - 1, which leaves room for this zero.
  m->line[m->lineLength] = 0;
  const char* s = m->line;
  while (*s == ' ') ++s;
  const char* end = nullptr;
  if (std::strncmp(s, "+CMTI:", 6) == 0) {
    if (const char* comma = std::strchr(s + 6, ',')) {
      int32_t index = ParseIndex(comma + 1, &end);
      if (index >= 0) GsmModem_QueueNewSms(m, index);
    }
  } else if (std::strncmp(s, "+CMGL:", 6) == 0) {
    // For "+CMGL: 3,1,,24" the index is 3 with end at the comma, then the status is 1, so message
    // 3 is queued.
    int32_t index = ParseIndex(s + 6, &end);
    if (index >= 0 && *end == ',') {
      int32_t stat = ParseIndex(end + 1, &end);
      if (stat == 0 || stat == 1) GsmModem_QueueNewSms(m, index);
    }
  }
  // Noted line by line as well, because the reply buffer stops taking bytes when it is full and an
  // "OK" after a long listing would be missing there.
  if (m->expected[0] != 0 && std::strstr(s, m->expected) != nullptr) m->expectSeen = 1;
}

// Feeds a byte to two buffers. The reply keeps line ends and gets a blank for a zero byte, which
// would otherwise end the string searches early; the line buffer leaves out '\r' and is scanned at
// '\n'. Bytes that do not fit are dropped, but the line end is still acted on.
void Append(GsmModem* m, uint8_t b) {
  if (m->replyLength < kGsmReplySize - 1) {
    m->reply[m->replyLength++] = b == 0 ? ' ' : static_cast<char>(b);
    m->reply[m->replyLength] = 0;
  }
  if (b == '\n') {
    ScanLine(m);
    m->lineLength = 0;
  } else if (b != '\r' && m->lineLength < kGsmLineSize - 1) {
    m->line[m->lineLength++] = static_cast<char>(b);
  }
}

void ClearReply(GsmModem* m) {
  m->collecting = 0;
  m->replyLength = 0;
  m->reply[0] = 0;
  m->lineLength = 0;
  m->expectSeen = 0;
}

void StartCollection(GsmModem* m, uint32_t now, uint16_t firstByteMs, uint16_t quietMs,
                     const char* expected) {
  ClearReply(m);
  m->waiting = 1;
  // Starting at the present time lets one field measure both the wait for the first byte and,
  // later, the quiet time after the last one.
  m->lastByte = now;
  m->firstByteMs = firstByteMs;
  m->quietMs = quietMs;
  std::snprintf(m->expected, sizeof m->expected, "%s", expected);
}

void PrintReply(const GsmModem* m) {
  // PinStep sets this flag around the PIN command, which keeps its reply out of the debug output.
  if (m->secret) return;
  char hex[2 * 64 + 1];
  // Printed in pieces of 64 bytes, as hex has room for 128 digits and the zero: a reply of 150
  // bytes gives 64, 64 and 22.
  for (int at = 0; at < m->replyLength; at += 64) {
    int n = m->replyLength - at < 64 ? m->replyLength - at : 64;
    HexEncodeBytes(reinterpret_cast<const uint8_t*>(m->reply + at), n, hex);
    Debug_Print("GSM reply %s", hex);
  }
}

// Collects the reply: 0 in progress, 1 complete, -1 no first byte in time.
// Whatever has arrived is taken at once; the reply ends when the quiet time
// passes after the last byte.
int ReadReply(GsmModem* m, uint32_t now) {
  uint8_t buf[256];
  int n = ComPort_Read(&m->port, sizeof buf, buf);
  if (n > 0) {
    m->collecting = 1;
    m->lastByte = now;
    GsmModem_TakeBytes(m, buf, n);
    return 0;
  }
  // The unsigned difference stays right when the clock wraps: now 5 and lastByte 0xFFFFFFFB give
  // 10.
  uint32_t idle = now - m->lastByte;
  if (!m->collecting) return idle >= m->firstByteMs ? -1 : 0;
  if (idle < m->quietMs) return 0;
  if (m->lineLength != 0) ScanLine(m);  // a last line without its end (the "> " prompt)
  PrintReply(m);
  if (std::strcmp(m->reply, "\r\n") == 0) {
    // lastByte stays at the time of the line end, so the wait for a first byte runs from there.
    ClearReply(m);  // a bare line end: collect again
    return 0;
  }
  return 1;
}

// Ends a start-up attempt. The step goes back to 0, so the next attempt begins with the first
// command, while pinRejected is kept.
int Fail(GsmModem* m, int32_t error) {
  m->error = error;
  m->startStep = 0;
  Release(m);
  return -1;
}

struct StartupRow {
  const char* text;
  uint16_t firstByteMs, quietMs;
};
// The order matters: rows 3 (PIN query) and 4 (PIN entry) are addressed by number, so a row put in
// before them would shift both. Row 4 has no text because PinStep builds the command; only its
// times are used.
constexpr StartupRow kStartup[] = {
    {"AT", 500, 100},        {"AT&F", 1000, 100},      {"ATE0", 500, 50},
    {"AT+CPIN?", 500, 50},   {nullptr, 5000, 100},     {"AT+CLIP=1", 500, 50},
    {"AT+CMEE=1", 500, 50},  {"AT+CMGF=0", 500, 50},   {"AT+CPMS=\"SM\",\"SM\",\"SM\"", 500, 50},
    {"AT+CNMI=2,1", 500, 50},
};
constexpr uint8_t kStartupSteps = sizeof kStartup / sizeof kStartup[0];
constexpr uint8_t kPinStep = 4;

// The PIN entry: sent once; a PIN the SIM refuses is not entered again, so
// the start-up's retries never use up the SIM's attempts.
int PinStep(GsmModem* m, uint32_t now) {
  if (!m->waiting) {
    // Without a stored PIN, or after a refusal, the start-up fails here at each attempt until
    // GsmModem_SetPin is given a different PIN.
    if (m->pin[0] == 0 || m->pinRejected) return Fail(m, kGsmErrPinEntry);
    std::snprintf(m->command, sizeof m->command, "AT+CPIN=\"%s\"", m->pin);
  }
  const StartupRow& row = kStartup[kPinStep];
  m->secret = 1;
  int r = GsmModem_Command(m, now, m->command, row.firstByteMs, row.quietMs, "OK", 1);
  if (r == kGsmPending) return 0;
  m->secret = 0;
  // A missing answer marks the PIN as refused too, since the attempt may have counted all the
  // same.
  if (r != kGsmFound) {
    m->pinRejected = 1;
    return Fail(m, kGsmErrPinEntry);
  }
  m->startStep = kPinStep + 1;
  return 0;
}

// Signal poll; false when it could not take the modem.
bool SignalStep(GsmModem* m, uint32_t now) {
  if (!Claim(m, kGsmOwnerSignal)) return false;
  int r = GsmModem_Command(m, now, "AT+CSQ", 1000, 100, "OK", 1);
  if (r == kGsmPending) return true;
  if (r == kGsmFound) {
    if (const char* at = std::strstr(m->reply, "+CSQ:")) {
      const char* end = nullptr;
      int32_t v = ParseIndex(at + 5, &end);
      // "+CSQ: 17,0" gives 17. Without a number in range and a comma after it, the previous
      // reading stays.
      if (v >= 0 && v <= 255 && *end == ',') m->signal = static_cast<uint8_t>(v);
    }
  } else if (r == kGsmNoReply) {
    // Silence makes the modem not ready, so GsmModem_Poll goes through the whole start-up again.
    m->ready = 0;
    m->signal = 0;
    m->error = kGsmErrSilent;
  }
  // A refused poll counts as a poll too, so a modem that refuses it is
  // asked again only after the period.
  m->lastSignal = now;
  m->signalPolled = 1;
  Release(m);
  return true;
}

// Between other activities: list stored messages when a sweep is due, else
// listen for indications without sending anything.
void ListenStep(GsmModem* m, uint32_t now) {
  if (!m->ready || !Claim(m, kGsmOwnerListen)) return;
  // Chosen at the start of a round and kept to its end, 2 for a listing and 1 for listening, so
  // that the reply is read by the branch that began it.
  if (!m->waiting && m->listening == 0) m->listening = m->sweepPending ? 2 : 1;
  if (m->listening == 2) {
    int r = GsmModem_Command(m, now, "AT+CMGL=4", 5000, 500, "OK", 1);
    if (r == kGsmPending) return;
    // Cleared whatever the result was: ScanLine has already queued the messages while the listing
    // came in.
    m->sweepPending = 0;
  } else {
    if (!m->waiting) {
      // Nothing is sent. The round ends after 1000 ms without a byte, or 650 ms after the last
      // byte, and until then other activities cannot claim the modem.
      StartCollection(m, now, 1000, 650, "");
      return;
    }
    if (ReadReply(m, now) == 0) return;
  }
  m->listening = 0;
  Release(m);
}

}  // namespace

// Finds the line after the "+CMGR:" header and decodes its hex digits into m->pdu, returning the
// decoder's result. The digits must be followed by a line end, so a reply cut off in the middle of
// them gives -1.
int GsmModem_ReplyPdu(GsmModem* m) {
  const char* h = std::strstr(m->reply, "+CMGR:");
  const char* eol = h ? std::strchr(h, '\n') : nullptr;
  if (eol == nullptr) return -1;
  const char* p = eol + 1;
  while (*p == '\r' || *p == '\n' || *p == ' ') ++p;
  const char* q = p;
  while ((*q >= '0' && *q <= '9') || (*q >= 'A' && *q <= 'F') || (*q >= 'a' && *q <= 'f')) ++q;
  if (*q != '\r' && *q != '\n') return -1;
  return HexDecodeBytes(p, static_cast<int>(q - p), m->pdu, kSmsMaxPdu);
}

void GsmModem_TakeBytes(GsmModem* m, const uint8_t* bytes, int n) {
  for (int i = 0; i < n; ++i) Append(m, bytes[i]);
}

GsmModem* GsmModem_Open(int32_t port) {
  // A second opening of the same port shares the running modem and its generation; a different
  // port is refused until the modem is closed.
  if (ComPort_IsOpen(&g_modem.port)) return g_modem.port.port == port ? &g_modem : nullptr;
  if (port < 0 || port >= kComPortCount) return nullptr;
  char text[32];
  std::snprintf(text, sizeof text, "COM%d:115200,N,8,1", static_cast<int>(port));
  ComPort p;
  ComPort_Init(&p);
  if (ComPort_Open(&p, text) != 1) return nullptr;
  // Done only after the port has opened, so a failed opening leaves the record untouched. The port
  // is copied in afterwards, as the clearing would wipe it.
  std::memset(&g_modem, 0, sizeof g_modem);
  g_modem.port = p;
  if (++g_generation == 0) ++g_generation;
  g_modem.generation = g_generation;
  g_modem.owner = kGsmOwnerNone;
  // Bytes received before the opening would otherwise be taken for the reply to the first command.
  ComPort_PurgeInput(&g_modem.port);
  return &g_modem;
}

GsmModem* GsmModem_Get() { return ComPort_IsOpen(&g_modem.port) ? &g_modem : nullptr; }

void GsmModem_Close() {
  if (ComPort_IsOpen(&g_modem.port)) ComPort_Close(&g_modem.port);
  // This also drops the PIN, the queue and any activity half done. Messages still in the modem's
  // store are found again by the sweep that follows the next start-up.
  std::memset(&g_modem, 0, sizeof g_modem);
  g_modem.owner = kGsmOwnerNone;
}

bool GsmModem_IsReady(const GsmModem* m) { return m != nullptr && m->ready; }
uint8_t GsmModem_SignalQuality(const GsmModem* m) { return m ? m->signal : 0; }
int32_t GsmModem_LastError(const GsmModem* m) { return m ? m->error : kGsmErrNoModem; }

// Anything but 4 to kGsmPinMax digits is stored as no PIN. The refusal mark is lifted only when
// the PIN differs from the stored one, so handing over the same PIN again does not lead to another
// attempt.
void GsmModem_SetPin(GsmModem* m, const char* pin, int length) {
  char next[kGsmPinMax + 1] = {};
  bool digits = length >= 4 && length <= kGsmPinMax;
  for (int i = 0; digits && i < length; ++i) digits = pin[i] >= '0' && pin[i] <= '9';
  if (digits) std::memcpy(next, pin, static_cast<size_t>(length));
  if (std::strcmp(next, m->pin) != 0) {
    std::memcpy(m->pin, next, sizeof next);
    m->pinRejected = 0;
  }
}

bool GsmModem_HasSms(const GsmModem* m) { return m != nullptr && m->queueCount != 0; }

// Returns the index plus 1, so that 0 can mean an empty queue: storage index 0 comes back as 1.
uint32_t GsmModem_NextSmsIndex(const GsmModem* m) {
  if (m == nullptr || m->queueCount == 0) return 0;
  return static_cast<uint32_t>(m->queue[m->queueHead]) + 1;
}

void GsmModem_QueueNewSms(GsmModem* m, int32_t index) {
  if (index < 0 || index > kGsmMaxStoreIndex) return;
  // The same message can be reported by a notice and by a sweep, so an index already queued is not
  // added again.
  for (int i = 0; i < m->queueCount; ++i) {
    if (m->queue[(m->queueHead + i) % kGsmQueueSize] == index) return;
  }
  if (m->queueCount == kGsmQueueSize) {
    // The index itself is dropped; the flag makes GsmModem_RemoveSms ask for a sweep, which finds
    // the message again.
    m->queueOverflow = 1;
    return;
  }
  m->queue[(m->queueHead + m->queueCount) % kGsmQueueSize] = index;
  ++m->queueCount;
}

// Takes the index out at whatever place it has and closes the gap in order, with the head unmoved:
// 4, 7, 9 without 7 becomes 4, 9.
void GsmModem_RemoveSms(GsmModem* m, int32_t index) {
  int32_t rest[kGsmQueueSize];
  int kept = 0;
  bool found = false;
  for (int i = 0; i < m->queueCount; ++i) {
    int32_t v = m->queue[(m->queueHead + i) % kGsmQueueSize];
    if (!found && v == index) {
      found = true;
    } else {
      rest[kept++] = v;
    }
  }
  if (!found) return;
  for (int i = 0; i < kept; ++i) m->queue[(m->queueHead + i) % kGsmQueueSize] = rest[i];
  m->queueCount = static_cast<uint8_t>(kept);
  // The sweep waits until the queue is empty, so that the messages it lists have room.
  if (kept == 0 && m->queueOverflow) {
    m->queueOverflow = 0;
    m->sweepPending = 1;
  }
}

// The caller must hold the claim and repeat the call with the same arguments while the result is
// kGsmPending. Only silence leads to another sending, up to tries in all; a reply without the
// expected text is reported at once as kGsmNotFound.
int GsmModem_Command(GsmModem* m, uint32_t now, const char* text, uint16_t firstByteMs,
                     uint16_t quietMs, const char* expected, uint8_t tries) {
  if (!m->waiting) {
    char out[kGsmReplySize + 2];
    size_t n = std::strlen(text);
    if (n > kGsmReplySize - 1) return kGsmNoReply;
    std::memcpy(out, text, n);
    // Ctrl-Z ends a message body by itself, so no carriage return is added after it.
    if (n == 0 || text[n - 1] != kCtrlZ) out[n++] = '\r';
    if (ComPort_Write(&m->port, static_cast<int>(n), out) != static_cast<int>(n)) return kGsmPending;
    ++m->tries;
    StartCollection(m, now, firstByteMs, quietMs, expected);
    return kGsmPending;
  }
  int r = ReadReply(m, now);
  if (r == 0) return kGsmPending;
  m->waiting = 0;
  if (r < 0 && m->tries < tries) return kGsmPending;  // sent again at the next call
  m->tries = 0;
  if (r < 0) return kGsmNoReply;
  bool found = expected[0] != 0 && (std::strstr(m->reply, expected) != nullptr || m->expectSeen);
  return found ? kGsmFound : kGsmNotFound;
}

// Works through kStartup one command at a time and returns 0 in progress, 1 when ready and -1 on
// failure. The claim is kept from step to step, so no other activity sends in between.
int GsmModem_StartupStep(GsmModem* m, uint32_t now) {
  if (!Claim(m, kGsmOwnerStartup)) return 0;
  uint8_t step = m->startStep;
  if (step >= kStartupSteps) step = m->startStep = 0;
  if (step == kPinStep) return PinStep(m, now);
  const StartupRow& row = kStartup[step];
  int r = GsmModem_Command(m, now, row.text, row.firstByteMs, row.quietMs, "OK", 3);
  if (r == kGsmPending) return 0;
  if (r != kGsmFound) {
    return Fail(m, step == 0 ? kGsmErrSilent : step == 3 ? kGsmErrPinQuery : kGsmErrStartup);
  }
  uint8_t next = step + 1;
  // The PIN query decides the way on: "SIM PIN" leads to step 4, while "READY" skips it and goes
  // to step 5.
  if (step == 3) {
    if (std::strstr(m->reply, "SIM PIN") != nullptr) {
      next = kPinStep;
    } else if (std::strstr(m->reply, "READY") != nullptr) {
      next = kPinStep + 1;
    } else {
      return Fail(m, kGsmErrPinQuery);  // no SIM, or it wants something other than the PIN
    }
  }
  if (next < kStartupSteps) {
    m->startStep = next;
    return 0;
  }
  m->startStep = 0;
  m->ready = 1;
  m->error = 0;
  m->sweepPending = 1;  // messages that came while the modem was off
  Release(m);
  return 1;
}

void GsmModem_Poll(GsmModem* m, uint32_t now) {
  bool signalRunning = m->busy && m->owner == kGsmOwnerSignal;
  bool due = m->ready && (!m->signalPolled || now - m->lastSignal > kGsmSignalPeriodMs);
  // When a poll is due but another activity has the modem, the call goes on to ListenStep, so that
  // a listening round can finish and make room.
  if ((signalRunning || due) && SignalStep(m, now)) return;
  if (!m->ready) {
    GsmModem_StartupStep(m, now);
    return;
  }
  ListenStep(m, now);
}

// Steps 0, 1, 2 and 4 select PDU mode, encode the message, announce its length and send the body.
// The result is 0 in progress, 1 sent and negative on failure. The phone number and the text are
// read in step 1 only; after that m->pdu is used.
int GsmModem_SendSmsStep(GsmModem* m, uint32_t now, const char* phone, const void* text,
                         int textLength, int dcs) {
  bool mine = m->busy && m->owner == kGsmOwnerSend;
  // Not ready without an error means that the start-up is still under way, so the sender waits.
  if (!mine && !m->ready) return m->error != 0 ? kGsmSendModemError : 0;
  if (!Claim(m, kGsmOwnerSend)) return 0;
  int r;
  switch (m->sendStep) {
    case 0:
      r = GsmModem_Command(m, now, "AT+CMGF=0", 500, 50, "OK", 3);
      if (r == kGsmPending) return 0;
      if (r != kGsmFound) break;
      m->sendStep = 1;
      [[fallthrough]];
    case 1:
      m->pduLength = SmsPdu_EncodeSubmit(nullptr, phone, text, textLength, m->pdu, kSmsMaxPdu, dcs);
      if (m->pduLength <= 0) {
        m->sendStep = 0;
        Release(m);
        return kGsmSendEncode;
      }
      // AT+CMGS wants the length without the service centre field, here a single byte: a PDU of 24
      // bytes is announced as 23.
      std::snprintf(m->command, sizeof m->command, "AT+CMGS=%d", static_cast<int>(m->pduLength - 1));
      m->sendStep = 2;
      return 0;
    case 2:
      r = GsmModem_Command(m, now, m->command, 1000, 500, ">", 3);
      if (r == kGsmPending) return 0;
      if (r != kGsmFound) break;
      HexEncodeBytes(m->pdu, m->pduLength, m->command);
      {
        size_t n = std::strlen(m->command);
        m->command[n] = kCtrlZ;
        m->command[n + 1] = 0;
      }
      m->sendStep = 4;
      return 0;
    case 4:
      // Tried only once: after a lost answer the message may already be on its way, and a second
      // body could send it twice.
      r = GsmModem_Command(m, now, m->command, 30000, 10, "+CMGS", 1);
      if (r == kGsmPending) return 0;
      if (r != kGsmFound) break;
      m->sendStep = 0;
      Release(m);
      return 1;
    default:
      break;
  }
  int failed = m->sendStep;
  m->sendStep = 0;
  Release(m);
  // Step 0 becomes -1, because 0 would mean in progress; a failure in step 2 gives -2 and in step
  // 4 gives -4.
  return -(failed == 0 ? 1 : failed);
}

void GsmModem_AbortSend(GsmModem* m) {
  if (m == nullptr) return;
  if (m->busy && m->owner == kGsmOwnerSend) Release(m);
  // Otherwise the next message would carry on in the middle of the aborted one.
  m->sendStep = 0;
}

// Reads and decodes the message in step 1, deletes it from the store in step 2 and then returns 1
// with the result in m->sms.
int GsmModem_ReadSmsStep(GsmModem* m, uint32_t now, uint32_t indexPlus1) {
  if (indexPlus1 == 0) return kGsmReadNoIndex;
  // The index has to match as well, so a caller asking for a different message is told that the
  // modem is taken.
  bool mine = m->busy && m->owner == kGsmOwnerRead && m->readIndex == indexPlus1;
  if (!mine && (!m->ready || m->busy)) return kGsmReadTaken;
  int32_t index = static_cast<int32_t>(indexPlus1 - 1);
  if (!mine) {
    // Cannot fail here, since a busy modem has already been turned away above.
    Claim(m, kGsmOwnerRead);
    m->readIndex = indexPlus1;
    m->readStep = 1;
    std::memset(&m->sms, 0, sizeof m->sms);
    std::snprintf(m->command, sizeof m->command, "AT+CMGR=%d", static_cast<int>(index));
  }
  if (m->readStep == 1) {
    int r = GsmModem_Command(m, now, m->command, 5000, 500, "+CMGR", 3);
    if (r == kGsmPending) return 0;
    int n = r == kGsmFound ? GsmModem_ReplyPdu(m) : -1;
    if (n < 0) {
      // No such message, no answer or a reply cut short: give the index up
      // (a later sweep finds the message again if it is still stored).
      m->readStep = 0;
      m->readIndex = 0;
      Release(m);
      GsmModem_RemoveSms(m, index);
      return kGsmReadFailed;
    }
    GsmSms& s = m->sms;
    s.decoded = SmsPdu_DecodeDeliver(m->pdu, n, s.sender, sizeof s.sender, s.text, sizeof s.text,
                                     &s.encoding);
    s.length = s.decoded > 0 ? s.decoded : 0;
    // A message that cannot be decoded still goes through the delete and is handed over with its
    // negative code, so it does not stay at the head of the queue.
    if (s.decoded < 0) std::memset(s.text, 0, sizeof s.text);
    // The delete comes only after the message is held in m->sms, so a failed read leaves it in the
    // store.
    std::snprintf(m->command, sizeof m->command, "AT+CMGD=%d", static_cast<int>(index));
    m->readStep = 2;
    return 0;
  }
  int r = GsmModem_Command(m, now, m->command, 5000, 50, "OK", 3);
  if (r == kGsmPending) return 0;
  // Delivered even when the delete failed: the message stays stored and a
  // later sweep would offer it again rather than lose it.
  m->readStep = 0;
  m->readIndex = 0;
  Release(m);
  GsmModem_RemoveSms(m, index);
  return 1;
}
