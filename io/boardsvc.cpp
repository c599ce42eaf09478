/*
 * Gives the board I/O driver plain calls for the services and board family steps it needs. Calls
 * for other subsystems mostly go through the function table BoardSvc_Ops, while calls for boards
 * and slot modules go straight to their drivers. Many calls first pass a text line to Record,
 * which formats it only while an observer is set. Queries whose table entry is null fall back on
 * g_answers, so the table decides whether a real service or a preset value answers.
 */
#include "io/boardsvc.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "io/analogboards.h"
#include "io/boardio.h"
#include "io/counterboards.h"
#include "io/pwmboard.h"
#include "io/slotmodule.h"
#include "kernel/entry.h"
#include "kernel/pubvars.h"
#include "platform/host/hosttime.h"

namespace {

// Stored with release and loaded with acquire, so what a thread prepared before setting the
// observer is visible to the thread that calls it.
std::atomic<BoardSvcObserver> g_observer{nullptr};
BoardSvcAnswers g_answers;

void Record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Record(const char* format, ...) {
  // Loaded once into a local, so clearing the observer from another thread between the test and
  // the call cannot lead to a null call; a line may still arrive just after the clearing.
  BoardSvcObserver observer = g_observer.load(std::memory_order_acquire);
  if (observer == nullptr) return;
  // Longer lines are cut to 159 characters. The buffer ends with this call, so an observer that
  // keeps the text must copy it.
  char line[160];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  observer(line);
}

}  // namespace

// Value-initialised, so every entry is null until it is filled.
BoardSvcOps BoardSvc_Ops{};

void BoardSvc_SetObserver(BoardSvcObserver observer) { g_observer.store(observer, std::memory_order_release); }

BoardSvcAnswers& BoardSvc_Answers() { return g_answers; }
void BoardSvc_ResetAnswers() { g_answers = BoardSvcAnswers{}; }

void BoardSvc_ComBlockReset() {
  // The line is recorded before the hook is called, so it appears even when the entry is null; the
  // recording wrappers below keep this order.
  Record("ComBlock_Reset");
  Z9Entry_Do(BoardSvc_Ops.comBlockReset);
}
void BoardSvc_ComBlockCloseAll() {
  Record("ComBlock_CloseAll");
  Z9Entry_Do(BoardSvc_Ops.comBlockCloseAll);
}
void BoardSvc_ScheduleClear() {
  Record("Schedule_Clear");
  // The bindings are reset here and not left to the hook, so this happens even when no schedule
  // service is present.
  ScheduleOutputs = ScheduleOutputsRec{};  // bound again by the public variables' write pass
  Z9Entry_Do(BoardSvc_Ops.scheduleClear);
}
void BoardSvc_RedundancyClear() {
  Record("Redundancy_ClearSettings");
  Z9Entry_Do(BoardSvc_Ops.redundancyClear);
}
void BoardSvc_SendFileStart() {
  Record("SendFile_Start");
  Z9Entry_Do(BoardSvc_Ops.sendFileStart);
}
void BoardSvc_SendFileAbort() {
  Record("SendFile_Abort");
  Z9Entry_Do(BoardSvc_Ops.sendFileAbort);
}
void BoardSvc_NetPowerAndRebind() {
  Record("Net_SetNdisPower 1 1; Net_RebindLan1");
  Z9Entry_Do(BoardSvc_Ops.netPowerAndRebind);
}
void BoardSvc_PubStringClear() {
  Record("PubStringList_Clear");
  PubStringList_Clear();
}

void BoardSvc_ScheduleLoad() {
  Record("Schedule_Load");
  Z9Entry_Do(BoardSvc_Ops.scheduleLoad);
}
void BoardSvc_ScheduleServerSetKey(uint32_t key) {
  Record("ScheduleServer_SetKey %u", key);
  Z9Entry_Do(BoardSvc_Ops.scheduleServerSetKey, key);
}
void BoardSvc_ScheduleServerStart() {
  Record("ScheduleServer_Start");
  Z9Entry_Do(BoardSvc_Ops.scheduleServerStart);
}
void BoardSvc_ScheduleServerClose() {
  Record("ScheduleServer_Close");
  Z9Entry_Do(BoardSvc_Ops.scheduleServerClose);
}
bool BoardSvc_ScheduleEnable(int k) {
  // The hook gets k unchecked; the 0..9 test only guards the fallback array.
  if (BoardSvc_Ops.scheduleEnable != nullptr) return BoardSvc_Ops.scheduleEnable(k);
  return k >= 0 && k < 10 && g_answers.scheduleEnable[k];
}

void BoardSvc_HmiLinkSetValue8205(int32_t v) {
  Record("HmiLink_SetValue8205 %d", v);
  // Kept here as well, so without a getter hook BoardSvc_HmiLinkValue8205 reads back the last
  // value set: after 7 it answers 7.
  g_answers.hmiValue8205 = v;
  Z9Entry_Do(BoardSvc_Ops.hmiLinkSetValue8205, v);
}
int32_t BoardSvc_HmiLinkValue8205() {
  return Z9Entry_Call(BoardSvc_Ops.hmiLinkValue8205, g_answers.hmiValue8205);
}
bool BoardSvc_HmiLinkHasScreens() { return Z9Entry_Call(BoardSvc_Ops.hmiLinkHasScreens, g_answers.hmiHasScreens); }
void BoardSvc_HmiLinkCopyScreens() {
  Record("HmiLink_CopyScreens");
  Z9Entry_Do(BoardSvc_Ops.hmiLinkCopyScreens);
}
bool BoardSvc_HmiLinkStartServer() {
  Record("HmiLink_StartServer");
  // hmiServerStarts is true by default, so an absent link counts as started.
  return Z9Entry_Call(BoardSvc_Ops.hmiLinkStartServer, g_answers.hmiServerStarts);
}
void BoardSvc_HmiLinkStopServer() {
  Record("HmiLink_StopServer");
  Z9Entry_Do(BoardSvc_Ops.hmiLinkStopServer);
}
void BoardSvc_HmiStartProgram() {
  Record("HmiLink_StartProgram");
  Z9Entry_Do(BoardSvc_Ops.hmiStartProgram);
}

void BoardSvc_RedundancyMonitor(int k, int com, int timeoutSeconds) {
  Record("Alive_Monitor %d %d %d", k, com, timeoutSeconds);
  Z9Entry_Do(BoardSvc_Ops.redundancyMonitor, k, com, timeoutSeconds);
}
void BoardSvc_RedundancyMonitorEnable() {
  Record("Alive_MonitorEnable");
  Z9Entry_Do(BoardSvc_Ops.redundancyMonitorEnable);
}

void BoardSvc_PingStart(int target, const char* address, uint32_t intervalMs, uint32_t timeoutMs) {
  // The address is printed with %s and so must be a terminated string.
  Record("Ping_Start %d %s %u %u", target, address, intervalMs, timeoutMs);
  Z9Entry_Do(BoardSvc_Ops.pingStart, target, address, intervalMs, timeoutMs);
}
void BoardSvc_PingStopAll() {
  Record("Ping_StopAll");
  Z9Entry_Do(BoardSvc_Ops.pingStopAll);
}
bool BoardSvc_PingResult(int target) {
  if (BoardSvc_Ops.pingResult != nullptr) return BoardSvc_Ops.pingResult(target);
  // The limit of 50 matches the length of pingResult; any non-zero byte is a positive answer.
  return target >= 0 && target < 50 && g_answers.pingResult[target];
}

bool BoardSvc_SlotModuleOpen(const IoRec& rec, Z9Database* db) {
  Record("SlotModule_Open %u 0x%X", rec.head.slot, static_cast<unsigned>(rec.head.typeCode));
  // Only an answer of exactly 1 counts as opened.
  return SlotModule_Open(rec, db) == 1;
}
void BoardSvc_SlotModuleExchange(const IoRec& rec, Z9Database* db) { SlotModule_Exchange(rec, db); }
bool BoardSvc_SlotModuleIsAlive(int slot) { return SlotModule_IsAlive(slot); }
void BoardSvc_SlotModulePollBus() { SlotModule_PollBus(); }
void BoardSvc_SlotModuleCloseAll() {
  Record("SlotModule_CloseAll");
  SlotModule_CloseAll();
}

void BoardSvc_AnalogLoadOutputCal(int slot) {
  Record("AnalogBoard_LoadOutputCal %d", slot);
  AnalogBoard_LoadOutputCal(slot);
}
void BoardSvc_AnalogInitInputs(int slot) {
  Record("AnalogBoard_InitInputs %d", slot);
  AnalogBoard_InitInputs(slot);
}
void BoardSvc_AnalogScanInputs() { AnalogBoard_ScanInputs(); }
int16_t BoardSvc_AnalogRaw(int slot, int channel) { return AnalogBoard_Result(slot, channel); }
void BoardSvc_AnalogWriteOutput(int slot, int channel, float mA) {
  Record("AnalogBoard_WriteOutput %d %d %g", slot, channel, static_cast<double>(mA));
  AnalogBoard_WriteOutput(slot, channel, mA);
}
void BoardSvc_AnalogWriteOutputV(int slot, int channel, float volts) {
  Record("AnalogBoard_WriteOutputV %d %d %g", slot, channel, static_cast<double>(volts));
  AnalogBoard_WriteOutputV(slot, channel, volts);
}
int BoardSvc_PwmInit(int slot) {
  Record("PwmBoard_Init %d", slot);
  int r = PwmBoard_Init(slot);
  // A driver failure wins; the preset result replaces only a 0. Driver 0 and preset -1 give -1,
  // driver -2 gives -2 whatever the preset.
  return r != 0 ? r : g_answers.pwmInitResult;
}
void BoardSvc_PwmGate(int slot, int channel, bool gate) {
  Record("PwmBoard_Gate %d %d %d", slot, channel, gate);
  PwmBoard_Gate(slot, channel, gate);
}
bool BoardSvc_PwmInput(int slot, int channel) {
  // The range test comes first, so a channel outside 0..7 answers false without reading the board.
  // Inputs of 0x05 give true for channels 0 and 2. Each valid call reads the inputs anew.
  return channel >= 0 && channel < 8 && ((PwmBoard_ReadInputs(slot) >> channel) & 1) != 0;
}
void BoardSvc_CounterInit(int slot) {
  Record("CounterBoard_Init %d", slot);
  CounterBoard_Init(slot);
}
void BoardSvc_CounterSetMode(int slot, int channel, int mode) {
  Record("CounterBoard_SetMode %d %d %d", slot, channel, mode);
  CounterBoard_SetMode(slot, channel, mode);
}
void BoardSvc_CounterSetPolarity(int slot, int channel, bool polarity) {
  Record("CounterBoard_SetPolarity %d %d %d", slot, channel, polarity);
  CounterBoard_SetPolarity(slot, channel, polarity ? 1 : 0);
}
uint32_t BoardSvc_CounterRead(int slot, int channel) { return CounterBoard_Read(slot, channel); }
bool BoardSvc_CounterReadFlag(int slot, int channel) { return CounterBoard_ReadFlag(slot, channel) != 0; }
void BoardSvc_CounterAccumulate() { CounterBoard_Accumulate(HostTime_TickMs()); }
void BoardSvc_FreqInit(int slot) {
  Record("FreqBoard_Init %d", slot);
  FreqBoard_Init(slot);
}
void BoardSvc_FreqSetMode(int slot, int channel, int mode) {
  Record("FreqBoard_SetMode %d %d %d", slot, channel, mode);
  FreqBoard_SetMode(slot, channel, mode);
}
void BoardSvc_FreqSetInputOption(int slot, int channel, int option) {
  Record("FreqBoard_SetInputOption %d %d %d", slot, channel, option);
  // Any non-zero option becomes true, while the recorded line shows the raw number.
  FreqBoard_SetInputOption(slot, channel, option != 0);
}
void BoardSvc_FreqSetFilter(int slot, int channel, bool enable, int value) {
  Record("FreqBoard_SetFilter %d %d %d %d", slot, channel, enable, value);
  FreqBoard_SetFilterEnable(slot, channel, enable);
  // The value goes to the driver only when the filter is on, and after the enable; with enable
  // false it appears in the line but is otherwise ignored.
  if (enable) FreqBoard_SetFilter(slot, channel, value);
}
void BoardSvc_FreqSetRange(int slot, int channel, int setting) {
  Record("FreqBoard_SetRange %d %d %d", slot, channel, setting);
  // The cast checks nothing, so the caller must keep setting within 0..2.
  FreqBoard_SetRangeSetting(slot, channel, static_cast<FreqRange>(setting));
}
void BoardSvc_FreqSetTimeout(int slot, int channel, uint32_t ms) {
  Record("FreqBoard_SetTimeout %d %d %u", slot, channel, ms);
  FreqBoard_SetTimeout(slot, channel, ms);
}
void BoardSvc_FreqSetAveraging(int slot, uint32_t ms) {
  Record("FreqBoard_SetAveraging %d %u", slot, ms);
  FreqBoard_SetAveraging(slot, ms);
}
void BoardSvc_FreqRestartChannel(int slot, int channel) {
  Record("FreqBoard_RestartChannel %d %d", slot, channel);
  FreqBoard_RestartChannel(slot, channel);
}
uint32_t BoardSvc_FreqReadCount(int slot, int channel) { return FreqBoard_ReadCount(slot, channel); }
void BoardSvc_FreqScan() { FreqBoard_Scan(HostTime_TickMs()); }
