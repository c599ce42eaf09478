/*
 * Runs the kernel thread from option parsing to shut-down. Main_Run settles the options, lets
 * Main_Init prepare clock, slots, role and watchdog, opens the servers, starts the stored
 * application or hands that decision to the redundancy client, then alternates Main_LoopTurn with
 * Main_WaitTurn until the exit flag is set. A turn polls the communication server and passes
 * complete requests to Main_DispatchRequest, which answers them through their slot. g_mainState
 * and g_commServer carry the state between these steps. Main_Init must come before
 * Main_OpenServers because it can replace the serial port text, and requests that touch the
 * database run under the cycle lock.
 */
#include "shell/runtimemain.h"

#include <strings.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/commwait.h"
#include "kernel/database.h"
#include "kernel/errlog.h"
#include "kernel/evtsrv.h"
#include "kernel/lifecycle.h"
#include "kernel/refusal.h"
#include "platform/comport.h"
#include "platform/crc16.h"
#include "platform/host/hostlog.h"
#include "platform/files.h"
#include "platform/host/nebsdk.h"
#include "platform/hwaccess.h"
#include "platform/sockets.h"
#include "platform/waitset.h"
#include "shell/appcontrol.h"
#include "shell/network.h"
#include "shell/readiness.h"
#include "shell/redshell.h"
#include "shell/mainshell.h"
#include "shell/threads.h"

MainState g_mainState;
Z9CommServer g_commServer;
std::atomic<uint32_t> g_elapsedSeconds{0};

namespace {

// Polled between turns, so a press takes effect after the current turn and its wait have ended.
std::atomic<bool> g_exitKeys{false};
char g_extraPort[kMainExtraPortSize] = {};
// The settings given to Z9Comm_Open point into this string, so it must not be reassigned while the
// server is open.
std::string g_serialText;  // kept for the communication server's life
int g_eventServerError = 0;  // errno when the event server's listener did not open
bool g_eventListening = false;

// Event server queue capacities (classes 1, 2, 4, 8) and port.
Z9EventServerConfig EventServerConfig() {
  Z9EventServerConfig c{};
  c.capacity[0] = 1024;
  c.capacity[1] = 32000;
  c.capacity[2] = 32000;
  c.capacity[3] = 32000;
  c.port = kMainEventServerPort;
  return c;
}

// The comparison is limited to the prefix length, so text may follow the prefix; an argument
// shorter than the prefix does not match.
bool StartsWithNoCase(const char* s, const char* prefix) {
  return strncasecmp(s, prefix, std::strlen(prefix)) == 0;
}

// Text to integer as the controller's C library reads it (leading blanks, a
// sign, digits; nothing else gives 0), cut to 16 bits.
uint16_t PortFromText(const char* text) {
  // The low 16 bits are kept: "70000" gives 70000 - 65536 = 4464, "-1" gives 65535, and text
  // without leading digits gives 0.
  long long v = std::strtoll(text, nullptr, 10);
  return static_cast<uint16_t>(static_cast<unsigned long long>(v) & 0xFFFFu);
}

// Tells the user when the communication server will have no TCP listener or
// when the port asked for was cut.
void ReportPort(const MainOptions& o) {
  if (o.portGiven) {
    long long v = std::strtoll(o.portText.c_str(), nullptr, 10);
    // Compares the uncut number with the port in use, so 70000 against 4464 is reported. A cut
    // that ends at 0, such as 65536, is left to the warning below.
    if (v != static_cast<long long>(o.tcpPort) && o.tcpPort != 0)
      HostLog(kHostLogWarning, "/port=%s is not a port number: using TCP port %u (cut to 16 bits)",
              HostLog_Quote(o.portText, 40).c_str(), static_cast<unsigned>(o.tcpPort));
  }
  if (o.tcpPort == 0)
    HostLog(kHostLogWarning,
            "/port=%s gives TCP port 0: the communication server opens no TCP listener",
            HostLog_Quote(o.portText, 40).c_str());
}

Z9Database* Db() { return g_mainState.database.load(); }

// An empty file counts the same as a missing one, so both get the "not stored" wording in
// ReportBootStart.
bool FileHasData(uint16_t kind) {
  struct stat st {};
  std::string path = Z9Mem_FilePath(kind);
  return !path.empty() && stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// The start at boot: a refusal is said once with its code and meaning; no
// code file stored is said as such (a workbench download brings one).
void ReportBootStart(bool hot, uint16_t result) {
  if (result == 0) {
    HostLog(kHostLogInfo, "%s", hot ? "application hot-restarted" : "application started");
    return;
  }
  // The checks go from the plainest cause to the general one: without code the hot-restart image
  // does not matter, and the refusal detail is used when the needed files are there.
  if (!FileHasData(kZ9MemCode)) {
    HostLog(kHostLogWarning, "no code file stored (%s): no application runs until one is "
            "downloaded", Z9Mem_FilePath(kZ9MemCode).c_str());
    return;
  }
  if (hot && !FileHasData(kZ9MemData)) {
    HostLog(kHostLogError, "hot restart refused: no hot-restart image %s (an orderly stop "
            "writes it); start with /cold or without /hot", Z9Mem_FilePath(kZ9MemData).c_str());
    return;
  }
  HostLog(kHostLogError, "%s", Shell_StartRefusalText(hot, result, Z9Refusal_Detail()).c_str());
}

// The communication server's serial port, when one was asked for and did
// not open: said once with the reason.
void ReportSerial(const std::string& text) {
  if (text.empty() || ComPort_IsOpen(&g_commServer.slots[0].serialPort)) return;
  HostLog(kHostLogError, "workbench serial port %s: cannot open: %s; the workbench reaches this "
          "runtime over TCP only", HostLog_Quote(text, 40).c_str(), ComPort_OpenFailure());
}

void ReportListeners(const MainState& m, uint16_t tcpPort) {
  // The default port 502 is below 1024, so a runtime started without the right to bind low ports
  // takes this path.
  bool rightsRefused = tcpPort < 1024 && (g_commServer.listenError == EACCES || g_commServer.listenError == EPERM);
  // The communication server's and the event server's rows, then the
  // redundancy's when it is enabled.
  constexpr int kOwnRows = 3;
  // Main_RedListeners writes its rows directly behind the own ones and answers how many it added;
  // the array has room for two. A new own row needs kOwnRows raised with it.
  ShellListener rows[kOwnRows + 2] = {
      // A port below 1024 refused for lack of rights has had its line from
      // the socket layer already.
      {"workbench and Modbus TCP", "tcp", rightsRefused ? uint16_t{0} : tcpPort,
       g_commServer.listenSocket != kZ9NoSocket, g_commServer.listenError,
       "the workbench can reach this runtime only through a serial port"},
      {"events", "tcp", kMainEventServerPort, g_eventListening, g_eventServerError,
       "no events for the workbench; the HMI registers and schedule outputs are still exchanged"},
      {"discovery", "udp", kZ9CommDiscoveryPort, g_commServer.discoverySocket != kZ9NoSocket,
       g_commServer.discoveryError, nullptr},
  };
  Shell_ReportListeners(rows, kOwnRows + Main_RedListeners(rows + kOwnRows));
}

}  // namespace

// ---- options ------------------------------------------------------------

MainOptions Main_ParseOptions(int argc, const char* const* argv) {
  MainOptions o;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (a == nullptr) continue;
    if (std::strcmp(a, "?") == 0 || std::strcmp(a, "/?") == 0) {
      o.help = true;
      return o;
    }
    if (StartsWithNoCase(a, "/port=")) {
      o.portGiven = true;
      // Skips the six characters of "/port="; the text is kept beside the number so that warnings
      // can quote what was typed.
      o.portText = a + 6;
      o.tcpPort = PortFromText(a + 6);
    } else if (strcasecmp(a, "/hot") == 0) {
      o.normalStart = false;
      o.hotStart = true;
    } else if (strcasecmp(a, "/wait") == 0) {
      // With neither start flag set the runtime comes up without an application and waits for a
      // start request.
      o.normalStart = false;
    } else if (strcasecmp(a, "/cold") == 0) {
      // Becomes the `first` field of the start request. The normal start stays selected, so this
      // option alone still starts the application.
      o.coldFlag = 0;
    } else if (StartsWithNoCase(a, "/com")) {
      // Drops just the slash: "/com3" becomes "com3". A COM line in the extra-port file replaces
      // this text later.
      o.serialText = a + 1;
    }
  }
  return o;
}

// ---- exit chord ---------------------------------------------------------

bool Main_ExitKeysPressed() { return g_exitKeys.load(); }
void Main_PressExitKeys() { g_exitKeys.store(true); }
void Main_ReleaseExitKeys() { g_exitKeys.store(false); }

// ---- Main_Run -----------------------------------------------------------

int Main_Run(int argc, const char* const* argv) {
  MainOptions o = Main_ParseOptions(argc, argv);
  // Leaves before a service or server has been opened, so there is nothing to shut down.
  if (o.help) return 0;
  ReportPort(o);
  std::string serial = o.serialText;
  Main_Init(&serial, o.tcpPort);
  Main_OpenServers(o.tcpPort, serial);
  ReportSerial(serial);
  Thread_ApplyPriority(kKernelThreadPriority);
  Z9StartRequest start{};
  start.first = o.coldFlag;
  start.option = 0;
  start.name = "z9";
  // Known only after Main_Init has read the role. On this branch the start options /hot, /wait and
  // /cold have no effect.
  if (Main_RedEnabled()) {
    // The redundancy client decides whether this controller starts the
    // application or follows its partner.
    Main_Sleep(1000);
    Main_StartRedClient();
  } else if (o.normalStart) {
    // Empties the stored refusal so that the detail reported afterwards belongs to this start.
    Z9Refusal_Clear();
    ReportBootStart(false, Main_StartApp(&start));
  } else if (o.hotStart) {
    Z9Refusal_Clear();
    ReportBootStart(true, Main_HotStartApp(&start));
  }
  ReportListeners(g_mainState, o.tcpPort);
  Main_StartSystemThread();
  while (!Main_ExitKeysPressed()) {
    Main_LoopTurn(Main_TickCount());
    Main_WaitTurn();
  }
  // Nothing in the loop kicks the watchdog any more, so it must be stopped before the closing
  // steps, which may take long.
  Hw_StopWatchdog();
  Net_StopBeacon();
  Main_CloseServers();
  return 0;
}

// While the redundancy client thread state is non-zero the turn does nothing but kick the
// watchdog; Main_WaitTurn then leaves the servers' descriptors out as well.
void Main_LoopTurn(uint32_t now) {
  MainState& m = g_mainState;
  if (m.redClientThreadState.load() == 0) {
    Main_RedLoopTurn();
    Main_SweepIdle(now);
    Main_ServeRequests();
    // The event server is polled here only while there is no database; Main_WaitTurn uses the same
    // condition to choose its descriptors.
    if (Db() == nullptr && m.eventServer != nullptr) Z9EvtSrv_Poll(m.eventServer, now);
    Main_RefreshElapsed(now);
  }
  Hw_KickWatchdog();
}

uint32_t Main_TurnWaitBoundMs(bool serving, uint32_t liveConnections) {
  // Integer division: 20 live connections give 7 + 3 = 10 ms, and fewer than six add nothing.
  return kMainTurnSleepMs + (serving ? liveConnections / 6u : 0u);
}

int Main_WaitTurn() {
  MainState& m = g_mainState;
  static Z9WaitSet set;  // the main loop's own
  Z9Wait_Clear(&set);
  // Both conditions are sampled once before the wait. Another thread may change the state
  // meanwhile, and the Take calls must still match the Add calls made for this set.
  bool serving = m.redClientThreadState.load() == 0;
  if (serving) Z9Comm_AddWaits(&g_commServer, &set);
  bool events = serving && Db() == nullptr;
  if (events) Z9EvtSrv_AddWaits(m.eventServer, &set);
  int ready = Main_Wait(&set, Main_TurnWaitBoundMs(serving, m.liveConnections.load()));
  if (serving) Z9Comm_TakeWaits(&g_commServer, &set);
  if (events) Z9EvtSrv_TakeWaits(m.eventServer, &set);
  return ready;
}

void Main_SweepIdle(uint32_t now) {
  MainState& m = g_mainState;
  // The unsigned difference stays right when the tick counter wraps. A stored 0 means no sweep
  // yet, so the first call sweeps at once.
  if (now - m.lastIdleSweep < kZ9CommSweepPeriod && m.lastIdleSweep != 0) return;
  m.lastIdleSweep = now;
  Z9Comm_CloseIdle(&g_commServer, now, kZ9CommIdleTime);
  // The count is refreshed only with a sweep, so the wait bound can lag behind new or closed
  // connections by a sweep period.
  m.liveConnections.store(Z9Comm_LiveConnections(&g_commServer));
}

void Main_RefreshElapsed(uint32_t now) {
  MainState& m = g_mainState;
  if (now - m.lastElapsedRefresh <= kMainElapsedRefreshMs) return;
  // Stamped before the lock is tried: when a cycle holds the lock, the next attempt comes after
  // another full interval and not on the next turn.
  m.lastElapsedRefresh = now;
  Z9Database* db = Db();
  if (db == nullptr) {
    g_elapsedSeconds.store(0);
  } else if (Main_TryLockCycle()) {
    // The cycle writes the run time; it is read between two cycles. While a
    // cycle runs the word keeps its value until the next refresh.
    g_elapsedSeconds.store(Main_StatusRunSeconds(db));
    Main_UnlockCycle();
  }
}

// ---- start-up -----------------------------------------------------------

void Main_Init(std::string* serialText, uint16_t tcpPort) {
  Crc16_BuildTable();
  Z9Mem_ResetFileAttributes();
  Main_ReadClock();
  Hw_InitSlotBases();
  g_slotTable.slotCount = static_cast<uint16_t>(neb_GetSlotCount());
  g_slotTable.firstSlot = 0;
  // Must run before Main_OpenServers, which takes the serial text as it stands after this step.
  Main_ReadExtraPort(serialText);
  // The role has to be known before the status line that shows it and before the pause that
  // depends on it.
  Main_ReadRole();
  Net_StartBeacon();
  Main_InstallShortcuts();
  Main_ResetStatusLines();
  Main_RedStartPause();  // the backup of a redundancy pair only
  // Started last, so the backup's pause does not use up its time. Opening the servers and the boot
  // start still come before the loop's first kick.
  Hw_StartWatchdog(kMainWatchdogMs);
}

void Main_ReadExtraPort(std::string* serialText) {
  // Cleared first, so a missing file leaves an empty text and *serialText unchanged.
  std::memset(g_extraPort, 0, sizeof g_extraPort);
  FileHandle f = File_Open(kMainExtraPortFile, false);
  if (!f) return;
  char line[kMainExtraPortSize] = {};
  // At most 254 bytes are read into the 256-byte buffer, which leaves room for the terminator at
  // line[n].
  size_t n = std::fread(line, 1, 254, f);
  File_Close(f);
  line[n] = 0;
  // Cuts at the first CR or LF: "COM2\r\nCOM3" leaves "COM2". A file without a line end is used up
  // to the read limit.
  line[std::strcspn(line, "\r\n")] = 0;
  std::memcpy(g_extraPort, line, std::strlen(line) + 1);
  if (strncasecmp(g_extraPort, "COM", 3) == 0) *serialText = g_extraPort;
}

const char* Main_GetExtraPort() { return g_extraPort; }

void Main_ReadRole() {
  // Positions 7 and 9 make this controller a redundancy partner only when the
  // settings enable redundancy; otherwise they are stored as 0.
  int role = Main_RedReadRole(neb_GetRotaryID());
  RotaryRole.store(static_cast<uint16_t>(role));
  Net_ReadLan1Config();
}

uint16_t Main_GetRotaryRole() { return RotaryRole.load(); }

void Main_InstallShortcuts() {
  static const char* const kNames[] = {"Orvane_HM_k7k3.lnk", "schedule_in_NEB.lnk"};
  static const char* const kDesktops[] = {"\\Windows\\Desktop\\", "\\Windows\\桌面\\",
                                          "\\Windows\\袤醱\\"};
  for (const char* name : kNames) {
    std::string source = std::string("\\System_Disk\\Orvane\\") + name;
    if (!File_Exists(source.c_str())) continue;
    for (const char* desktop : kDesktops) {
      // The folders are tried in order and the first successful copy ends the search for this
      // shortcut. If none succeeds, the start goes on without a message.
      if (File_Copy(source.c_str(), (std::string(desktop) + name).c_str())) break;
    }
  }
}

void Main_ResetStatusLines() {
  Main_SetStatusText(Main_RedRoleLine());
  Main_SetElapsedText("");
}

// ---- servers ------------------------------------------------------------

void Main_OpenServers(uint16_t tcpPort, const std::string& serialText) {
  MainState& m = g_mainState;
  Z9VM_LoadPlugins();
  m.database.store(nullptr);
  m.codeImage = nullptr;
  m.vmThreadState.store(0);
  m.redClientThreadState.store(0);
  // Created before the servers open, since serving a debugger or Modbus request takes this lock.
  Main_CreateCycleLock();
  Z9Mem_Init(&m.memory, &m);
  g_serialText = serialText;
  Z9CommSettings settings{};
  settings.tcpPort = tcpPort;
  settings.serialDisable = 0;
  settings.serialText = g_serialText.empty() ? nullptr : g_serialText.c_str();
  Z9Comm_Open(&g_commServer, &settings);
  Z9EventServerConfig config = EventServerConfig();
  // The server lives in a zeroed block whose size follows from its queue capacities. This module
  // owns the block and frees it after Z9EvtSrv_Close.
  void* block = std::calloc(1, Z9EvtSrv_GetMemSize(&config));
  m.eventServer = static_cast<Z9EventServer*>(block);
  int opened = block ? Z9EvtSrv_Open(m.eventServer, &config) : 1;
  g_eventServerError = opened == 0 ? 0 : Z9Sock_LastError();
  // Answer 1 means there is no server, so the block goes and the pointer becomes null. Another
  // non-zero answer keeps the server without its listener, and 0 means it is listening.
  if (opened == 1) {
    std::free(block);
    m.eventServer = nullptr;
  }
  g_eventListening = opened == 0;
  // Comes after the failure branch, so the log receives either a live server or null and not a
  // freed block.
  Z9Log_SetEventServer(m.eventServer);  // reports become message events
  Main_RedOpen();  // only with redundancy enabled
}

void Main_CloseServers() {
  MainState& m = g_mainState;
  // The redundancy client thread may be starting the application; the VM
  // cycle thread uses the redundancy server until the stop has ended it.
  Main_StopRedClient();
  Main_StopApp(false);
  Main_RedClose();
  if (m.eventServer) {
    // The log holds this pointer too, so it is detached before the server is closed and freed.
    Z9Log_SetEventServer(nullptr);
    Z9EvtSrv_Close(m.eventServer);
    std::free(m.eventServer);
    m.eventServer = nullptr;
  }
  Z9Comm_Close(&g_commServer);
  Z9Mem_Exit(&m.memory);
  Z9VM_UnloadPlugins();
  Main_CloseCycleLock();
}

// ---- requests -----------------------------------------------------------

void Main_ServeRequests() {
  Z9Comm_Poll(&g_commServer);
  uint16_t slot = 0;
  // One poll, then requests are taken until kind 0. A slot is released after its dispatch whatever
  // the result was, so a refused request does not keep it occupied.
  for (uint8_t kind; (kind = Z9Comm_NextRequest(&g_commServer, &slot)) != 0;) {
    Main_DispatchRequest(kind, slot);
    Z9Comm_ReleaseRequest(&g_commServer, slot);
  }
}

void Main_DispatchRequest(uint8_t kind, uint16_t slot) {
  Z9CommServer* comm = &g_commServer;
  switch (kind) {
    case kZ9KindDebugger:
      // Without the cycle lock the database may not be touched, so the request is answered with
      // status 1. After a successful lock the unlock below must be reached.
      if (!Main_LockCycle()) {
        Z9Comm_AnswerStatus(comm, slot, 1);
        return;
      }
      Z9VM_ServeRequest(comm, Db(), slot);
      Main_UnlockCycle();
      return;
    case kZ9KindDownloadOpen:
    case kZ9KindDownloadWrite:
    case kZ9KindDownloadClose: {
      Z9DownloadRequest req{};
      // Starts as refused: 1 remains when code is being sent or the request cannot be read from
      // its slot.
      uint16_t result = 1;
      // Refused while the code is being sent to a backup.
      if (!Main_RedSendingCode() && Z9Comm_GetDownload(comm, slot, &req))
        result = Main_Download(kind, &req);
      Z9Comm_AnswerStatus(comm, slot, result);
      return;
    }
    case kZ9KindStop:
    case kZ9KindColdStart:
    case kZ9KindHotStart:
    case kZ9KindChange: {
      Z9StartRequest req{};
      uint16_t result = 1;
      // A stop is still accepted while code is being sent; starts and changes are refused.
      bool refused = kind != kZ9KindStop && Main_RedSendingCode();
      if (!refused && Z9Comm_GetStartRequest(comm, slot, &req)) {
        if (kind == kZ9KindStop) result = Main_StopApp(true);
        if (kind == kZ9KindColdStart) result = Main_StartApp(&req);
        if (kind == kZ9KindHotStart) result = Main_HotStartApp(&req);
        if (kind == kZ9KindChange) result = Main_ChangeApp(&req);
        // The redundancy side is told only of a change that succeeded; a refused one leaves it
        // untouched.
        if (kind == kZ9KindChange && result == 0) {
          Main_RedCodeLinkSet();
          Main_RedCodeChanged();
        }
      }
      Z9Comm_AnswerStatus(comm, slot, result);
      return;
    }
    case kZ9KindModbusRtu:
    case kZ9KindModbusTcp:
      if (!Main_LockCycle()) {
        Z9Comm_AnswerStatus(comm, slot, 1);
        return;
      }
      Z9VM_ServeModbusRequest(comm, Db(), kind, slot);
      Main_UnlockCycle();
      return;
    case kZ9KindRedundancy:
      // Without a redundancy server the query gets no answer.
      Main_RedAnswerQuery(comm, slot);
      return;
    default:
      // An unknown kind still gets a status, so its sender is not left without an answer.
      Z9Comm_AnswerStatus(comm, slot, 1);
      return;
  }
}
