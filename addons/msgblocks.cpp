/*
 * Serves four function blocks, each passing AddonFn_Run a lambda that reads its inputs and sets
 * its outputs through one AddonCall. The two scaling blocks keep no state here, and the string
 * block hands its buffer to the list behind PubStringList_Add. The alarm block works on a file and
 * three HMI registers: it rewinds the counts once everything is read, opens or creates the file,
 * writes one record into the slot numbered by the written count, and raises that count last.
 */
#include "addons/msgblocks.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "addons/addonhost.h"
#include "addons/addonpins.h"
#include "kernel/kclock.h"
#include "kernel/pubvars.h"
#include "kernel/sysflags.h"
#include "kernel/vmstring.h"
#include "platform/crc16.h"
#include "platform/host/atomicfile.h"
#include "platform/host/hostfs.h"
#include "platform/host/hostpath.h"
#include "platform/host/usershare.h"

namespace {

// The value starts at 0, so a read that stores nothing counts as 0.
int16_t Reg(int reg) {
  int16_t v = 0;
  UserShare_Get_Short(reg, &v);
  return v;
}

// Makes the folder of the alarm file (each level matched without regard to
// letter case, an existing spelling reused).
bool MakeAlarmFolder() {
  // Parent first, because mkdir makes a single level; a level that already exists counts as
  // success.
  for (const char* level : {"\\email_eth", "\\email_eth\\g_alarm"}) {
    std::string path;
    if (!HostPath_Map(level, &path)) return false;
    if (HostFs()->mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Opens the alarm file (host path *path) for reading and writing; a missing
// one is created filled with zero bytes (*created := true). One that cannot
// be filled is removed again, so that a later call creates it whole.
int OpenAlarmFile(std::string* path, bool* created) {
  *created = false;
  if (HostPath_Map(kAlarmFile, path)) {
    int fd = HostFs()->open(path->c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0);
    const int error = fd < 0 ? errno : 0;
    if (HostWrite_IsStorageFault(error)) HostWrite_Failed(*path, error);
    // Only a missing file goes on to creation. Any other open error returns the negative
    // descriptor, so a file that exists but cannot be opened is not replaced.
    if (fd >= 0 || error != ENOENT) return fd;
  }
  // Mapped again because the folders may exist only now, and their spelling on the host can differ
  // from that in kAlarmFile.
  if (!MakeAlarmFolder() || !HostPath_Map(kAlarmFile, path)) return -1;
  // O_EXCL makes the open fail if the file has appeared since the first attempt, so the zero fill
  // cannot overwrite records.
  int fd = HostFs()->open(path->c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) {
    if (HostWrite_IsStorageFault(errno)) HostWrite_Failed(*path, errno);
    return -1;
  }
  static const uint8_t zeros[kAlarmSlots * kAlarmSlotBytes] = {};
  int error = 0;
  if (!HostWrite_All(fd, zeros, sizeof zeros, &error)) {
    HostFs()->close(fd);
    HostFs()->unlink(path->c_str());
    HostWrite_Failed(*path, error);
    return -1;
  }
  *created = true;
  return fd;
}

// The caller lets only kinds -9 to -6 through, so '@' stands for -6.
char Separator(int32_t kind) {
  switch (kind) {
    case -9: return ',';
    case -8: return ';';
    case -7: return '.';
    default: return '@';
  }
}

}  // namespace

// REGISTER STR OK: in the first cycle only.
int32_t Z9Msg_PubString(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 3, [](const AddonCall& c) {
    // Cleared first, so every early return below leaves OK false.
    c.SetBool(2, false);
    int32_t reg = c.Dint(0);
    uint8_t* s = c.Str(1);
    if (FirstCycleFlag.load() == 0 || reg < 1 || reg > 1024 || s == nullptr) return;
    // The CRC spans the buffer's whole capacity, so bytes behind the current text count too.
    uint16_t crc = Crc16_Compute(Z9VMStr_BufChars(s), Z9VMStr_BufCapacity(s));
    if (PubStringList_Add(static_cast<uint16_t>(reg), VmMem_Addr(s), crc)) c.SetBool(2, true);
  });
}

// KIND MSG OK.
int32_t Z9Msg_AlarmWrite(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 3, [](const AddonCall& c) {
    c.SetBool(2, false);
    int32_t kind = c.Dint(0);
    if (kind < -9 || kind > -6) return;
    int32_t written = Reg(kAlarmRegWritten), read = Reg(kAlarmRegRead), busy = Reg(kAlarmRegBusy);
    // Slots are reused only when the HMI is not busy and has read everything. With written 30 and
    // read 30 the message goes to slot 0; with read 29 the count stays 30 and the call is refused
    // below.
    if (busy == 0 && read >= written) {
      written = read = 0;
      UserShare_Set_Short(kAlarmRegWritten, 0);
      UserShare_Set_Short(kAlarmRegRead, 0);
    }
    // All 30 slots in use and unread (or a count no slot has).
    if (written < 0 || written > kAlarmSlots - 1) return;
    std::string path;
    bool created;
    int fd = OpenAlarmFile(&path, &created);
    if (fd < 0) return;
    // A new file holds only zeros, so counts kept from an earlier file no longer apply.
    if (created) {
      written = 0;
      UserShare_Set_Short(kAlarmRegWritten, 0);
      UserShare_Set_Short(kAlarmRegRead, 0);
    }
    ClockSnapshot t = Z9Clock_Snapshot();
    char stamp[64];
    // The modulos hold each field to its width, which makes the stamp 20 characters, padded with
    // blanks: 5 March 2024, 07:08:09, kind -8 gives "2024/ 3/ 5; 7: 8: 9,".
    std::snprintf(stamp, sizeof stamp, "%4d/%2d/%2d%c%2d:%2d:%2d,", t.year % 10000, t.month % 100, t.day % 100,
                  Separator(kind), t.hour % 100, t.minute % 100, t.second % 100);
    std::string text = c.Text(1);
    // The longest record is 20 + 255 + 2 = 277 bytes and so stays inside its 300-byte slot.
    if (text.size() > 255) text.resize(255);
    for (char& ch : text)
      if (ch == '\r' || ch == '\n') ch = ' ';
    std::string record(stamp, 20);
    record += text;
    // The zeros end the text; bytes behind them keep what an earlier, longer message left in the
    // slot.
    record.append(2, '\0');
    int error = 0;
    bool ok = HostFs()->lseek(fd, static_cast<off_t>(written) * kAlarmSlotBytes, SEEK_SET) >= 0 &&
              HostWrite_All(fd, record.data(), record.size(), &error);
    HostFs()->close(fd);
    if (!ok) {
      // A failed seek skips the write and leaves error at 0, so only write failures are reported.
      if (error != 0) HostWrite_Failed(path, error);
      return;
    }
    HostWrite_Succeeded(path);
    // Raised only after the record is written, so a failed write leaves the count alone and the
    // next call uses the same slot.
    UserShare_Set_Short(kAlarmRegWritten, static_cast<int16_t>(written + 1));
    c.SetBool(2, true);
  });
}

// SET RAW | ENG.
int32_t Z9Msg_ToEng(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 3, [](const AddonCall& c) {
    int32_t set = c.Dint(0);
    AddonScaling s;
    float out = 0;
    if (set >= 1 && set <= 29 && Addon_Host.scaling != nullptr && Addon_Host.scaling(static_cast<uint32_t>(set), &s)) {
      float raw = c.Real(1);
      // Values at or beyond the raw limits give the engineering limits themselves. With raw 0 to
      // 100, engineering 0 to 50, gain 0.5 and offset 0, 40 gives 20 and 120 gives 50.
      out = raw <= s.rawLow ? s.engLow : raw >= s.rawHigh ? s.engHigh : s.gain * raw + s.offset;
    }
    c.SetReal(2, out);
  });
}

// SET ENG | RAW. A set without gain answers 0 like a missing one.
int32_t Z9Msg_ToPhy(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  return AddonFn_Run(command, db, ops, 3, [](const AddonCall& c) {
    int32_t set = c.Dint(0);
    AddonScaling s;
    float out = 0;
    if (set >= 1 && set <= 29 && Addon_Host.scaling != nullptr &&
        Addon_Host.scaling(static_cast<uint32_t>(set), &s) && s.gain != 0) {
      // Inverts the line first and limits the raw result afterwards: with the same set, 20 gives
      // 40, while 60 gives 120 and is held at 100.
      float v = (c.Real(1) - s.offset) / s.gain;
      out = v <= s.rawLow ? s.rawLow : v >= s.rawHigh ? s.rawHigh : v;
    }
    c.SetReal(2, out);
  });
}
