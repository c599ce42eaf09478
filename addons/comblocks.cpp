/*
 * Runs the COM blocks on four static port records, which outlive the calls so that a port opened
 * in one call serves the later ones. Each handler leaves the other commands to AddonFn_Run, then
 * writes FALSE or 0 to its output pin before it checks anything, so an early return already
 * carries the failure answer. Send and receive share Window to find their bytes in the database.
 */
#include "addons/comblocks.h"

#include <cstdio>

#include "addons/addonpins.h"
#include "platform/comport.h"

namespace {

constexpr int kPorts = 4;
ComPort g_ports[kPorts] = {};

// The record of PORT operand 0, null outside 1..4.
ComPort* PortOf(const AddonCall& c) {
  // PORT 1 is g_ports[0] and PORT 4 is g_ports[3].
  int32_t n = c.Dint(0);
  return n >= 1 && n <= kPorts ? &g_ports[n - 1] : nullptr;
}

// The window [OFFSET, OFFSET + n) of the buffer at operands 1 and 2, n =
// min(COUNT, size - OFFSET); null when it is empty.
uint8_t* Window(const AddonCall& c, int* n) {
  AddonCall::Bytes b = c.Array8(1);
  int32_t offset = c.Dint(3), count = c.Dint(4);
  *n = 0;
  // An OFFSET equal to the size is refused too, so the subtraction below leaves at least 1.
  if (b.data == nullptr || count <= 0 || offset < 0 || static_cast<uint32_t>(offset) >= b.count)
    return nullptr;
  // Size 100, OFFSET 90 and COUNT 20 leave room for 10, so n becomes 10.
  uint32_t room = b.count - static_cast<uint32_t>(offset);
  *n = static_cast<int>(static_cast<uint32_t>(count) < room ? static_cast<uint32_t>(count) : room);
  return b.data + offset;
}

}  // namespace

int32_t Z9Com_Open(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 3, [](const AddonCall& c) {
    constexpr int out = 2;
    c.SetBool(out, false);
    ComPort* p = PortOf(c);
    std::string settings = c.Text(1);
    // A valid port has one digit, so the text takes at most 5 + 14 characters and its terminator,
    // which fits the 32 bytes. Longer settings are refused, not cut.
    if (p == nullptr || settings.size() > 14) return;
    char text[32];
    std::snprintf(text, sizeof text, "COM%d:%s", c.Dint(0), settings.c_str());
    c.SetBool(out, ComPort_Open(p, text) == 1);
  });
}

int32_t Z9Com_Close(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 2, [](const AddonCall& c) {
    constexpr int out = 1;
    c.SetBool(out, false);
    ComPort* p = PortOf(c);
    if (p == nullptr) return;
    ComPort_Close(p);
    // TRUE says that PORT was valid; a port that was not open gets the same answer.
    c.SetBool(out, true);
  });
}

int32_t Z9Com_Clear(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 2, [](const AddonCall& c) {
    constexpr int out = 1;
    c.SetBool(out, false);
    ComPort* p = PortOf(c);
    if (p == nullptr) return;
    ComPort_PurgeInput(p);
    c.SetBool(out, true);
  });
}

int32_t Z9Com_Test(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 2, [](const AddonCall& c) {
    constexpr int out = 1;
    c.SetBool(out, false);
    if (ComPort* p = PortOf(c)) c.SetBool(out, ComPort_HasInput(p));
  });
}

int32_t Z9Com_Send(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 6, [](const AddonCall& c) {
    constexpr int out = 5;
    c.SetDint(out, 0);
    ComPort* p = PortOf(c);
    int n;
    // Window sets n on every path, so it is defined even when the result is null.
    const uint8_t* from = Window(c, &n);
    if (p == nullptr || from == nullptr) return;
    c.SetDint(out, ComPort_Write(p, n, from));
  });
}

int32_t Z9Com_Recv(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 6, [](const AddonCall& c) {
    constexpr int out = 5;
    c.SetDint(out, 0);
    ComPort* p = PortOf(c);
    int n;
    uint8_t* into = Window(c, &n);
    if (p == nullptr || into == nullptr) return;
    // The bytes go straight into the application's array, at most n of them, and the answer is the
    // port layer's own result.
    c.SetDint(out, ComPort_Read(p, n, into));
  });
}

int32_t Z9Com_SendStr(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 3, [](const AddonCall& c) {
    constexpr int out = 2;
    c.SetDint(out, 0);
    ComPort* p = PortOf(c);
    std::string text = c.Text(1);
    // An empty string answers 0 without reaching the port layer.
    if (p == nullptr || text.empty()) return;
    c.SetDint(out, ComPort_Write(p, static_cast<int>(text.size()), text.data()));
  });
}

int32_t Z9Com_Status(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 2, [](const AddonCall& c) {
    constexpr int out = 1;
    c.SetBool(out, false);
    ComPort* p = PortOf(c);
    if (p == nullptr) return;
    // The first test goes by port number, the second by this file's record. A port in use while
    // this record is closed therefore answers FALSE.
    c.SetBool(out, ComPort_IsInUse(c.Dint(0)) && ComPort_IsOpen(p));
  });
}

// A record still open is closed first: cleared, it would leave its port held
// with nothing left to close it.
void ComBlock_ResetAll() {
  for (ComPort& p : g_ports) {
    if (ComPort_IsOpen(&p)) ComPort_Close(&p);
    // Runs for each record, whether or not it was open.
    ComPort_Init(&p);
  }
}

// Unlike ComBlock_ResetAll, this leaves the records without a new initialisation.
void ComBlock_CloseAll() {
  for (ComPort& p : g_ports)
    if (ComPort_IsOpen(&p)) ComPort_Close(&p);
}
