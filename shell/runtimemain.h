// Runtime main: the body of the kernel thread.
//
// Reads the options, initialises the controller-side services in a fixed
// order, opens the kernel's servers, starts the stored application, starts the
// system thread and runs the main loop, which serves the workbench's requests
// until the exit chord (on this host: SIGUSR1, or SIGINT/SIGTERM before the
// End Driver steps). It owns, as single static instances, the application
// memory manager, the database, the loaded code image, the communication
// server and the event server.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "kernel/codestore.h"
#include "kernel/commsrv.h"

struct Z9Database;
struct Z9CodeImage;
struct Z9EventServer;

inline constexpr uint16_t kMainDefaultTcpPort = 502;
inline constexpr uint16_t kMainEventServerPort = 9000;
inline constexpr uint32_t kMainWatchdogMs = 90000;
inline constexpr uint32_t kMainTurnSleepMs = 7;
inline constexpr uint32_t kMainElapsedRefreshMs = 500;
inline constexpr size_t kMainExtraPortSize = 256;
inline constexpr const char* kMainExtraPortFile = "\\system_Disk\\Orvane\\extra_ports.txt";

// The runtime main's static record.
struct MainState {
  Z9AppMemory memory;                     // application memory manager
  uint32_t lastScheduleRun = 0;           // system thread bookkeeping
  uint8_t adapterListAvailable = 0;
  uint32_t lastBatteryRead = 0;
  uint32_t databaseSize = 0;              // of the last cold start
  std::atomic<uint16_t> liveConnections{0};
  uint16_t noTargetCycles = 0;            // free-running cycles (VM thread)
  std::atomic<Z9Database*> database{nullptr};
  Z9CodeImage* codeImage = nullptr;       // the locked code block, null when none
  Z9EventServer* eventServer = nullptr;   // null when it failed to open
  std::atomic<uint16_t> vmThreadState{0};
  std::atomic<uint16_t> redClientThreadState{0};
  std::string redPartner;
  void* redServer = nullptr;
  void* redClient = nullptr;
  uint8_t redundancyEnabled = 0;          // set by Main_ReadRole from the settings
  uint32_t lastIdleSweep = 0;
  uint32_t lastClockRefresh = 0;
  uint32_t lastElapsedRefresh = 0;
};

extern MainState g_mainState;
extern Z9CommServer g_commServer;
// Run time of the application in whole seconds, for the elapsed-time line.
extern std::atomic<uint32_t> g_elapsedSeconds;

// Options of the command line (Main_ParseOptions).
struct MainOptions {
  bool help = false;          // "?" or "/?": end at once
  bool normalStart = true;
  bool hotStart = false;
  uint8_t coldFlag = 1;
  uint16_t tcpPort = kMainDefaultTcpPort;
  std::string portText;       // the text after "/port=" of the last such option
  bool portGiven = false;
  std::string serialText;     // from "/com...", without the slash
};

// Parses argv[1..argc-1] by the option table: each argument is tested against
// the rows in order, the first match counts, unknown arguments are ignored, a
// later argument overrides an earlier one.
MainOptions Main_ParseOptions(int argc, const char* const* argv);

// Options, start-up, main loop, shut-down; answers 0.
int Main_Run(int argc, const char* const* argv);

void Main_Init(std::string* serialText, uint16_t tcpPort);
void Main_OpenServers(uint16_t tcpPort, const std::string& serialText);
void Main_CloseServers();

// One turn of the main loop at tick `now` (without its wait).
void Main_LoopTurn(uint32_t now);
// The wait between two turns: at most 7 ms, plus 1 ms per six live
// connections while the main loop serves the communication server, on the
// descriptors the next turn serves; it ends as soon as one is ready.
// Answers the ready count (0: the bound passed).
int Main_WaitTurn();
uint32_t Main_TurnWaitBoundMs(bool serving, uint32_t liveConnections);
// One pass over the communication server's complete requests.
void Main_ServeRequests();
// Serves one handed-out request of `kind` in `slot` (the dispatch table).
void Main_DispatchRequest(uint8_t kind, uint16_t slot);
// The communication server's idle sweep and live count, every 5000 ms.
void Main_SweepIdle(uint32_t now);
// Every more than 500 ms: the application's run-time seconds, or 0.
void Main_RefreshElapsed(uint32_t now);

// The exit chord: true once the shell has asked the main loop to end.
bool Main_ExitKeysPressed();
void Main_PressExitKeys();
void Main_ReleaseExitKeys();

// Steps of Main_Init.
// Reads the first line of extra_ports.txt into the extra-port text; a line
// beginning with "COM" (any case) replaces *serialText.
void Main_ReadExtraPort(std::string* serialText);
const char* Main_GetExtraPort();
void Main_ReadRole();
uint16_t Main_GetRotaryRole();
void Main_InstallShortcuts();
void Main_ResetStatusLines();
