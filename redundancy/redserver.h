// Redundancy server: the active controller's side of the pair. It accepts
// one backup on TCP port 9001, tells it the mode and whether the application
// runs, hands it the code image, and streams the changed parts of the
// database, the changed retain blocks, the retain flag word, the schedule
// file, the LAN settings and the clock, so that the backup can take over with
// current data.
//
// Threads: the server thread serves the backup; the VM cycle thread takes the
// per-cycle snapshot (Z9RED_ServerCycle, under the cycle mutex) and checks
// send timeouts; the kernel thread sets the mode, the code link and the
// running flag and answers the text queries. A snapshot is published with the
// exchange-busy flag (release) and only the server thread clears it again,
// once the pass is sent, so a snapshot is never overwritten while it is sent.
#pragma once

#include <atomic>
#include <cstdint>

struct Z9AppMemory;
struct Z9CommServer;
struct Z9Database;
struct Z9RedServer;

// Set when this controller took over as the active one; cleared after the
// next cycle.
extern std::atomic<uint8_t> RedSwapFlag;

// Creates the server (mode '?', no partner), opens its listener and starts
// its thread; null when the listener cannot be opened.
Z9RedServer* Z9RED_ServerNew(uint16_t port);
void Z9RED_ServerDelete(Z9RedServer* server);

void Z9RED_ServerSetMode(Z9RedServer* server, uint8_t mode);
uint8_t Z9RED_ServerMode(const Z9RedServer* server);
void Z9RED_ServerCodeChanged(Z9RedServer* server);
void Z9RED_ServerSetRunning(Z9RedServer* server, bool running);
bool Z9RED_ServerHasPartner(const Z9RedServer* server);
bool Z9RED_ServerBackupRunning(const Z9RedServer* server);
bool Z9RED_ServerIsSendingCode(const Z9RedServer* server);
bool Z9RED_TakeSwitchRequest(Z9RedServer* server);
void Z9RED_ServerSetSwapInfo(Z9RedServer* server, uint32_t ms);
// At a switch to passive: drops a running backup and resets the exchange.
void Z9RED_ServerReset(Z9RedServer* server);
// The schedule file is to be sent with the next data pass.
void Z9RED_ServerSetSchedulePending(Z9RedServer* server);

// The code link: a copy of the locked code image of the memory manager (the
// server sends from its copy, so the kernel may release its block at any
// time); cleared when there is none.
void Z9RED_CodeLinkSet(Z9RedServer* server, Z9AppMemory* memory);
void Z9RED_CodeLinkClear(Z9RedServer* server);
// CRC (the image's last 4 bytes, all ones when none) and size of the linked
// image, else of the code file.
uint32_t Z9RED_GetCodeCrc(Z9RedServer* server, uint32_t* size);

// VM cycle thread: at its start, in every cycle before the kernel cycle, after
// the post-cycle hooks, and at its end.
void Z9RED_ServerPrepareExchange(Z9RedServer* server, uint32_t dbSize, Z9Database* db);
void Z9RED_ServerCycle(Z9RedServer* server, Z9Database* db);
void Z9RED_ServerCheckTimeout(Z9RedServer* server);
void Z9RED_ServerFreeExchange(Z9RedServer* server);

// Text query (request kind 128) in a communication-server slot: true when it
// was answered.
bool Z9RED_AnswerQuery(Z9RedServer* server, Z9CommServer* comm, uint16_t slot);

// The server the custom blocks see (null when none).
Z9RedServer* Z9RED_CurrentServer();

// The status the GETACTIVERTSTAT block shows.
struct RedStatus {
  uint32_t sendTimeouts;
  uint32_t swapTime;
  uint8_t serverPresent, backupConnected, backupRunning, swapFlag;
};
RedStatus Z9RED_ServerStatus(const Z9RedServer* server);
// ACTIVERTSWITCH: a switch request when a backup runs and no swap is fresh.
bool Z9RED_RequestSwitch(Z9RedServer* server);

// The LAN words the server sends in its settings block: the partner's
// configured address (and mask), so that the backup knows whose "Active" it
// hears; 0 when not set.
void Z9RED_ServerSetLanWords(Z9RedServer* server, uint32_t address, uint32_t mask);
