/*
 * Sets up the boards and pseudo-boards of the I/O configuration and holds the state that the
 * cyclic exchange works from. BoardIO_Configure returns at once unless it is the first cycle or a
 * board reappeared; in the first cycle Prepare resets the state before the records are walked.
 * ConfigureRecord sorts a record by its type code to a pseudo-board service, a backplane board or
 * a serial module, and the set-up routine marks the number OK as its last step. The results lie in
 * g_cfg, which BoardCfg_State hands out by reference, and in g_boardState. BoardCfg_StopServices
 * ends the schedule server and the HMI link if their started flags are set.
 */
#include "io/boardcfg.h"

#include <arpa/inet.h>

#include <array>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "io/boardio.h"
#include "io/boardsvc.h"
#include "io/remoteio.h"
#include "kernel/errlog.h"
#include "kernel/plugins.h"
#include "platform/files.h"
#include "platform/host/hostpath.h"
#include "platform/host/usershare.h"
#include "platform/hwaccess.h"
#include "kernel/sysflags.h"

namespace {

// The ID does not identify a type: 0x930108 and 0x930116 share ID 3, and the three 0x9322 types
// share 113. Set-up must therefore go by the type code of the record, and the ID read only proves
// that a board of the right family is plugged in. The B types carry ID 0 because their set-up
// belongs to the A part of the same board.
constexpr BoardTypeInfo kTypes[] = {
    {0x9302, 5, BoardKind::kAnalogOut, 8},
    {0x9303, 45, BoardKind::kDigitalOut, 16},
    {0x9314, 28, BoardKind::kDigitalOut, 16},
    {0x9315, 20, BoardKind::kDigitalOut, 16},
    {0x9305, 47, BoardKind::kDigitalOut, 32},
    {0x9317, 16, BoardKind::kDigitalOut, 8},
    {0x9319, 25, BoardKind::kDigitalOut, 8},
    {0x9320, 17, BoardKind::kDigitalOut, 8},
    {0x9321, 31, BoardKind::kDigitalOut, 8},
    {0x9306B, 0, BoardKind::kMixedOut, 16},
    {0x9308B, 0, BoardKind::kMixedOut, 16},
    {0x9312B, 0, BoardKind::kMixedOut, 8},
    {0x9313B, 0, BoardKind::kMixedOut, 8},
    {0x9318B, 0, BoardKind::kMixedOut, 8},
    {0x9304, 44, BoardKind::kDigitalIn, 32},
    {0x9307, 98, BoardKind::kDigitalIn, 16},
    {0x9309, 23, BoardKind::kDigitalIn, 16},
    {0x9311, 24, BoardKind::kDigitalIn, 16},
    {0x9306A, 46, BoardKind::kDigitalIn, 16},
    {0x9310, 18, BoardKind::kDigitalIn, 8},
    {0x9316, 19, BoardKind::kDigitalIn, 8},
    {0x9312A, 21, BoardKind::kDigitalIn, 8},
    {0x9313A, 22, BoardKind::kDigitalIn, 8},
    {0x9318A, 29, BoardKind::kDigitalIn, 8},
    {0x9308A, 30, BoardKind::kDigitalInMask, 16},
    {0x9401, 100, BoardKind::kPwm, 8},
    {0x9323, 50, BoardKind::kCounter3, 3},
    {0x9322F, 113, BoardKind::kFreq, 8},
    {0x9322C4, 113, BoardKind::kFreqCounter, 8},
    {0x9322C8, 113, BoardKind::kFreqCounter, 8},
    {0x930108, 3, BoardKind::kAnalogIn, 8},
    {0x930116, 3, BoardKind::kAnalogIn, 16},
};

BoardCfgState g_cfg{};

constexpr const char* kFolders[] = {
    "\\Email_ETH", "\\Email_ETH\\Lumorix", "\\System_Disk\\Orvane\\Lumorix",
    "\\System_Disk\\Orvane\\Lumorix\\user", "\\Micro_SD\\Lumora", "\\Micro_SD\\Lumora\\user",
    "\\Micro_SD\\Lumora\\g_Alarm", "\\email_eth\\g_Alarm",
};

// Making a folder makes the folders above it: a folder that the next one
// in the list lies in is made with that one.
constexpr std::array<bool, std::size(kFolders)> kMadeWithNext = [] {
  // Only neighbours are compared, so an outer folder must stand directly before one that lies in
  // it. Entry 0, \Email_ETH, becomes true because entry 1 lies in it, and Prepare skips it; entry
  // 1 stays false because entry 2 is on another path. The last entry has no successor and stays
  // false.
  std::array<bool, std::size(kFolders)> with{};
  for (size_t i = 0; i + 1 < std::size(kFolders); ++i) {
    const std::string_view outer = kFolders[i], inner = kFolders[i + 1];
    with[i] = inner.size() > outer.size() && inner.substr(0, outer.size()) == outer && inner[outer.size()] == '\\';
  }
  return with;
}();

int32_t Clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }
uint32_t ClampU(uint32_t v, uint32_t lo, uint32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Numbers from kBoardNumbers up are dropped silently, which keeps the write inside the ok array.
// The type clean-up at the end of the first cycle in BoardIO_Configure relies on this mark.
void SlotOk(uint32_t n) {
  if (n < static_cast<uint32_t>(kBoardNumbers)) g_boardState.ok[n] = 1;
}

void RecordType(const IoRec& r) { BoardIO_SetSlotType(r.head.slot, r.head.group, r.head.typeCode); }

// --- A. First-cycle preparation ---------------------------------------------

void Prepare() {
  if (File_Exists("\\z9.hot")) File_Delete("\\z9.hot");
  for (size_t i = 0; i < std::size(kFolders); ++i)
    if (!kMadeWithNext[i]) HostPath_MakeFolder(kFolders[i]);
  for (int reg = 8207; reg <= 8209; ++reg) UserShare_Set_Short(reg, 0);
  BoardSvc_ComBlockReset();
  RemoteIO_FirstCycleReset();
  BoardCfgState& c = g_cfg;
  c.analogCount = 0;
  // Starts at 8 and is raised to 16 by SetupAnalogIn as soon as one 16-channel board is set up, so
  // the scan width follows the widest input board.
  c.analogScanChannels = 8;
  c.pingListCount = 0;
  c.freqCount = c.counterCount = c.pwmCount = 0;
  std::memset(c.analogConfigured, 0, sizeof c.analogConfigured);
  std::memset(c.freqConfigured, 0, sizeof c.freqConfigured);
  std::memset(c.counterConfigured, 0, sizeof c.counterConfigured);
  std::memset(c.pwmConfigured, 0, sizeof c.pwmConfigured);
  std::memset(c.pwmGate, 0, sizeof c.pwmGate);
  for (int s = 0; s < kBoardSlots; ++s) {
    uint8_t* block = BoardIO_SlotBlock(s);
    c.runFlags[s] = block;
    // The totals start 8 bytes into the slot block, behind one run flag byte per channel. A slot
    // without a block gets null in both pointers, which is why ClearTotal tests them before
    // writing.
    c.totals[s] = block ? block + 8 : nullptr;
  }
  BoardSvc_ScheduleClear();
  c.scheduleStarted = false;
  BoardSvc_RedundancyClear();
  Plugin_BeginAll();
  BoardSvc_SendFileStart();
}

// --- Pseudo-boards -------------------------------------------------------------

void ConfigureRs485(const IoRec& r) {
  // A port number can be claimed once: a second record for the same COM port finds the map entry
  // taken and returns before SlotOk, so its number is not marked OK here. The count check keeps
  // the new index inside g_remotePort.
  int32_t com = r.Param(0);
  if (com < 1 || com > 37 || g_remotePortCount >= kRemotePorts || RemotePortMap[com] != kRemotePortNone)
    return;
  uint8_t index = g_remotePortCount;
  RemotePort& p = g_remotePort[index];
  RemotePortMap[com] = index;
  p.com = static_cast<uint16_t>(com);
  static constexpr int32_t kBauds[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200};
  // A rate outside the list falls back to 9600, so the settings string below always carries a
  // listed rate. COM3 with parameter 1 = 12345 gives "COM3:9600,N,8,1".
  p.baud = 9600;
  for (int32_t b : kBauds)
    if (r.Param(1) == b) p.baud = static_cast<uint32_t>(b);
  p.hostWatchdog = r.Param(2) != 0;
  p.timeoutMs = static_cast<uint16_t>(Clamp(r.Param(3), 3000, 25500));
  p.checksum = r.Param(4) != 0;
  p.delayMs = static_cast<uint16_t>(Clamp(r.Param(5), 0, 1000));
  std::snprintf(p.settings, sizeof p.settings, "COM%d:%u,N,8,1", com, p.baud);
  p.configured = 1;
  ++g_remotePortCount;
  RecordType(r);
  SlotOk(r.head.slot);
}

void ConfigureHmiLink(const IoRec& r) {
  // The link starts once; a later record returns here without recording its type. The quit
  // registers are zeroed before the server starts because BoardCfg_StopServices leaves the quit
  // words in them. The HMI program itself is started at the end of BoardIO_Configure, after the
  // remaining records are set up.
  if (g_cfg.hmiStarted) return;
  UserShare_Set_Short(kHmiQuitRegister1, 0);
  UserShare_Set_Short(kHmiQuitRegister2, 0);
  BoardSvc_HmiLinkSetValue8205(0);
  UserShare_Set_Long(8205, 0);
  g_cfg.hmiStarted = true;
  if (BoardSvc_HmiLinkHasScreens()) BoardSvc_HmiLinkCopyScreens();
  BoardSvc_HmiLinkStartServer();
  if (File_Exists("\\Micro_SD")) {
    HostPath_MakeFolder("\\Micro_SD\\Lumora");
    HostPath_MakeFolder("\\Micro_SD\\Lumora\\user");
  }
  RecordType(r);
  SlotOk(r.head.slot);
}

void ConfigureSchedule(const IoRec& r) {
  if (g_cfg.scheduleStarted) return;
  // Set before the services are called, so that a second schedule record does nothing and
  // BoardCfg_StopServices knows there is a server to close.
  g_cfg.scheduleStarted = true;
  BoardSvc_ScheduleLoad();
  BoardSvc_ScheduleServerSetKey(static_cast<uint32_t>(r.Param(0)));
  BoardSvc_ScheduleServerStart();
  RecordType(r);
  SlotOk(r.head.slot);
}

void ConfigureMonitorList(const IoRec& r, Z9Database* db) {
  uint16_t role = RotaryRole.load();
  // Redundancy monitoring needs the rotary switch at 7 or 9. In any other position the error is
  // logged and the function returns before the monitor is enabled or the number marked OK.
  if (role != 7 && role != 9) {
    Z9Log_Report(
        "Please must set the NEB's rotary switch to 7(Main) or 9(Backup) when using the "
        "'i_redundancy_rs485' !");
    Z9Log_PushError(db, kBoardErrRedundancyRole, 0, 0);
    return;
  }
  for (int k = 0; k < 16; ++k) {
    // Sixteen pairs of COM port and timeout, of which only the low byte counts. A port outside
    // 1..4 becomes 0, and the timeout is brought into 1..60: a pair of 9 and 0 is passed on as
    // port 0, timeout 1.
    int com = r.Param(2 * k) & 0xFF;
    if (com < 1 || com > 4) com = 0;
    int timeout = r.Param(2 * k + 1) & 0xFF;
    timeout = timeout == 0 ? 1 : timeout > 60 ? 60 : timeout;
    BoardSvc_RedundancyMonitor(k, com, timeout);
  }
  BoardSvc_RedundancyMonitorEnable();
  RecordType(r);
  SlotOk(r.head.slot);
}

void ConfigurePingList(const IoRec& r) {
  if (g_cfg.pingListCount >= 50) return;
  g_cfg.pingListCount = static_cast<uint8_t>(g_cfg.pingListCount + 10);
  // Each list type owns ten fixed ping numbers: type 106 gives 0..9, type 107 gives 10..19.
  // ExchangePing derives the same numbers when it fetches the results, so both formulas must
  // change together.
  int first = (r.head.typeCode - kPseudoPing1) * 10;
  for (int k = 0; k < 10; ++k) {
    char text[17] = {};
    // An entry takes 24 bytes, that is six parameters: 16 bytes of address text, then the interval
    // and the timeout in seconds. The 17th byte of the buffer stays zero, so a text that fills all
    // 16 bytes is still terminated.
    for (int i = 0; i < 16; ++i) text[i] = static_cast<char>(r.ParamByte(24u * k + i));
    uint32_t seconds = static_cast<uint32_t>(r.Param(6 * k + 4));
    uint32_t timeoutSeconds = static_cast<uint32_t>(r.Param(6 * k + 5));
    in_addr_t a = inet_addr(text);
    if (std::strlen(text) < 7 || a == 0 || a == INADDR_NONE) continue;
    uint32_t interval = ClampU(seconds * 1000u, 6000, 86400000);
    uint32_t timeout = ClampU(timeoutSeconds * 1000u, 2000, 30000);
    // The interval is kept at three timeouts or more. With 10 s and a timeout of 5 s the clamped
    // values are 10000 and 5000 ms, and the interval is raised to 15000 ms.
    if (interval < 3 * timeout) interval = 3 * timeout;
    BoardSvc_PingStart(first + k, text, interval, timeout);
  }
  RecordType(r);
  SlotOk(r.head.slot);
}

// --- Backplane boards ---------------------------------------------------------------

void ClearTotal(int slot, int channel) {
  if (g_cfg.totals[slot]) std::memset(g_cfg.totals[slot] + 8 * channel, 0, 8);
  if (g_cfg.runFlags[slot]) g_cfg.runFlags[slot][channel] = 0;
}

void SetupCounter3(const IoRec& r, int slot) {
  BoardSvc_CounterInit(slot);
  // Totals survive a new set-up when the slot's stored data already belongs to this type;
  // otherwise they would be counts of another board and are cleared. The comparison is made before
  // ConfigureBackplane calls RecordType for the slot.
  bool keep = BoardIO_DataSlotType(slot) == r.head.typeCode;
  for (int ch = 0; ch < 3; ++ch) {
    int32_t mode = r.Param(static_cast<uint32_t>(ch));
    if (mode < 1 || mode > 3) mode = 1;
    BoardSvc_CounterSetMode(slot, ch, mode);
    BoardSvc_CounterSetPolarity(slot, ch, r.Param(3) >= 1);
    if (!keep) ClearTotal(slot, ch);
    // Takes the present reading as the last raw count, after the mode and polarity have been set.
    g_cfg.lastRaw[slot][ch] = BoardSvc_CounterRead(slot, ch);
  }
  ++g_cfg.counterCount;
  g_cfg.counterConfigured[slot] = 1;
}

void SetFilter(int slot, int pair, int32_t value) {
  bool on = value >= 1 && value <= 200;
  for (int ch = 2 * pair; ch <= 2 * pair + 1; ++ch) BoardSvc_FreqSetFilter(slot, ch, on, on ? value : 0);
}

// The three type codes are modes of one board with different parameter layouts. Frequency mode
// clears its values on every set-up, while the two counter modes keep the totals when the stored
// type matches.
void SetupFreq(const IoRec& r, int slot) {
  BoardSvc_FreqInit(slot);
  bool keep = BoardIO_DataSlotType(slot) == r.head.typeCode;
  switch (r.head.typeCode) {
    case 0x9322F:
      for (int ch = 0; ch < 8; ++ch) {
        BoardSvc_FreqSetMode(slot, ch, 2);
        BoardSvc_FreqSetInputOption(slot, ch, r.Param(13) & 1);
      }
      {
        int32_t averaging = r.Param(12);
        BoardSvc_FreqSetAveraging(slot, averaging >= 20 && averaging <= 1000 ? static_cast<uint32_t>(averaging) : 0);
      }
      for (int k = 0; k < 4; ++k) {
        SetFilter(slot, k, r.Param(3 * k));
        int32_t timeout = r.Param(3 * k + 1);
        int32_t range = r.Param(3 * k + 2);
        for (int ch = 2 * k; ch <= 2 * k + 1; ++ch) {
          BoardSvc_FreqSetTimeout(slot, ch, timeout >= 20 && timeout <= 1800 ? static_cast<uint32_t>(timeout) : 1800);
          BoardSvc_FreqSetRange(slot, ch, range == 1 ? 1 : range == 0 ? 0 : 2);
        }
      }
      for (int ch = 0; ch < 8; ++ch) {
        BoardSvc_FreqRestartChannel(slot, ch);
        g_cfg.lastRaw[slot][ch] = 0;
        ClearTotal(slot, ch);
      }
      break;
    case 0x9322C4:
      for (int k = 0; k < 4; ++k) {
        int32_t mode = r.Param(2 * k);
        if (mode != 1 && mode != 4) mode = 0;
        for (int ch = 2 * k; ch <= 2 * k + 1; ++ch) {
          BoardSvc_FreqSetMode(slot, ch, mode);
          BoardSvc_FreqSetInputOption(slot, ch, r.Param(8) & 1);
        }
        SetFilter(slot, k, r.Param(2 * k + 1));
      }
      // In this mode a counter is made of two channels, so there are four totals: counter 3
      // belongs to channels 6 and 7. Both channels are restarted before the count is read as the
      // new last raw value.
      for (int k = 0; k < 4; ++k) {
        if (!keep) ClearTotal(slot, k);
        BoardSvc_FreqRestartChannel(slot, 2 * k);
        BoardSvc_FreqRestartChannel(slot, 2 * k + 1);
        g_cfg.lastRaw[slot][k] = BoardSvc_FreqReadCount(slot, k);
      }
      break;
    default:  // 0x9322C8
      for (int ch = 0; ch < 8; ++ch) {
        BoardSvc_FreqSetMode(slot, ch, 3);
        BoardSvc_FreqSetInputOption(slot, ch, r.Param(4) & 1);
      }
      for (int k = 0; k < 4; ++k) SetFilter(slot, k, r.Param(static_cast<uint32_t>(k)));
      for (int ch = 0; ch < 8; ++ch) {
        if (!keep) ClearTotal(slot, ch);
        BoardSvc_FreqRestartChannel(slot, ch);
        g_cfg.lastRaw[slot][ch] = BoardSvc_FreqReadCount(slot, ch);
      }
      break;
  }
  g_cfg.freqConfigured[slot] = 2;
  ++g_cfg.freqCount;
}

void SetupAnalogIn(const IoRec& r, int slot, int channels) {
  if (channels == 16) g_cfg.analogScanChannels = 16;
  AnalogInSlot& a = g_cfg.analogIn[slot];
  // Indexed by range code minus 5, and BoardIO_ReadAI picks its full scale by the same code. Codes
  // 5 and 6 share gain 2 and differ only in the full scale applied there. A code outside 5..9
  // becomes 8, gain 0, in both places, and the two defaults must stay the same.
  static constexpr uint8_t kGain[5] = {2, 2, 3, 0, 1};  // hardware gain of range codes 5..9
  for (int ch = 0; ch < channels; ++ch) {
    int code = r.Param(static_cast<uint32_t>(ch)) & 0xFF;
    if (code < 5 || code > 9) code = 8;
    a.gainCode[ch] = kGain[code - 5];
    a.count[ch] = 0;
    a.sum[ch] = 0;
  }
  a.windowHigh = r.ParamReal(16);
  a.windowLow = r.ParamReal(17);
  // The window rejects readings only when its upper limit is above the lower one. Limits wider
  // than -1000..1000 on both sides count as no window, and so do equal limits such as 0 and 0.
  a.windowActive = a.windowHigh > a.windowLow && !(a.windowHigh > 1000.0f && a.windowLow < -1000.0f);
  int32_t n = r.Param(18);
  a.averaging = static_cast<uint16_t>(n < 1 || n > 500 ? 1 : n);
  g_cfg.analogConfigured[slot] = 1;
  ++g_cfg.analogCount;
  BoardSvc_AnalogInitInputs(slot);
  Board_WriteWord46(slot, 0);
}

// Board-specific set-up; false leaves the slot not OK.
bool SetupBoard(const IoRec& r, const BoardTypeInfo& t, int slot) {
  switch (t.kind) {
    case BoardKind::kAnalogOut:
      BoardSvc_AnalogLoadOutputCal(slot);
      return true;
    case BoardKind::kDigitalInMask:
      // The 16-bit direction mask goes out as two bytes, low byte to register 10 and high byte to
      // 12. BoardIO_ReadDI uses the same parameter to blank the masked channels.
      Board_WriteByte(slot, 10, static_cast<uint8_t>(r.Param(0)));
      Board_WriteByte(slot, 12, static_cast<uint8_t>(r.Param(0) >> 8));
      return true;
    case BoardKind::kPwm:
      // A failed initialization returns before a gate is touched, and ConfigureBackplane then
      // leaves the slot without type and OK mark.
      if (BoardSvc_PwmInit(slot) != 0) return false;
      for (int ch = 0; ch < 8; ++ch) {
        g_cfg.pwmGate[slot][ch] = (r.Param(0) >> ch) & 1;
        BoardSvc_PwmGate(slot, ch, g_cfg.pwmGate[slot][ch]);
      }
      g_cfg.pwmConfigured[slot] = 1;
      ++g_cfg.pwmCount;
      return true;
    case BoardKind::kCounter3:
      SetupCounter3(r, slot);
      return true;
    case BoardKind::kFreq:
    case BoardKind::kFreqCounter:
      SetupFreq(r, slot);
      return true;
    case BoardKind::kAnalogIn:
      SetupAnalogIn(r, slot, t.bits);
      return true;
    default:
      return true;
  }
}

bool InSlotRange(uint32_t slot) {
  // slotCount acts as the exclusive upper end, not as a count from firstSlot: with firstSlot 1 and
  // slotCount 8 the slots 1..7 pass. The last test protects the arrays of kBoardSlots entries.
  return slot >= g_slotTable.firstSlot && slot < g_slotTable.slotCount && slot < static_cast<uint32_t>(kBoardSlots);
}

void ConfigureBackplane(const IoRec& r, const BoardTypeInfo& t) {
  // Going on would overwrite the expected ID stored by the A part with 0, and BoardIO_CheckBoards
  // would then stop watching the slot.
  if (t.kind == BoardKind::kMixedOut) return;  // a further group, no set-up
  if (!InSlotRange(r.head.slot)) return;
  int slot = r.head.slot;
  // Stored before the ID is read, so that a slot whose board is absent now is still watched by
  // BoardIO_CheckBoards and can be set up when the board turns up later.
  g_boardState.expectedId[slot] = t.id;
  if (Board_ReadId(slot) != t.id) return;
  if (!SetupBoard(r, t, slot)) return;
  RecordType(r);
  SlotOk(r.head.slot);
}

void ConfigureModule(const IoRec& r, Z9Database* db) {
  if (!InSlotRange(r.head.slot)) {
    Z9Log_Report("Board error : Cannot support for i91K module in backplane slot");
    return;
  }
  if (BoardSvc_SlotModuleOpen(r, db)) SlotOk(r.head.slot);
}

void ConfigureRecord(const IoRec& r, Z9Database* db) {
  int32_t type = r.head.typeCode;
  switch (type) {
    case kPseudoSlotStatus:
    case kPseudoRedundancy:
    case kPseudoLeds:
      RecordType(r);
      SlotOk(r.head.slot);
      return;
    case kPseudoRs485: ConfigureRs485(r); return;
    case kPseudoHmiLink: ConfigureHmiLink(r); return;
    case kPseudoSchedule: ConfigureSchedule(r); return;
    case kPseudoScaling0:
    case kPseudoScaling1:
    case kPseudoScaling2:
      // The three types fill the sets 0..9, 10..19 and 20..29. Set 0 is stored like the others,
      // but BoardCfg_Scaling refuses it because 0 stands for no scaling.
      BoardIO_SetScaling(r, db, (type - kPseudoScaling0) * 10);
      if (type == kPseudoScaling0) {
        RecordType(r);
        SlotOk(r.head.slot);
      }
      return;
    case kPseudoRs485Monitor: ConfigureMonitorList(r, db); return;
    default: break;
  }
  if (type >= kPseudoPing1 && type <= kPseudoPing5) return ConfigurePingList(r);
  if (const BoardTypeInfo* t = BoardCfg_FindType(type)) return ConfigureBackplane(r, *t);
  if (BoardCfg_IsModuleType(type)) ConfigureModule(r, db);
}

}  // namespace

const BoardTypeInfo* BoardCfg_FindType(int32_t type) {
  for (const BoardTypeInfo& t : kTypes)
    if (t.type == type) return &t;
  return nullptr;
}

bool BoardCfg_IsBackplaneType(int32_t type) {
  return BoardCfg_FindType(type) != nullptr || BoardCfg_IsModuleType(type);
}

BoardCfgState& BoardCfg_State() { return g_cfg; }

const ScalingSet* BoardCfg_Scaling(uint32_t n) {
  return n >= 1 && n <= 29 && g_cfg.scaling[n].valid ? &g_cfg.scaling[n] : nullptr;
}

// Example: 0x12 gives 12, while 0x1A has a digit above 9 and gives 0.
uint32_t BoardCfg_BcdNumber(uint32_t byte) {
  uint32_t hi = (byte >> 4) & 0x0F, lo = byte & 0x0F;
  return hi > 9 || lo > 9 ? 0 : hi * 10 + lo;
}

// A parameter of 0x1230 has 0x12 in bits 8..15 and selects set 12; its low byte is left to the
// caller as the type or range code.
uint32_t BoardCfg_ScalingNumber(int32_t param) { return BoardCfg_BcdNumber((static_cast<uint32_t>(param) >> 8) & 0xFF); }

void BoardIO_SetScaling(const IoRec& r, Z9Database* db, int base) {
  IoChannels ch = BoardIO_BoolChannels(db, r, 10);
  for (int k = 0; k < 10; ++k) {
    ScalingSet& s = g_cfg.scaling[base + k];
    float rawLow = r.ParamReal(4 * k), rawHigh = r.ParamReal(4 * k + 1);
    float engLow = r.ParamReal(4 * k + 2), engHigh = r.ParamReal(4 * k + 3);
    // Unequal engineering limits keep the gain from being zero, which BoardIO_WriteAO divides by.
    // An invalid set keeps its old numbers, but the cleared valid flag hides them from
    // BoardCfg_Scaling.
    bool valid = rawLow < rawHigh && engLow != engHigh;
    if (valid) {
      float inv = 1.0f / (rawHigh - rawLow);
      // Straight line through both limit pairs: raw 4..20 to 0..100 gives gain 100 / 16 = 6.25 and
      // offset (0 * 20 - 100 * 4) / 16 = -25, so raw 12 becomes 50.
      s.gain = (engHigh - engLow) * inv;
      s.offset = (engLow * rawHigh - engHigh * rawLow) * inv;
      s.rawLow = rawLow;
      s.rawHigh = rawHigh;
      s.engLow = engLow;
      s.engHigh = engHigh;
    }
    s.valid = valid;
    ch.SetBool(static_cast<uint32_t>(k), valid, true);
  }
}

void BoardIO_Configure(const uint8_t* ioConfig, Z9Database* db, uint8_t*) {
  bool first = FirstCycleFlag.load() != 0;
  if (!first && !g_boardState.anyReappeared) return;
  if (first) {
    Prepare();
    std::memset(g_boardState.expectedId, 0, kBoardSlots);
  }
  BoardIO_ForEachRecord(ioConfig, [&](const IoRec& r) {
    if (r.head.kind != kIoKindBoard) return;
    // After the first cycle only records of a reappeared slot are set up again; the others keep
    // their running state.
    bool again = r.head.slot < kBoardNumbers && g_boardState.reappeared[r.head.slot];
    if (first || again) ConfigureRecord(r, db);
  });
  if (!first) return;
  // A type stays only for a number that answers; only the numbers whose
  // type was set can hold one.
  for (int w = 0; w < kBoardNumbers / 64; ++w) {
    // Walks the set bits of a copy, lowest first, so clearing a bit in typeSet does not disturb
    // the loop. Bit 3 of word 1 is number 67.
    for (uint64_t bits = g_boardState.typeSet[w]; bits != 0; bits &= bits - 1) {
      int n = 64 * w + std::countr_zero(bits);
      if (g_boardState.ok[n] == 1) continue;
      g_boardState.type[n] = 0;
      g_boardState.typeSet[w] &= ~(uint64_t{1} << (n % 64));
    }
  }
  g_boardState.typesRecorded = true;
  uint16_t role = RotaryRole.load();
  if (role == 7 || role == 9) BoardSvc_NetPowerAndRebind();
  // End of the first cycle: the HMI program.
  if (g_cfg.hmiStarted) {
    UserShare_Set_Long(8205, BoardSvc_HmiLinkValue8205());
    BoardSvc_HmiStartProgram();
  }
}

void BoardCfg_StopServices() {
  if (g_cfg.scheduleStarted) {
    g_cfg.scheduleStarted = false;
    BoardSvc_ScheduleServerClose();
  }
  if (g_cfg.hmiStarted) {
    g_cfg.hmiStarted = false;
    // The quit words are written before the server is stopped. The caller is then held for 500 ms;
    // a second call finds the started flags cleared and returns at once.
    UserShare_Set_Short(kHmiQuitRegister1, kHmiQuitWord1);
    UserShare_Set_Short(kHmiQuitRegister2, kHmiQuitWord2);
    BoardSvc_HmiLinkSetValue8205(0);
    UserShare_Set_Long(8205, 0);
    BoardSvc_HmiLinkStopServer();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}
