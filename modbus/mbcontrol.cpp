/*
 * Lets a running program stop and resume parts of the configured master's traffic. A wrapper
 * called with the run command reads its operands, calls the plain operation for a serial port or a
 * peer, and stores the BOOL result. The serial enable flags and disabled-peer lists live with the
 * master, whose open consults them. Disabling therefore sets the mark, closes the devices in use
 * and puts them in state 7; enabling just takes the mark away and leaves the reopening to the
 * device's own step.
 */
#include "modbus/mbcontrol.h"

#include "modbus/mbcodec.h"
#include "modbus/mbconfig.h"
#include "modbus/mbmaster.h"
#include "modbus/mbpins.h"
#include "platform/sockets.h"

namespace {

using namespace z9mbpin;

// The pair of the texts, false when unusable: an address that is not dotted
// IPv4 (or is 255.255.255.255), a port outside 1..65534.
bool ParsePair(const char* address, int32_t port, uint32_t* a) {
  // Callers narrow the port to 16 bits once this has returned true, so the range is tested first:
  // 65537 would otherwise wrap to 1.
  if (port < 1 || port > 65534 || address == nullptr) return false;
  Z9SockAddr s{};
  Z9Sock_ParseAddress(&s, address, 0);
  if (s.address == 0xFFFFFFFFu) return false;
  *a = s.address;
  return true;
}

// Compares the configured text and port, not the socket, so a device that is closed right now
// matches as well. Slave devices do not match.
bool Uses(const Z9MbDevice* d, bool udp, uint32_t a, uint16_t port) {
  if ((d->flags & Z9MB_DEV_SLAVE) != 0) return false;
  Z9MbTransport t = Z9MBM_TransportOf(d);
  if (t != (udp ? Z9MbTransport::Udp : Z9MbTransport::Tcp)) return false;
  uint32_t da = 0;
  uint16_t dp = 0;
  return Z9MBM_PeerPair(d, &da, &dp) && da == a && dp == port;
}

// Index of the pair, or -1. The port counts too, so one address can be listed with several ports.
int Find(const Z9MbPeerList* l, uint32_t a, uint16_t port) {
  for (uint32_t i = 0; i < l->count && i < kZ9MbDisabledMax; ++i) {
    if (l->address[i] == a && l->port[i] == port) return static_cast<int>(i);
  }
  return -1;
}

// Operand count of a custom function call (the word before the list).
uint16_t OperandCount(const uint8_t* ops) { return z9::LoadLE16(ops - 2); }

using SerialOp = bool (*)(int32_t port);
using PeerOp = bool (*)(bool udp, const char* address, int32_t port);

// The type check is answered with 1 before the pointers are looked at. A run needs two operands,
// the port in 0 and the BOOL in 1; with fewer, nothing is executed and the output stays as it was.
int32_t RunSerial(uint16_t command, Z9Database* db, const uint8_t* ops, SerialOp op) {
  if (command == Z9FB_CMD_CHECK_TYPES) return 1;
  if (command != Z9FB_CMD_RUN || db == nullptr || ops == nullptr || OperandCount(ops) < 2) return 0;
  SetBool(db, ops, 1, op(Dint(db, ops, 0)));
  return 0;
}

int32_t RunPeer(uint16_t command, Z9Database* db, const uint8_t* ops, PeerOp op, bool udp) {
  if (command == Z9FB_CMD_CHECK_TYPES) return 1;
  if (command != Z9FB_CMD_RUN || db == nullptr || ops == nullptr || OperandCount(ops) < 3) return 0;
  SetBool(db, ops, 2, op(udp, Text(db, ops, 0), Dint(db, ops, 1)));
  return 0;
}

}  // namespace

bool Z9MBM_SerialDisable(int32_t port) {
  if (port < 1 || port > 4) return true;
  // The flag goes down before the port is closed: state 7 leads to a reopen in the device's step,
  // and OpenSerial refuses that while the flag is false.
  Z9MBM_SetSerialEnabled(port, false);
  Z9MbRuntime* rt = Z9MBM_ActiveRuntime();
  for (uint32_t i = 0; rt && i < rt->deviceCount; ++i) {
    Z9MbDevice* d = Z9MB_Device(rt, i);
    if ((d->flags & Z9MB_DEV_SLAVE) == 0 && Z9MBM_SerialPortOf(d) == port) {
      Z9MBM_Close(d);
      // Z9MBM_Close releases the port but leaves the state alone, so the failure is set here; the
      // next step hands it on to the requests.
      d->state = 7;
      d->error = kZ9MbCommError;
      break;
    }
  }
  return true;
}

bool Z9MBM_SerialEnable(int32_t port) {
  Z9MBM_SetSerialEnabled(port, true);
  return true;
}

bool Z9MBM_SerialStatus(int32_t port, bool unchanged) {
  return (port >= 1 && port <= 4) ? Z9MBM_SerialEnabled(port) : unchanged;
}

bool Z9MBM_PeerDisable(bool udp, const char* address, int32_t port) {
  uint32_t a = 0;
  Z9MbRuntime* rt = Z9MBM_ActiveRuntime();
  Z9MbPeerList* l = udp ? Z9MBM_UdpDisabled() : Z9MBM_TcpDisabled();
  if (!ParsePair(address, port, &a) || rt == nullptr || l->count >= kZ9MbDisabledMax) return true;
  auto p = static_cast<uint16_t>(port);
  bool first = true;
  for (uint32_t i = 0; i < rt->deviceCount; ++i) {
    Z9MbDevice* d = Z9MB_Device(rt, i);
    if (!Uses(d, udp, a, p)) continue;
    // Several devices may share the peer. The first match stores the pair once, later matches are
    // just closed.
    if (first) {
      if (Find(l, a, p) >= 0) return true;
      l->address[l->count] = a;
      l->port[l->count] = p;
      ++l->count;
      first = false;
    }
    if (d->state != 7) Z9MBM_Close(d);
    d->state = 7;
    d->error = kZ9MbCommError;
  }
  return true;
}

bool Z9MBM_PeerEnable(bool udp, const char* address, int32_t port) {
  uint32_t a = 0;
  Z9MbRuntime* rt = Z9MBM_ActiveRuntime();
  Z9MbPeerList* l = udp ? Z9MBM_UdpDisabled() : Z9MBM_TcpDisabled();
  if (!ParsePair(address, port, &a) || rt == nullptr) return true;
  auto p = static_cast<uint16_t>(port);
  for (uint32_t i = 0; i < rt->deviceCount; ++i) {
    if (!Uses(Z9MB_Device(rt, i), udp, a, p)) continue;
    int k = Find(l, a, p);
    if (k >= 0) {
      // Closes the gap so that the entries stay contiguous for Find: with k = 0 and a count of 3,
      // entries 1 and 2 move to 0 and 1 and the count becomes 2.
      for (uint32_t j = static_cast<uint32_t>(k); j + 1 < l->count; ++j) {
        l->address[j] = l->address[j + 1];
        l->port[j] = l->port[j + 1];
      }
      --l->count;
    }
    break;
  }
  return true;
}

// True means not disabled, which is also the answer for an unusable address or port.
bool Z9MBM_PeerStatus(bool udp, const char* address, int32_t port) {
  uint32_t a = 0;
  if (!ParsePair(address, port, &a)) return true;
  return Find(udp ? Z9MBM_UdpDisabled() : Z9MBM_TcpDisabled(), a, static_cast<uint16_t>(port)) < 0;
}

int32_t Z9Fn_MbRtuDisable(uint16_t c, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return RunSerial(c, db, ops, &Z9MBM_SerialDisable);
}
int32_t Z9Fn_MbRtuEnable(uint16_t c, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return RunSerial(c, db, ops, &Z9MBM_SerialEnable);
}
// Does not go through RunSerial because a port outside 1..4 must leave the output BOOL as it was.
int32_t Z9Fn_MbRtuStatus(uint16_t c, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  if (c == Z9FB_CMD_CHECK_TYPES) return 1;
  if (c != Z9FB_CMD_RUN || db == nullptr || ops == nullptr || OperandCount(ops) < 2) return 0;
  int32_t port = Dint(db, ops, 0);
  if (port >= 1 && port <= 4) SetBool(db, ops, 1, Z9MBM_SerialEnabled(port));
  return 0;
}
int32_t Z9Fn_MbTcpDisable(uint16_t c, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return RunPeer(c, db, ops, &Z9MBM_PeerDisable, false);
}
int32_t Z9Fn_MbTcpEnable(uint16_t c, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return RunPeer(c, db, ops, &Z9MBM_PeerEnable, false);
}
int32_t Z9Fn_MbTcpStatus(uint16_t c, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return RunPeer(c, db, ops, &Z9MBM_PeerStatus, false);
}
int32_t Z9Fn_MbUdpDisable(uint16_t c, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return RunPeer(c, db, ops, &Z9MBM_PeerDisable, true);
}
int32_t Z9Fn_MbUdpEnable(uint16_t c, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return RunPeer(c, db, ops, &Z9MBM_PeerEnable, true);
}
int32_t Z9Fn_MbUdpStatus(uint16_t c, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return RunPeer(c, db, ops, &Z9MBM_PeerStatus, true);
}
