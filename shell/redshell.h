// The shell's side of the redundancy pair: enabling it from the settings, the
// redundancy client thread that runs instead of the application until this
// controller becomes active, the take-over and the switch back to passive,
// and the hooks of the start-up, main loop, application control and VM
// cycle thread. With redundancy not enabled every hook does nothing.
//
// Enabled when ROOT/host/settings.txt says "redundancy = on", the rotary
// switch is 7 (main) or 9 (backup) and both redundancy_partner and
// redundancy_local are set.
#pragma once

#include <cstdint>

struct ShellListener;
struct Z9CommServer;
struct Z9Database;

// Main_ReadRole's part: answers the role to store (7 and 9 become 0 unless
// redundancy is enabled) and sets the enabled byte.
int Main_RedReadRole(int role);
bool Main_RedEnabled();
// The backup's start-up pause before the watchdog starts (role 9 only).
void Main_RedStartPause();

// Main_OpenServers / Main_CloseServers.
void Main_RedOpen();
void Main_RedClose();
// The redundancy's listeners for the start-up report into rows[0..1]: the
// count filled, 0 without redundancy.
int Main_RedListeners(ShellListener* rows);

// The redundancy client thread.
bool Main_RedClientStopped();
void Main_StartRedClient();
void Main_StopRedClient();
// From the main loop when the server's switch request was set: 1 when this
// controller went passive.
int Main_RedSwitchToPassive();
// The main loop's turn: takes the switch request.
void Main_RedLoopTurn();

// Request hooks.
bool Main_RedSendingCode();
void Main_RedAnswerQuery(Z9CommServer* comm, uint16_t slot);
void Main_RedCodeLinkSet();
void Main_RedCodeLinkClear();
void Main_RedCodeChanged();
void Main_RedSetRunning(bool running);

// VM cycle thread hooks: at its start, before each kernel cycle, after the
// post-cycle hooks, at its end.
void Main_RedPrepareExchange(Z9Database* db);
void Main_RedCycle(Z9Database* db);
void Main_RedAfterCycle();
void Main_RedFreeExchange();

// The status line of the roles ("Redundancy : Main-NEB"), "" without.
const char* Main_RedRoleLine();
// The elapsed line's suffix: " (Passive-Ready)" while a backup follows this
// controller, else " (Passive-N/A)"; "" without redundancy.
const char* Main_RedElapsedSuffix();
