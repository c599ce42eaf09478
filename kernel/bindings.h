// Bindings client: local variables bound to the values that partner runtimes
// publish on their event servers (tables 33 and 34).
//
// Every cycle each partner's connection advances one step: connect, wait
// for the partner's event frame, store its published values (class 4, sub
// 255) into the bound variables with type conversion, acknowledge the frame
// with a subscription frame, reconnect after 5 s without a frame. Two
// partners can form a redundant pair: a value is then taken only when it is
// not older than the last one taken from the other partner. Status
// variables show each connection's state. Runs on the VM cycle thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/host/vmmem.h"

struct Z9Database;
struct Z9CodeImage;

inline constexpr uint16_t kZ9BindFrameSize = 1024;
inline constexpr uint32_t kZ9BindTimeout = 5000;  // ms without a frame, and between retries

// Partner flags of the code image.
inline constexpr uint16_t kZ9BindPairFirst = 0x10;
inline constexpr uint16_t kZ9BindPairSecond = 0x20;
inline constexpr uint16_t kZ9BindNoStampCheck = 0x40;

// Binding kinds; a status bit n (0 to 6) is kStatusBit + 16 x (n + 1).
enum : uint8_t {
  kZ9BindValue = 1,
  kZ9BindPartnerStatus = 2,
  kZ9BindPairStatus = 3,
  kZ9BindTimeOfDay = 4,
  kZ9BindDate = 5,
  kZ9BindStatusBit = 6,
};

// Partner states.
enum : uint16_t {
  kZ9BindIdle = 0,
  kZ9BindConnecting = 1,
  kZ9BindConnected = 2,
  kZ9BindSubscribing = 3,
  kZ9BindSilent = 4,
};

// Table 33, one per partner record in code order.
struct Z9BindPartner {
  VmAddr record;      // the partner record in the code image
  uint32_t socket;    // the connection's socket, kZ9NoSocket when none
  VmAddr vars;        // its first Z9BindVar
  VmAddr pairVars;    // the pair partner's first Z9BindVar, 0 without a pair
  uint8_t frame[kZ9BindFrameSize];
  uint8_t subscription[14];
  uint8_t spare[2];
  uint32_t stamp;     // tick count, 0 = not started
  uint16_t state;
  uint16_t expected;  // frame length being received, 0 = header not yet read
  uint16_t received;
  uint16_t sent;      // bytes of the subscription frame sent
  uint16_t count;     // bound variables
  uint16_t flags;     // 0x1 values have been received
};
static_assert(sizeof(Z9BindPartner) == 1072);
static_assert(offsetof(Z9BindPartner, frame) == 16 && offsetof(Z9BindPartner, subscription) == 1040 &&
              offsetof(Z9BindPartner, stamp) == 1056 && offsetof(Z9BindPartner, state) == 1060 &&
              offsetof(Z9BindPartner, count) == 1068 && offsetof(Z9BindPartner, flags) == 1070);

// Table 34, one per bound variable record in code order.
struct Z9BindVar {
  VmAddr value;        // the variable, 0 when it cannot be reached
  VmAddr lock;         // its lock byte (table 5), 0 when none
  uint32_t timeOfDay;  // of the last value taken
  uint32_t date;
  uint32_t instOffset;
  uint16_t index;
  uint16_t publicId;
  uint8_t lockBit;     // 0 for a variable in instance memory
  uint8_t kind;
  uint8_t type;
  uint8_t spare;
};
static_assert(sizeof(Z9BindVar) == 28);

uint32_t Z9Bind_CountPartners(const Z9CodeImage* code);
uint32_t Z9Bind_CountVars(const Z9CodeImage* code);
// 1 when the code holds more partners or bound variables than the tables take.
uint16_t Z9Bind_CheckCapacity(const Z9CodeImage* code, Z9Database* db);
// Fills tables 33 and 34 from the code (used counts := capacities). Answers 0.
uint16_t Z9Bind_Build(const Z9CodeImage* code, Z9Database* db);
// The capacity test (1 when it fails), then the old connections closed and
// Z9Bind_Build (an on-line change).
uint16_t Z9Bind_Rebuild(const Z9CodeImage* code, Z9Database* db);
// Connects every partner of the tables (after an on-line change's rebuild
// and link).
void Z9Bind_Reconnect(Z9Database* db);
// Resolves every bound variable's value and lock addresses. Answers 0.
uint16_t Z9Bind_LinkVars(Z9Database* db);
// Connects every partner (the tables rebuilt first from the application's
// code, so that a database taken back at another address links anew).
uint16_t Z9Bind_Open(Z9Database* db);
// Closes every partner's connection; state 0.
void Z9Bind_Close(Z9Database* db);
// One step of every partner's connection at cycle clock `now`.
void Z9Bind_Poll(Z9Database* db, uint32_t now);
// A frame of `size` bytes received whole from partner p, checked and applied
// as a poll does (the fuzz target's entry); false for a frame whose header a
// poll would drop the connection for, or whose length is not `size`.
bool Z9Bind_ApplyFrame(Z9Database* db, Z9BindPartner* p, const uint8_t* frame, uint32_t size);

// Partner status: 0 values flowing, 1 connecting, 2 not connected, 3 no
// frame for 5 s, 4 connected without values yet.
uint8_t Z9Bind_GetPartnerStatus(const Z9BindPartner* p);
// Bit 0: the pair's first partner is not at status 0; bit 1: the second.
uint8_t Z9Bind_GetPairStatus(Z9Database* db, const Z9BindPartner* p);
