// Services that the board I/O driver starts, feeds and stops for the
// pseudo-boards and board families of an I/O configuration: RS-485 monitor
// list, HMI link, schedule server, ping lists, send-file, COM block ports,
// slot modules on the internal serial line, and the drivers of the analog,
// counter/frequency, 3-counter and PWM boards.
//
// Services of other subsystems (COM blocks, schedule, redundancy, send-file,
// network, HMI link, ping) are reached through BoardSvc_Ops, which the shell
// fills at start; a null entry is a service that is absent, and its queries
// answer what BoardSvc_Answers holds. An observer, when one is set (tests
// set one), sees every call as one line ("Ping_Start 3 10.0.0.1 15000 5000");
// without one nothing is kept.
#pragma once

#include <cstdint>

struct Z9Database;
struct IoRec;

// Entry points of the services of other subsystems.
struct BoardSvcOps {
  void (*comBlockReset)();
  void (*comBlockCloseAll)();
  void (*scheduleClear)();
  void (*scheduleLoad)();
  void (*scheduleServerSetKey)(uint32_t key);
  void (*scheduleServerStart)();
  void (*scheduleServerClose)();
  bool (*scheduleEnable)(int k);
  void (*redundancyClear)();
  void (*redundancyMonitor)(int k, int com, int timeoutSeconds);
  void (*redundancyMonitorEnable)();
  void (*sendFileStart)();
  void (*sendFileAbort)();
  void (*netPowerAndRebind)();
  void (*hmiLinkSetValue8205)(int32_t v);
  int32_t (*hmiLinkValue8205)();
  bool (*hmiLinkHasScreens)();
  void (*hmiLinkCopyScreens)();
  bool (*hmiLinkStartServer)();
  void (*hmiLinkStopServer)();
  void (*hmiStartProgram)();
  void (*pingStart)(int target, const char* address, uint32_t intervalMs, uint32_t timeoutMs);
  void (*pingStopAll)();
  bool (*pingResult)(int target);
};
extern BoardSvcOps BoardSvc_Ops;

// --- Observer -------------------------------------------------------------
// Called with one line per service call while set; null (the default) turns
// the lines off.
using BoardSvcObserver = void (*)(const char* line);
void BoardSvc_SetObserver(BoardSvcObserver observer);

// What the hooked services answer (tests set it; reset by BoardSvc_ResetAnswers).
struct BoardSvcAnswers {
  bool hmiHasScreens = false;
  bool hmiServerStarts = true;
  int32_t hmiValue8205 = 0;         // the HMI link's value for register 8205
  uint8_t pingResult[50] = {};
  uint8_t scheduleEnable[10] = {};
  bool slotModuleOpens = true;
  uint8_t slotModuleAlive[8] = {};
  // Nonzero: a PWM board's initialisation fails as it would for a board
  // that stopped answering between the presence read and the set-up.
  int pwmInitResult = 0;
};
BoardSvcAnswers& BoardSvc_Answers();
void BoardSvc_ResetAnswers();

// --- First cycle -------------------------------------------------------------
void BoardSvc_ComBlockReset();         // the four COM block ports cleared
void BoardSvc_ComBlockCloseAll();      // their serial ports closed
void BoardSvc_ScheduleClear();         // Schedule_Clear, output bindings := none
void BoardSvc_RedundancyClear();       // standby mark, LAN words of the settings
void BoardSvc_SendFileStart();
void BoardSvc_SendFileAbort();
void BoardSvc_NetPowerAndRebind();     // Net_SetNdisPower (1, 1), Net_RebindLan1
void BoardSvc_PubStringClear();        // PubStringList emptied

// --- Pseudo-boards -------------------------------------------------------------
void BoardSvc_ScheduleLoad();
void BoardSvc_ScheduleServerSetKey(uint32_t key);
void BoardSvc_ScheduleServerStart();
void BoardSvc_ScheduleServerClose();
bool BoardSvc_ScheduleEnable(int k);   // the ten schedule enables

void BoardSvc_HmiLinkSetValue8205(int32_t v);
int32_t BoardSvc_HmiLinkValue8205();
bool BoardSvc_HmiLinkHasScreens();
void BoardSvc_HmiLinkCopyScreens();
bool BoardSvc_HmiLinkStartServer();    // false: the server does not run
// Stops the server thread cooperatively (it ends at its next turn and
// closes its listener) and waits for it.
void BoardSvc_HmiLinkStopServer();
void BoardSvc_HmiStartProgram();       // "\System_Disk\Orvane\Lumora-ORV.exe"

void BoardSvc_RedundancyMonitor(int k, int com, int timeoutSeconds);
void BoardSvc_RedundancyMonitorEnable();

void BoardSvc_PingStart(int target, const char* address, uint32_t intervalMs, uint32_t timeoutMs);
void BoardSvc_PingStopAll();           // Ping_Stop and result := 0 for targets 0..49
bool BoardSvc_PingResult(int target);

// --- Modules on the internal serial line ------------------------------------------
bool BoardSvc_SlotModuleOpen(const IoRec& rec, Z9Database* db);
void BoardSvc_SlotModuleExchange(const IoRec& rec, Z9Database* db);
bool BoardSvc_SlotModuleIsAlive(int slot);
void BoardSvc_SlotModulePollBus();
void BoardSvc_SlotModuleCloseAll();

// --- Board family drivers ----------------------------------------------------------
// These call the drivers of io/analogboards.h, io/counterboards.h and
// io/pwmboard.h; the configuration steps are also recorded.
void BoardSvc_AnalogLoadOutputCal(int slot);
void BoardSvc_AnalogInitInputs(int slot);
void BoardSvc_AnalogScanInputs();
int16_t BoardSvc_AnalogRaw(int slot, int channel);
void BoardSvc_AnalogWriteOutput(int slot, int channel, float mA);
void BoardSvc_AnalogWriteOutputV(int slot, int channel, float volts);
int BoardSvc_PwmInit(int slot);
void BoardSvc_PwmGate(int slot, int channel, bool gate);
bool BoardSvc_PwmInput(int slot, int channel);
void BoardSvc_CounterInit(int slot);
void BoardSvc_CounterSetMode(int slot, int channel, int mode);
void BoardSvc_CounterSetPolarity(int slot, int channel, bool polarity);
uint32_t BoardSvc_CounterRead(int slot, int channel);
bool BoardSvc_CounterReadFlag(int slot, int channel);
void BoardSvc_CounterAccumulate();
void BoardSvc_FreqInit(int slot);
void BoardSvc_FreqSetMode(int slot, int channel, int mode);
void BoardSvc_FreqSetInputOption(int slot, int channel, int option);
void BoardSvc_FreqSetFilter(int slot, int channel, bool enable, int value);
// Range setting 0 fixed low, 1 fixed high, 2 auto.
void BoardSvc_FreqSetRange(int slot, int channel, int setting);
void BoardSvc_FreqSetTimeout(int slot, int channel, uint32_t ms);
void BoardSvc_FreqSetAveraging(int slot, uint32_t ms);
void BoardSvc_FreqRestartChannel(int slot, int channel);
uint32_t BoardSvc_FreqReadCount(int slot, int channel);
void BoardSvc_FreqScan();
