/*
 * Serves three function blocks that share one modem and run inside the VM cycle. An entry point
 * deals with the instance commands special to its block and leaves the rest to Handle, which
 * answers the common commands and calls the block's run function with a Pins view of the operand
 * table. No run function loops until the modem replies: each run moves the modem on by at most one
 * step and keeps its progress in the instance bytes. Sending instances also share a claim, held in
 * a global, so that one message is finished before the next one starts.
 */
#include "addons/gsmblocks.h"

#include <algorithm>
#include <cstring>

#include "addons/codepage.h"
#include "addons/gsmmodem.h"
#include "kernel/database.h"
#include "kernel/vmstring.h"
#include "platform/bytes.h"

namespace {

// Operand access of one call: an index outside its table reads 0 and
// writes nothing, an output is not written while its lock bit is set.
struct Pins {
  Z9Database* db;
  const uint8_t* ops;

  uint16_t Op(int k) const { return z9::LoadLE16(ops + 2 * k); }

  // Finds the bytes of operand k in one of two ways. When the database has instance memory, the
  // operand's index picks a 32-bit offset from the VAR32 table and the result points into that
  // memory; otherwise the variable is looked up by type and index. On null, the readers built on
  // this give 0 and the setters do nothing.
  uint8_t* Var(int k, uint16_t type, uint32_t width) const {
    uint16_t index = Op(k);
    if (db->table[Z9DB_INSTMEM].rawSize != 0) {
      if (index >= db->table[Z9DB_VAR32].capacity) return nullptr;
      uint32_t off = z9::LoadLE32(Z9Db_Table(db, Z9DB_VAR32) + 4u * index);
      uint32_t size = db->table[Z9DB_INSTMEM].rawSize;
      // Compared by subtraction so that a huge offset cannot wrap around. With size 100, offset 98
      // and width 4, only 2 bytes are left and the operand is refused; off > size is tested first
      // so that size - off cannot go below zero.
      if (off > size || width > size - off) return nullptr;
      return Z9Db_Table(db, Z9DB_INSTMEM) + off;
    }
    return static_cast<uint8_t*>(Z9Db_GetVarPtr(db, type, index, nullptr, nullptr));
  }
  // The lock byte is found with the same index as the variable, and the caller passes the bit that
  // belongs to the width it writes. An index beyond the lock table counts as not locked.
  bool Locked(int k, uint8_t bit) const {
    uint16_t index = Op(k);
    if (index >= Z9Db_TableSize(db->table[Z9DB_LOCKS])) return false;
    return (Z9Db_Table(db, Z9DB_LOCKS)[index] & bit) != 0;
  }

  bool Bool(int k) const {
    const uint8_t* p = Var(k, Z9TYPE_BOOL, 1);
    return p != nullptr && *p != 0;
  }
  int32_t Dint(int k) const {
    const uint8_t* p = Var(k, Z9TYPE_DINT, 4);
    return p ? static_cast<int32_t>(z9::LoadLE32(p)) : 0;
  }
  void SetBool(int k, bool v) const {
    uint8_t* p = Var(k, Z9TYPE_BOOL, 1);
    if (p && !Locked(k, Z9LOCK_8BIT)) *p = v ? 1 : 0;
  }
  void SetUsint(int k, uint8_t v) const {
    uint8_t* p = Var(k, Z9TYPE_USINT, 1);
    if (p && !Locked(k, Z9LOCK_8BIT)) *p = v;
  }
  // Stores the low 16 bits, so v has to lie between -32768 and 32767 to arrive unchanged.
  void SetInt(int k, int32_t v) const {
    uint8_t* p = Var(k, Z9TYPE_INT, 2);
    if (p && !Locked(k, Z9LOCK_16BIT)) z9::StoreLE16(p, static_cast<uint16_t>(static_cast<int16_t>(v)));
  }
  // STRING operand k's text (length cut to its capacity); 0 for none.
  int Text(int k, const char** chars) const {
    const uint8_t* s = Z9VMStr_Ptr(db, Op(k));
    *chars = s ? Z9VMStr_BufChars(s) : "";
    return s ? std::min(Z9VMStr_BufLength(s), Z9VMStr_BufCapacity(s)) : 0;
  }
  uint8_t Capacity(int k) const { return Z9VMStr_Capacity(db, Op(k)); }
  void SetText(int k, const void* text, size_t n) const {
    if (!Locked(k, Z9LOCK_STRING)) Z9VMStr_AssignText(db, Op(k), static_cast<const char*>(text), n);
  }
};

// The count is the 16-bit word just before the first operand, so ops must point past it. A null
// table counts as 0 operands and therefore fails the pin check in Handle.
uint16_t OperandCount(const uint8_t* ops) { return ops == nullptr ? 0 : z9::LoadLE16(ops - 2); }

// The instance bytes of a call, or null when the command is not one the
// block acts on with them.
uint8_t* InstanceOf(Z9Database* db, VmAddr instance) {
  // Depends on the database and the address alone; the callers test the command themselves.
  return db != nullptr && instance != 0 ? VmMem_As<uint8_t>(instance) : nullptr;
}

// Answers of the commands every GSM block answers alike; true when the
// command is one of them (*answer set).
bool CommonCommand(uint16_t command, uint16_t instanceSize, int32_t* answer) {
  switch (command) {
    case Z9FB_CMD_GET_INSTANCE_SIZE:
      *answer = instanceSize;
      return true;
    case Z9FB_CMD_CHECK_TYPES:
      *answer = 1;
      return true;
    default:
      *answer = 0;
      return false;
  }
}

// --- GSM_OPEN ---------------------------------------------------------------
// EN, PORT, PIN | READY, CSQ, STATUS. Instance: open flag, the opening's
// generation (so an instance never closes a modem that another opened).

constexpr uint16_t kOpenSize = 8;
constexpr uint16_t kOpenPins = 6;

// True while the modem is open in the same opening that the instance stored. An instance that
// stored generation 3 does not own a modem opened anew as 4. An instance that opens a port already
// open receives the running generation and counts as an owner too.
bool OwnsModem(const uint8_t* inst) {
  const GsmModem* m = GsmModem_Get();
  return inst[0] != 0 && m != nullptr && m->generation == z9::LoadLE32(inst + 4);
}

// Brings the open state in line with EN first, then polls the modem and writes the outputs. A
// stale open flag is cleared before EN is looked at, so an instance whose modem was closed
// elsewhere opens it again in the same run.
void OpenRun(const Pins& p, uint8_t* inst) {
  uint32_t now = Z9Db_Status(p.db)->cycleClock;
  bool en = p.Bool(0);
  if (inst[0] != 0 && !OwnsModem(inst)) inst[0] = 0;  // closed elsewhere, or a new process
  if (en && inst[0] == 0) {
    // After a failure the flag stays 0, so the opening is tried again at each run while EN is
    // true.
    if (GsmModem* m = GsmModem_Open(p.Dint(1))) {
      inst[0] = 1;
      z9::StoreLE32(inst + 4, m->generation);
      const char* pin;
      int n = p.Text(2, &pin);
      // The PIN is handed over at the opening only; a changed input takes effect at the next one.
      GsmModem_SetPin(m, pin, n);
    } else {
      p.SetInt(5, kGsmErrNoPort);
    }
  } else if (!en && inst[0] != 0) {
    // Closed at once, whatever activity holds the modem: it ends with it.
    GsmModem_Close();
    inst[0] = 0;
    p.SetInt(5, 0);
  }
  if (inst[0] != 0) {
    GsmModem* m = GsmModem_Get();
    // Read before the poll, so STATUS shows the error as it stood before this run's step, while
    // CSQ and READY below already include that step.
    p.SetInt(5, GsmModem_LastError(m));
    GsmModem_Poll(m, now);
  }
  // Fetched again because the modem may have been closed above; both calls accept null and then
  // give 0 and false.
  const GsmModem* m = GsmModem_Get();
  p.SetUsint(4, GsmModem_SignalQuality(m));
  p.SetBool(3, GsmModem_IsReady(m));
}

// --- GSM_SEND_SMS ---------------------------------------------------------
// EN, PHONE, TEXT, CODEPAGE | STATUS.

constexpr uint16_t kSendSize = 200;
constexpr uint16_t kSendPins = 5;
// Byte offsets in the instance. The body has everything from 32 to the end, 200 - 32 = 168 bytes,
// and holds either 7-bit text or UCS-2 units, as the byte at kSendDcs tells.
constexpr int kSendNumber = 0, kSendPending = 4, kSendPrevEn = 5, kSendDcs = 6, kSendLength = 8,
              kSendPhone = 10, kSendText = 32;
// A plus sign, 20 digits and the ending zero: 1 + 20 + 1 = 22.
constexpr int kPhoneSize = 22;
static_assert(kSendText + 2 * kSmsMaxUcs2Units <= kSendSize && kSendText + kSmsMaxSeptets <= kSendSize);
static_assert(kSendPhone + kPhoneSize <= kSendText);

uint32_t g_senderCounter = 0;
// The number of the instance whose message is under way, or 0 when the next sender may start.
uint32_t g_senderClaim = 0;

uint32_t NextSenderNumber() {
  // Skips 0 when the counter wraps, because 0 means that nobody holds the claim.
  if (++g_senderCounter == 0) ++g_senderCounter;
  return g_senderCounter;
}

// A destination: an optional '+' and 1 to 20 digits.
bool PhoneValid(const char* s, int n) {
  int at = (n > 0 && s[0] == '+') ? 1 : 0;
  // Counts the digits without the sign, so a lone "+" has 1 - 1 = 0 digits and is refused.
  if (n - at < 1 || n - at > kSmsMaxAddressDigits) return false;
  for (int i = at; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// Takes a new request: the destination and the text, as they are sent.
int16_t Accept(const Pins& p, uint8_t* inst) {
  const char* phone;
  int pn = p.Text(1, &phone);
  if (pn == 0 || !PhoneValid(phone, pn)) return kGsmSendBadPhone;
  const char* text;
  int tn = p.Text(2, &text);
  int32_t page = p.Dint(3);
  uint8_t* body = inst + kSendText;
  int length;
  if (page == 0) {
    // Text beyond the septet limit is dropped without an error.
    tn = std::min(tn, kSmsMaxSeptets);
    length = SmsPdu_Latin1Fit(reinterpret_cast<const uint8_t*>(text), tn, kSmsMaxSeptets);
    std::memcpy(body, text, static_cast<size_t>(length));
    inst[kSendDcs] = kSmsDcs7Bit;
  } else {
    uint16_t units[kSmsMaxUcs2Units];
    length = CodePage_ToUtf16(page, text, tn, units, kSmsMaxUcs2Units);
    if (length < 0) return kGsmSendBadCodePage;
    std::memcpy(body, units, static_cast<size_t>(length) * 2);
    inst[kSendDcs] = kSmsDcsUcs2;
  }
  z9::StoreLE16(inst + kSendLength, static_cast<uint16_t>(length));
  // The whole field is cleared, so a short number stored after a longer one still ends in a zero;
  // it is passed on without a length.
  std::memset(inst + kSendPhone, 0, kPhoneSize);
  std::memcpy(inst + kSendPhone, phone, static_cast<size_t>(pn));
  // Set last, once the request is complete. From here on the stored copy is sent, and changes of
  // the inputs no longer affect the message.
  inst[kSendPending] = 1;
  return kGsmSendAccepted;
}

void EndSend(uint8_t* inst) {
  // The claim is freed only if this instance holds it, so a send that ends while still waiting
  // leaves the other sender's claim alone.
  inst[kSendPending] = 0;
  if (g_senderClaim == z9::LoadLE32(inst + kSendNumber)) g_senderClaim = 0;
}

// Takes a request at a rising edge of EN and, from the same run on, moves it forward by one modem
// step per run. A message once accepted goes on to its end even if EN falls.
void SendRun(const Pins& p, uint8_t* inst) {
  bool en = p.Bool(0);
  if (en && inst[kSendPrevEn] == 0 && inst[kSendPending] == 0) {
    p.SetInt(4, kGsmSendNew);
    p.SetInt(4, Accept(p, inst));
  }
  // Updated while a message is pending too, so an edge that comes then is lost: EN has to fall and
  // rise again after the send has ended.
  inst[kSendPrevEn] = en ? 1 : 0;
  if (inst[kSendPending] == 0) return;
  GsmModem* m = GsmModem_Get();
  uint32_t me = z9::LoadLE32(inst + kSendNumber);
  if (m == nullptr) {
    p.SetInt(4, kGsmSendNoModem);
    EndSend(inst);
    return;
  }
  // The modem knows only that a sender holds it, not which one. Without this test two instances
  // would run through each other's steps.
  if (g_senderClaim != 0 && g_senderClaim != me) {
    p.SetInt(4, kGsmSendWaitClaim);
    return;
  }
  g_senderClaim = me;
  uint16_t length = z9::LoadLE16(inst + kSendLength);
  uint8_t units[2 * kSmsMaxUcs2Units];  // aligned copy of the body for the encoder
  std::memcpy(units, inst + kSendText, sizeof units);
  int r = GsmModem_SendSmsStep(m, Z9Db_Status(p.db)->cycleClock,
                               reinterpret_cast<const char*>(inst + kSendPhone), units, length,
                               inst[kSendDcs]);
  if (r == 0) {
    p.SetInt(4, kGsmSendSending);
    return;
  }
  // An error of a modem that is not ready is passed on as the modem's own code; other failures are
  // reported as one refusal code.
  p.SetInt(4, r == 1 ? kGsmSendSent : r == kGsmSendModemError ? GsmModem_LastError(m) : kGsmSendRefused);
  EndSend(inst);
}

// A sender released while it holds the claim frees it and ends its send.
void SendRelease(uint8_t* inst) {
  inst[kSendPending] = 0;
  // An instance still waiting for its turn must not abort, since the message in the modem is then
  // another sender's.
  if (g_senderClaim != 0 && g_senderClaim == z9::LoadLE32(inst + kSendNumber)) {
    g_senderClaim = 0;
    GsmModem_AbortSend(GsmModem_Get());
  }
}

// Kept over a hot start or change: a fresh number, so it can never equal
// one given to a new instance, and the claim follows it.
void SendKeep(uint8_t* inst) {
  uint32_t old = z9::LoadLE32(inst + kSendNumber), fresh = NextSenderNumber();
  // Left at the old number, the claim would match no instance and hold up every sender.
  if (old != 0 && g_senderClaim == old) g_senderClaim = fresh;
  z9::StoreLE32(inst + kSendNumber, fresh);
}

// --- GSM_READ_SMS ---------------------------------------------------------
// EN, CODEPAGE | NEW, PHONE, TEXT. Instance: reading flag, index + 1.

constexpr uint16_t kReadSize = 204;
constexpr uint16_t kReadPins = 5;

void Deliver(const Pins& p, const GsmSms& s) {
  if (s.decoded == kSmsErrEmpty) return;  // nothing stored there
  p.SetBool(2, true);
  // A message that could not be decoded is still announced, with empty PHONE and TEXT.
  if (s.decoded < 0) {
    p.SetText(3, "", 0);
    p.SetText(4, "", 0);
    return;
  }
  p.SetText(3, s.sender, std::strlen(s.sender));
  if (s.encoding != kSmsTextUcs2) {
    p.SetText(4, s.text, static_cast<size_t>(s.length));
    return;
  }
  uint16_t units[kSmsMaxUserData / 2];
  // The length is in bytes, two per unit: 10 bytes give 5 units.
  int n = std::min<int>(s.length / 2, kSmsMaxUserData / 2);
  std::memcpy(units, s.text, static_cast<size_t>(n) * 2);
  int32_t page = p.Dint(1);
  char out[255];
  // The result is limited by the target string's capacity, a uint8_t and so at most 255, which is
  // the size of out.
  int k = CodePage_FromUtf16(page == 0 ? 65001 : page, units, n, out, p.Capacity(4));
  p.SetText(4, out, k > 0 ? static_cast<size_t>(k) : 0);
}

void ReadRun(const Pins& p, uint8_t* inst) {
  // NEW is cleared at the start of each run, so it stays true for one run per message and the
  // application has to look at it every cycle.
  p.SetBool(2, false);
  GsmModem* m = GsmModem_Get();
  if (m == nullptr) {
    inst[0] = 0;
    return;
  }
  if (p.Bool(0) && inst[0] == 0 && GsmModem_HasSms(m)) {
    // The index is fixed for the whole read, because the modem code compares it at each step to
    // recognise the read it is working on.
    z9::StoreLE32(inst + 4, GsmModem_NextSmsIndex(m));
    inst[0] = 1;
  }
  if (inst[0] == 0) return;
  // While the read is in progress or another activity has the modem, the flag stays set and the
  // same index is tried again at the next run.
  int r = GsmModem_ReadSmsStep(m, Z9Db_Status(p.db)->cycleClock, z9::LoadLE32(inst + 4));
  if (r == 1) {
    inst[0] = 0;
    Deliver(p, m->sms);
  } else if (r == kGsmReadFailed || r == kGsmReadNoIndex) {
    inst[0] = 0;
  }
}

using Run = void (*)(const Pins& p, uint8_t* inst);

int32_t Handle(uint16_t command, Z9Database* db, VmAddr instance, const uint8_t* operands,
               uint16_t size, uint16_t pins, Run run) {
  int32_t answer;
  if (CommonCommand(command, size, &answer)) return answer;
  uint8_t* inst = InstanceOf(db, instance);
  // The run functions use fixed operand numbers, so a call with fewer operands than pins is not
  // run.
  if (command == Z9FB_CMD_RUN && inst != nullptr && OperandCount(operands) >= pins) {
    run(Pins{db, operands}, inst);
  }
  return 0;
}

const Z9FbBlockRow kRows[] = {
    {"GSM_OPEN", &GsmBlk_Open},
    {"GSM_SEND_SMS", &GsmBlk_SendSms},
    {"GSM_READ_SMS", &GsmBlk_ReadSms},
};

}  // namespace

int32_t GsmBlk_Open(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* operands) {
  if (command == Z9FB_CMD_EXIT_INSTANCE) {
    uint8_t* inst = InstanceOf(db, instance);
    // An instance released late must not close a modem that has since been opened anew.
    if (inst != nullptr && OwnsModem(inst)) GsmModem_Close();
    if (inst != nullptr) inst[0] = 0;
    return 0;
  }
  return Handle(command, db, instance, operands, kOpenSize, kOpenPins, OpenRun);
}

int32_t GsmBlk_SendSms(uint16_t command, Z9Database* db, VmAddr, VmAddr instance,
                       const uint8_t* operands) {
  uint8_t* inst = InstanceOf(db, instance);
  if (inst != nullptr) {
    if (command == Z9FB_CMD_INIT_INSTANCE) {
      std::memset(inst, 0, kSendSize);
      // The number must follow the clearing, which would wipe it; the claim tells instances apart
      // by it.
      z9::StoreLE32(inst + kSendNumber, NextSenderNumber());
      return 0;
    }
    if (command == Z9FB_CMD_EXIT_INSTANCE) {
      SendRelease(inst);
      return 0;
    }
    if (command == Z9FB_CMD_KEEP_INSTANCE) {
      SendKeep(inst);
      return 0;
    }
  }
  return Handle(command, db, instance, operands, kSendSize, kSendPins, SendRun);
}

int32_t GsmBlk_ReadSms(uint16_t command, Z9Database* db, VmAddr, VmAddr instance,
                       const uint8_t* operands) {
  return Handle(command, db, instance, operands, kReadSize, kReadPins, ReadRun);
}

const Z9FbBlockRow* GsmBlocks_Rows(uint32_t* count) {
  *count = sizeof kRows / sizeof kRows[0];
  return kRows;
}

uint32_t GsmBlocks_SenderClaim() { return g_senderClaim; }
