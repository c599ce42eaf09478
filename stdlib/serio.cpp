#include "stdlib/serio.h"

#include <algorithm>
#include <cstring>

#include "kernel/vmstring.h"
#include "platform/comport.h"
#include "stdlib/strfn.h"

namespace {

constexpr uint16_t kInstanceSize = 48;
static_assert(sizeof(ComPort) <= kInstanceSize, "the port record lives in the instance");

// The instance's port record, copied out and back (instance bytes carry no
// alignment promise).
ComPort LoadPort(const Z9BlkCall& c) {
  ComPort p;
  std::memcpy(&p, c.inst, sizeof p);
  return p;
}
void StorePort(const Z9BlkCall& c, const ComPort& p) { std::memcpy(c.inst, &p, sizeof p); }

// Steps 1 and 2 of both blocks: open or close after EN, OPEN := open now.
// The settings text is copied out of its STRING with a NUL of our own.
bool PortControl(const Z9BlkCall& c, ComPort* p, bool en, int confPin, int openPin) {
  if (en && !ComPort_IsOpen(p)) {
    const uint8_t* conf = Z9VMStr_Ptr(c.db, c.Op(confPin));
    if (conf != nullptr) {
      char text[256];
      size_t n = std::min(Z9VMStr_BufLength(conf), Z9VMStr_BufCapacity(conf));
      std::memcpy(text, Z9VMStr_BufChars(conf), n);
      text[n] = 0;
      ComPort_Open(p, text);
    }
  } else if (!en && ComPort_IsOpen(p)) {
    ComPort_Close(p);
  }
  bool open = ComPort_IsOpen(p);
  c.SetBool(openPin, open);
  return open;
}

// SERIO pins: EN, SND, CONF, DATA | OPEN, RCV, ERR, RDATA.
void SerioRun(const Z9BlkCall& call) {
  Z9BlkCall c = call;
  c.ignoreLocks = true;
  ComPort p = LoadPort(c);
  bool open = PortControl(c, &p, c.Bool(0), 2, 4);
  StorePort(c, p);
  bool rcv = false, err = false;
  uint16_t rdata = c.Op(7);
  uint8_t* out = Z9VMStr_Ptr(c.db, rdata);
  // RDATA is written whatever its lock, like the other outputs.
  if (out != nullptr) {
    int n = 0;
    if (open) n = ComPort_Read(&p, Z9VMStr_BufCapacity(out), Z9VMStr_BufChars(out));
    out[1] = static_cast<uint8_t>(n);
    out[2 + n] = 0;
    rcv = n != 0;
  }
  if (open && c.Bool(1)) {
    const uint8_t* data = Z9VMStr_Ptr(c.db, c.Op(3));
    size_t n = data ? std::min(Z9VMStr_BufLength(data), Z9VMStr_BufCapacity(data)) : 0;
    if (n != 0 && ComPort_Write(&p, static_cast<int>(n), Z9VMStr_BufChars(data)) == 0) err = true;
  }
  c.SetBool(5, rcv);
  c.SetBool(6, err);
}

// A window [pos, pos + len) of a USINT array operand pair, or null when it
// is empty or does not lie inside the array (compared unsigned).
uint8_t* Window(const Z9BlkCall& c, int firstPin, int32_t pos, int32_t len) {
  Z9Str_Array a = Z9Str_ArrayOf(c.db, c.Op(firstPin), c.Op(firstPin + 1), Z9DB_VAR8, 1);
  uint32_t at = static_cast<uint32_t>(pos), n = static_cast<uint32_t>(len);
  if (a.data == nullptr || n == 0 || at >= a.count || n > a.count - at) return nullptr;
  return a.data + at;
}

// SERIO_B pins: EN, CONF, TX first, TX count, TXPOS, TXLEN, RX first,
// RX count, RXPOS, RXMAX | OPEN, SENT, RCVD.
void SerioBRun(const Z9BlkCall& call) {
  Z9BlkCall c = call;
  c.ignoreLocks = true;
  ComPort p = LoadPort(c);
  bool open = PortControl(c, &p, c.Bool(0), 1, 10);
  StorePort(c, p);
  int32_t sent = 0, rcvd = 0;
  if (open) {
    int32_t txLen = c.Dint(5), rxMax = c.Dint(9);
    if (const uint8_t* tx = Window(c, 2, c.Dint(4), txLen)) sent = ComPort_Write(&p, txLen, tx);
    if (uint8_t* rx = Window(c, 6, c.Dint(8), rxMax)) rcvd = ComPort_Read(&p, rxMax, rx);
  }
  c.SetDint(11, sent);
  c.SetDint(12, rcvd);
}

void SerioInit(const Z9BlkCall& c) {
  ComPort p;
  ComPort_Init(&p);
  StorePort(c, p);
}

constexpr Z9BlkDef kSerio{21, kInstanceSize, false, 8, SerioRun, SerioInit};
constexpr Z9BlkDef kSerioB{55, kInstanceSize, true, 13, SerioBRun, SerioInit};

// Command 7 (instance released) closes an open port; the rest is the common
// block handling, where command 8 keeps the port as it is.
int32_t Handle(const Z9BlkDef& def, uint16_t command, Z9Database* db, VmAddr instance,
               const uint8_t* operands) {
  if (command == Z9FB_CMD_EXIT_INSTANCE) {
    if (db == nullptr || instance == 0) return 0;
    Z9BlkCall c{db, VmMem_As<uint8_t>(instance), nullptr};
    ComPort p = LoadPort(c);
    if (ComPort_IsOpen(&p)) ComPort_Close(&p);
    StorePort(c, p);
    return 0;
  }
  return Z9Blk_Dispatch(def, command, db, instance, operands);
}

}  // namespace

Z9BLK_HANDLER(Z9Blk_SERIO) { return Handle(kSerio, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_SERIO_B) { return Handle(kSerioB, command, db, instance, operands); }
