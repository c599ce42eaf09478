/*
 * Connects the redundancy server, client and alive link to the shell's start-up, main loop and VM
 * cycle. Main_RedReadRole decides whether the pair is enabled, and Main_RedOpen must then create
 * the client before its thread can start. When that thread's run ends without a stop request, it
 * makes this controller active and either continues from the received memory or starts the
 * application. A switch request goes the other way: the application stops and the client thread
 * starts again. The pointers and redClientThreadState in g_mainState are the state these steps
 * share.
 */
#include "shell/redshell.h"

#include <cstdio>
#include <cstring>

#include "addons/timeschedule.h"
#include "kernel/codeimage.h"
#include "kernel/commsrv.h"
#include "kernel/database.h"
#include "kernel/errlog.h"
#include "kernel/lifecycle.h"
#include "platform/debugprint.h"
#include "platform/host/hostsettings.h"
#include "platform/redlink.h"
#include "platform/sockets.h"
#include "redundancy/redalive.h"
#include "redundancy/redclient.h"
#include "redundancy/redserver.h"
#include "redundancy/redshellops.h"
#include "redundancy/redwire.h"
#include "shell/appcontrol.h"
#include "shell/network.h"
#include "shell/readiness.h"
#include "shell/retain.h"
#include "shell/runtimemain.h"
#include "shell/threads.h"

namespace {

constexpr uint32_t kSwitchPauseMs = 10000;
// Values of redClientThreadState. Main_StartRedClient stores running, Main_StopRedClient stores
// stop asked, and the thread stores none as its last act.
constexpr uint16_t kClientRunning = 1, kClientStopAsked = 2, kClientNone = 0;

uint32_t g_pauseMs = 10000;
int g_redServerError = 0;  // errno when the redundancy server's listener did not open

Z9RedServer* Server() { return static_cast<Z9RedServer*>(g_mainState.redServer); }
Z9RedClient* Client() { return static_cast<Z9RedClient*>(g_mainState.redClient); }

// ---- what the redundancy reaches of the shell -----------------------------

bool RetainFlagChangedOp() { return RetainFlagChanged.load() != 0; }
void RetainClearFlagChangedOp() { RetainFlagChanged.store(0); }

bool RetainTakeBlockOp(int block, uint8_t* out) {
  if (block < 0 || block >= kRetainBlocks) return false;
  RetainImage& r = Retain_State();
  // The mark is cleared before the copy, so a block marked again meanwhile stays marked for a
  // later call. Clearing it afterwards could lose that newer change.
  if (!r.blockToSend[block].exchange(0)) return false;
  std::memcpy(out, r.written + static_cast<size_t>(block) * kRetainBlockBytes, kRetainBlockBytes);
  return true;
}

void ApplyLanOp(const char* address, const char* mask, const char* gateway) {
  // The host is never re-addressed: the settings go to the registry only.
  Net_WriteLan1Config(1, address, mask, false, gateway);
  Net_RebindLan1();
}

void ApplyStandbyLanOp() {
  std::string standby = Net_MakeStandbyAddress();
  Net_WriteLan1Config(1, standby.c_str(), "255.255.255.0", false, nullptr);
  Net_SetNdisPower(1, false);
  // Comes last because it re-reads the settings written above. The null gateway left the stored
  // one as it was.
  Net_RebindLan1();
}

uint32_t Word(const std::string& dotted) {
  uint32_t net = Z9OS_InetAddr(dotted.c_str());
  if (net == 0xFFFFFFFFu) return 0;
  const uint8_t* b = reinterpret_cast<const uint8_t*>(&net);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

// ---- the client thread -----------------------------------------------------

bool TakeOver() {
  // Answers true only when the VM runs on the memory received from the partner. Each failure path
  // releases database and code first, so that ClientThread can fall back to Main_StartApp.
  MainState& m = g_mainState;
  Z9Database* db = m.memory.data.lockedAddr ? VmMem_As<Z9Database>(m.memory.data.lockedAddr) : nullptr;
  Z9CodeImage* code = m.memory.code.lockedAddr ? VmMem_As<Z9CodeImage>(m.memory.code.lockedAddr) : nullptr;
  m.codeImage = code;
  m.database.store(db);
  if (db == nullptr || code == nullptr) {
    Main_ReleaseDb();
    Main_ReleaseCode();
    return false;
  }
  m.databaseSize = m.memory.data.size;
  Main_RedCodeLinkSet();
  // The 17th byte stays zero and ends a name that fills all 16.
  char name[17] = {};
  std::memcpy(name, Z9Db_Status(db)->appName, 16);
  uint16_t r = Z9VM_HotStart(code, db, kAppRetainName, m.eventServer, false, name, Main_TickCount());
  if (r != 0) {
    Debug_Print("C> ERROR: take-over refused (%u)", static_cast<unsigned>(r));
    Main_ReleaseDb();
    Main_ReleaseCode();
    return false;
  }
  Z9Log_Report("Hot restart after redundant partner failure.");
  Main_OnAppStarted(db);
  if (Main_RunVM()) return true;
  // The VM was already started here, so it is stopped while the database is still held, and
  // Main_OnAppStopped answers the earlier Main_OnAppStarted.
  Z9VM_Stop(db, m.eventServer, kAppRetainName, name);
  Main_ReleaseDb();
  Main_ReleaseCode();
  Main_OnAppStopped();
  return false;
}

void ClientThread(void*) {
  MainState& m = g_mainState;
  uint32_t swap = 0;
  std::string partner = m.redPartner;
  Z9RED_ClientRun(Client(), partner.c_str(), kRedServerPort, &m.memory, &m.redClientThreadState, &swap);
  // Still running means that nobody asked for a stop, so this controller takes over. After
  // Main_StopRedClient the state is stop asked and the whole block is skipped.
  if (m.redClientThreadState.load() == kClientRunning) {
    // This controller becomes active. The main loop serves no request until
    // the take-over or the start is complete.
    Z9RED_ServerSetMode(Server(), 'M');
    Z9RED_AliveSetActive();
    if (Z9RED_ClientDataReceived(Client())) {
      Debug_Print("********* SWITCH TO ACTIVE MODE ***********");
      Z9RED_ServerSetSwapInfo(Server(), swap);
      if (!TakeOver()) {
        Z9StartRequest start{1, 0, "z9"};
        Main_StartApp(&start);
      }
    } else {
      Debug_Print("********* START AS ACTIVE MODE ***********");
      Z9StartRequest start{1, 0, "z9"};
      Main_StartApp(&start);
    }
  }
  // Must remain the last step: Main_StopRedClient waits for this value, and Main_RedClose deletes
  // the client once that wait ends.
  m.redClientThreadState.store(kClientNone);
}

}  // namespace

int Main_RedReadRole(int role) {
  MainState& m = g_mainState;
  m.redundancyEnabled = 0;
  HostSettings s = HostSettings_Get();
  bool pairRole = role == 7 || role == 9;
  // Role 7 with an empty partner setting falls through and becomes 0, while role 3 is returned
  // unchanged and leaves redundancy off.
  if (pairRole && s.redundancy && !s.redundancyPartner.empty() && !s.redundancyLocal.empty()) {
    m.redundancyEnabled = 1;
    m.redPartner = s.redundancyPartner;
    g_pauseMs = s.redundancyPauseMs;
    Z9OS_SetLocalAddressText(s.redundancyLocal.c_str());
    return role;
  }
  return pairRole ? 0 : role;
}

bool Main_RedEnabled() { return g_mainState.redundancyEnabled != 0; }

void Main_RedStartPause() {
  if (Main_RedEnabled() && Main_GetRotaryRole() == 9) Main_Sleep(g_pauseMs);
}

const char* Main_RedRoleLine() {
  if (!Main_RedEnabled()) return "";
  return Main_GetRotaryRole() == 7 ? "Redundancy : Main-NEB" : "Redundancy : Backup-NEB";
}

const char* Main_RedElapsedSuffix() {
  if (!Main_RedEnabled()) return "";
  return Z9RED_ServerBackupRunning(Server()) ? " (Passive-Ready)" : " (Passive-N/A)";
}

void Main_RedOpen() {
  MainState& m = g_mainState;
  if (!Main_RedEnabled()) return;
  Z9Red_Shell = Z9RedShellOps{
      .retainMarkAllDirty = &Retain_MarkAllDirty,
      .retainFlagChanged = &RetainFlagChangedOp,
      .retainClearFlagChanged = &RetainClearFlagChangedOp,
      .retainGetFlag = &Retain_GetFlag,
      .retainSetFlag = &Retain_SetFlag,
      .retainTakeBlock = &RetainTakeBlockOp,
      .retainWriteBlock = &Retain_WriteBlock,
      .schedulePending = [] { return SchedulePending.load() != 0; },
      .clearSchedulePending = [] { SchedulePending.store(0); },
      .applyLan = &ApplyLanOp,
      .applyStandbyLan = &ApplyStandbyLanOp,
  };
  Z9RED_AliveSetPartner(m.redPartner.c_str());
  if (!Z9RED_AliveOpen()) Z9Log_Report("ERROR: Cant open Alive link");
  m.redServer = Z9RED_ServerNew(kRedServerPort);
  // Read directly after the failed creation, before the log call below could replace the error.
  g_redServerError = m.redServer == nullptr ? Z9Sock_LastError() : 0;
  if (m.redServer == nullptr) Z9Log_Report("ERROR: Cant open TCP port for redundancy server");
  // The settings block names the partner, so that it knows whose "Active"
  // datagrams it hears.
  Z9RED_ServerSetLanWords(Server(), Word(m.redPartner), Word(Net_GetLan1Mask()));
  m.redClient = Z9RED_ClientNew();
  if (m.redClient == nullptr) std::printf("ERROR: Cant initialize redundancy client\n");
}

// Rows are filled for failed listeners too, so that the report can give the error and what is
// lost. The caller must provide room for two.
int Main_RedListeners(ShellListener* rows) {
  if (!Main_RedEnabled()) return 0;
  int aliveError = 0;
  bool alive = Z9RED_AliveUdpOpen(&aliveError);
  rows[0] = {"redundancy server", "tcp", kRedServerPort, g_mainState.redServer != nullptr,
             g_redServerError, "the partner cannot follow this controller"};
  rows[1] = {"redundancy alive link", "udp", kRedAlivePort, alive, aliveError,
             "the partner is seen through the COM5 heartbeat only"};
  return 2;
}

void Main_RedClose() {
  MainState& m = g_mainState;
  if (!Main_RedEnabled()) return;
  Z9RED_AliveClose();
  Z9RED_ServerDelete(Server());
  m.redServer = nullptr;
  Main_StopRedClient();
  Z9RED_ClientDelete(Client());
  m.redClient = nullptr;
}

bool Main_RedClientStopped() { return g_mainState.redClientThreadState.load() != kClientRunning; }

void Main_StartRedClient() {
  MainState& m = g_mainState;
  if (!Main_RedEnabled() || Client() == nullptr) return;
  // Stored before the thread exists. Stored afterwards, it could overwrite the none of a thread
  // that had already ended.
  m.redClientThreadState.store(kClientRunning);
  // Without the reset, Main_StopRedClient would wait forever for a thread that never ran.
  if (!Z9OS_StartThread(&ClientThread, true, nullptr)) m.redClientThreadState.store(kClientNone);
}

void Main_StopRedClient() {
  MainState& m = g_mainState;
  if (m.redClientThreadState.load() == kClientNone) return;
  m.redClientThreadState.store(kClientStopAsked);
  while (m.redClientThreadState.load() != kClientNone) Z9OS_Sleep(10);
  std::printf("ClientThread stopped\n");
}

int Main_RedSwitchToPassive() {
  if (!Main_RedEnabled() || !Z9RED_ServerHasPartner(Server())) return 0;
  Main_StopApp(false);
  Z9RED_AliveSetPassive();
  Z9RED_ServerReset(Server());
  // The pause lets the partner take over; answers already queued (the
  // switch query's) still go out meanwhile.
  for (uint32_t start = Main_TickCount(); Main_TickCount() - start < kSwitchPauseMs;) {
    // Main_RedLoopTurn runs this on the main loop, which stands still during the pause, so
    // communication is polled here. The unsigned difference survives a tick wrap: from 0xFFFFFFF0
    // to 0x00000010 counts as 32 ms.
    Z9Comm_Poll(&g_commServer);
    Main_Sleep(kMainTurnSleepMs);
  }
  // Started only now, so that the client meets a partner that has had 10 s to become active.
  Main_StartRedClient();
  Debug_Print("********* SWITCH TO PASSIVE MODE ***********");
  return 1;
}

void Main_RedLoopTurn() {
  if (Z9RED_TakeSwitchRequest(Server())) Main_RedSwitchToPassive();
}

bool Main_RedSendingCode() { return Main_RedEnabled() && Z9RED_ServerIsSendingCode(Server()); }

// Like the hooks below, this passes Server() on without testing Main_RedEnabled. The pointer is
// null after a failed creation, so the functions called must accept null.
void Main_RedAnswerQuery(Z9CommServer* comm, uint16_t slot) { Z9RED_AnswerQuery(Server(), comm, slot); }

void Main_RedCodeLinkSet() { Z9RED_CodeLinkSet(Server(), &g_mainState.memory); }
void Main_RedCodeLinkClear() { Z9RED_CodeLinkClear(Server()); }
void Main_RedCodeChanged() { Z9RED_ServerCodeChanged(Server()); }
void Main_RedSetRunning(bool running) { Z9RED_ServerSetRunning(Server(), running); }

void Main_RedPrepareExchange(Z9Database* db) {
  Z9RED_ServerPrepareExchange(Server(), g_mainState.memory.data.size, db);
}
void Main_RedCycle(Z9Database* db) { Z9RED_ServerCycle(Server(), db); }
// RedSwapFlag has to stay set for the whole cycle: while it is set, the retain functions register
// their bindings but do not restore saved values over the variables. Clearing it here lets later
// starts restore again.
void Main_RedAfterCycle() {
  Z9RED_ServerCheckTimeout(Server());
  RedSwapFlag.store(0);
}
void Main_RedFreeExchange() { Z9RED_ServerFreeExchange(Server()); }
