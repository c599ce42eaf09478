/*
 * Keeps a standby copy of the partner's application ready. Z9RED_ClientRun repeats ClientConnect,
 * which dials the partner, compares roles and enters ClientSession; there SyncCode first brings
 * the code file in line, and after that each turn reads one frame and answers with the backup's
 * own state. The state letter of the frame starts a data pass, builds the database or drops it.
 * Everything hangs on one Z9RedClient, whose database lies in the locked blocks of the shell's
 * Z9AppMemory and goes away through ReleaseDatabase. A database outlives its session only when the
 * partner was lost after a complete pass.
 */
#include "redundancy/redclient.h"

#include <cstring>
#include <string>
#include <vector>

#include "kernel/codeimage.h"
#include "kernel/codestore.h"
#include "kernel/database.h"
#include "kernel/fbreg.h"
#include "kernel/heap.h"
#include "kernel/lifecycle.h"
#include "kernel/resources.h"
#include "kernel/sysflags.h"
#include "platform/bytes.h"
#include "platform/crc16.h"
#include "platform/debugprint.h"
#include "platform/files.h"
#include "platform/host/atomicfile.h"
#include "platform/host/hostpath.h"
#include "platform/host/hosttime.h"
#include "platform/redlink.h"
#include "redundancy/redalive.h"
#include "redundancy/redpass.h"
#include "redundancy/redserver.h"
#include "redundancy/redshellops.h"
#include "redundancy/redwire.h"
#include "redundancy/redxfer.h"

namespace {

// Passed to each timed transfer on the partner socket, for sending and receiving alike.
constexpr uint32_t kClientTimeoutMs = 1000;
// Serves twice: the limit for a connection attempt to complete, and the time Z9RED_ClientRun
// watches the alive link after an attempt before it tries again.
constexpr uint32_t kAliveWaitMs = 1000;
// Pause between refused connection attempts while the alive link still reports the partner.
constexpr uint32_t kRetryWhileAliveMs = 5000;

}  // namespace

// State of the client thread, kept across connections. The memory manager and the thread state
// belong to the caller; the client owns only the handle of the schedule work file.
struct Z9RedClient {
  Z9AppMemory* memory = nullptr;
  // 1 means run; any other value asks the loops to end, see StopAsked.
  std::atomic<uint16_t>* threadState = nullptr;
  // Not null exactly while LoadClientApp's code and data blocks are held locked.
  Z9Database* db = nullptr;
  uint32_t dbSize = 0;
  // Tick at the start of the latest data pass, from which a lost session estimates the swap time
  // into result.
  uint32_t swapStart = 0;
  uint32_t result = 0;
  // Reported to the partner as 'R' or '0'. It turns true only after the database was built
  // completely.
  bool appLoaded = false;
  bool inSession = false;
  // True only after a complete pass into a held database; a failed pass clears it again.
  std::atomic<bool> dataReceived{false};
  // Lets only the first pass after a start or a program stop touch the LAN settings. A new
  // connection alone does not clear it.
  bool lanApplied = false;
  // The local schedule file.
  uint32_t scheduleSize = 0;
  uint16_t scheduleCrc = 0;
  // Sent with each answer; it makes the partner include its schedule file in a later pass.
  bool scheduleDiffers = false;
  // The schedule file being received.
  FileHandle scheduleTemp = nullptr;
};

namespace {

bool StopAsked(const Z9RedClient* c) { return c->threadState->load() != 1; }

// Size and CRC stay 0 when the file is missing or empty, so a partner's file of any length then
// counts as different in SyncCode. The partner computes its values the same way; both sides must
// keep using the same CRC over the whole file.
void ReadLocalSchedule(Z9RedClient* c) {
  c->scheduleSize = 0;
  c->scheduleCrc = 0;
  FileHandle f = File_Open(kRedScheduleFile, false);
  if (!f) return;
  std::vector<uint8_t> bytes;
  uint8_t buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
  File_Close(f);
  c->scheduleSize = static_cast<uint32_t>(bytes.size());
  c->scheduleCrc = bytes.empty() ? 0 : Crc16_Compute(bytes.data(), bytes.size());
}

bool PartnerAlive() { return Z9RED_PartnerAlive(); }

// Reads n bytes from the partner within the client deadline. A data pass
// also gives up when the alive link reports the active partner dead; the
// frames before it come while the partner may not be active yet (both
// started together), so they wait the whole deadline.
bool ReceiveExact(Z9Socket s, uint8_t* buffer, uint32_t n) {
  return Red_ReceiveTimed(s, buffer, n, kClientTimeoutMs);
}

bool ReceivePassBytes(Z9Socket s, uint8_t* buffer, uint32_t n) {
  return Red_ReceiveTimed(s, buffer, n, kClientTimeoutMs, &PartnerAlive);
}

// The 'S' marks the sender as the backup, and the server drops a partner whose request lacks it.
// Code '1' asks for the code information, '2' for the code image, 'R' and '0' report whether the
// application is loaded here.
bool SendFrame(Z9Socket s, uint8_t code) {
  uint8_t f[4];
  Red_Frame(f, 'S', code);
  return Red_SendTimed(s, f, 4, kClientTimeoutMs);
}

// Everything the database holds besides its blocks: the block instances and
// classes, the resources and the heap. The I/O was never opened on the
// backup and its programs never ran, so neither is stopped.
void DiscardDatabase(Z9Database* db) {
  Z9FB_ExitAll(db);
  Z9Res_ReleaseAll(db);
  // Taken by reference so that the zero written below lands in the database itself and the heap
  // cannot be released twice through it.
  VmAddr& ctl = Z9Db_Table<Z9ExecContext>(db, Z9DB_EXEC)->heapCtl;
  if (ctl != 0) {
    Z9Heap_Reset(ctl);
    Z9Heap_Release(ctl);
    ctl = 0;
  }
}

// May be called at any time, as it does nothing without a database. It leaves appLoaded alone;
// callers that go on with the session reset that themselves.
void ReleaseDatabase(Z9RedClient* c) {
  if (c->db == nullptr) return;
  Debug_Print("C> App memory released");
  // Must come before the unlocks, since the instances, resources and heap are reached through the
  // database block.
  DiscardDatabase(c->db);
  Z9Mem_UnlockData(c->memory);
  Z9Mem_FreeData(c->memory);
  Z9Mem_UnlockCode(c->memory);
  Z9Mem_FreeCode(c->memory);
  c->db = nullptr;
  c->dbSize = 0;
  c->dataReceived.store(false);
}

// Loads the code file and builds its database without the I/O and without
// running anything. False (nothing held) when a step fails.
bool LoadClientApp(Z9RedClient* c) {
  Z9AppMemory* m = c->memory;
  if (Z9Mem_LoadCode(m, "z9") != 0) {
    Debug_Print("C> ERROR: Cannot load application code");
    return false;
  }
  VmAddr codeAddr = Z9Mem_LockCode(m);
  if (codeAddr == 0) {
    Debug_Print("C> ERROR: Cannot link to application code");
    Z9Mem_FreeCode(m);
    return false;
  }
  const auto* code = VmMem_As<const Z9CodeImage>(codeAddr);
  // The table sizes are worked out on the stack first, because the size of the data block follows
  // from them.
  Z9DbTable desc[Z9DB_TABLE_COUNT] = {};
  // Undoes the steps so far in reverse order. The flag tells whether the data block is already
  // locked; a block that was allocated but could not be locked is freed by hand before the call.
  auto fail = [&](const char* why, bool data) {
    Debug_Print("%s", why);
    if (data) {
      Z9Mem_UnlockData(m);
      Z9Mem_FreeData(m);
    }
    Z9Mem_UnlockCode(m);
    Z9Mem_FreeCode(m);
    return false;
  };
  if (Z9Db_SizeTables(code, desc) != 0) return fail("C> ERROR: Cannot get application size", false);
  uint32_t size = Z9Db_TotalSize(desc);
  if (Z9Mem_AllocData(m, size) != 0) return fail("C> ERROR: Cannot allocate application data", false);
  VmAddr dataAddr = Z9Mem_LockData(m);
  if (dataAddr == 0) {
    Z9Mem_FreeData(m);
    return fail("C> ERROR: Cannot link to application data", false);
  }
  auto* db = VmMem_As<Z9Database>(dataAddr);
  // The descriptors form the head of the block. They have to be there before Z9Db_LinkTables,
  // which gets nothing but the database to work from.
  std::memcpy(db, desc, sizeof(Z9DbTable) * Z9DB_TABLE_COUNT);
  Z9Db_LinkTables(db);
  Debug_Print("C> App memory allocated: %lu bytes", static_cast<unsigned long>(size));
  if (Z9VM_InitDb(code, db, false) != 0) return fail("C> ERROR: Cannot build application data", true);
  // Published only now, so that a failed build leaves the client without a database.
  c->db = db;
  c->dbSize = size;
  Debug_Print("C> Master is running an application!");
  c->appLoaded = true;
  return true;
}

// Used both for a stopped program and for a code change. Clearing lanApplied lets the first pass
// of the next program apply its LAN settings again.
void StopClientApp(Z9RedClient* c) {
  Debug_Print("C> Master has stopped the application (asked by debugger)!");
  Z9RED_CloseMonitoredPorts();
  c->lanApplied = false;
  ReleaseDatabase(c);
  // Needed as well as the release, which returns early when no database is held.
  c->dataReceived.store(false);
  c->appLoaded = false;
}

bool SaveCode(const std::vector<uint8_t>& image) {
  std::string path = Z9Mem_FilePath(kZ9MemCode);
  return !path.empty() && Z9Mem_EnsureFolder(path) &&
         HostAtomic_Replace(path, image.data(), image.size());
}

// Brings the code file in line with the partner's; false when the partner
// failed.
bool SyncCode(Z9RedClient* c, Z9Socket s) {
  if (!SendFrame(s, '1')) return false;
  uint8_t block[kRedInfoSize];
  if (!ReceiveExact(s, block, kRedInfoSize)) return false;
  RedCodeInfo info{};
  if (!RedInfo_Decode(block, &info)) return false;
  // Every served request ends with a status frame; the session loop reads
  // the next one.
  uint8_t status[4];
  if (!ReceiveExact(s, status, 4) || !Red_IsFrame(status)) return false;
  uint32_t localSize = 0;
  // Without a server the values come from the code file: its last four bytes are the CRC. With no
  // usable file the CRC is 0xFFFFFFFF and the size 0, which cannot match a partner that has code.
  uint32_t local = Z9RED_GetCodeCrc(nullptr, &localSize);
  Debug_Print("C> Check CRCs: Local=%08lX - Master=%08lX (size=%lu)", static_cast<unsigned long>(local),
              static_cast<unsigned long>(info.crc), static_cast<unsigned long>(info.size));
  Z9RED_AliveSetMonitor(info);
  // Size 0 means that the partner has no schedule file to offer, so a local one is left as it is.
  if (info.scheduleSize != 0 && (info.scheduleSize != c->scheduleSize || info.scheduleCrc != c->scheduleCrc))
    c->scheduleDiffers = true;
  if (info.size != 0 && info.crc == local && info.size == localSize) {
    Debug_Print("C> App code is up to date");
    return true;
  }
  if (info.size == 0) {
    Debug_Print("C> No code available from master");
    return true;
  }
  // Bounds the allocation, as the size comes from the link. Exactly 256 MiB, 268435456 bytes,
  // still passes.
  if (info.size > (256u << 20)) {
    Debug_Print("C> ERROR: Cannot allocate memory for code");
    return false;
  }
  std::vector<uint8_t> image(info.size);
  if (!SendFrame(s, '2')) return false;
  if (!Red_ReceiveTimed(s, image.data(), info.size, kClientTimeoutMs)) {
    Debug_Print("C> ERROR: App code from master incomplete");
    return false;
  }
  // Read before the image is judged, so that the next read starts at a frame boundary.
  if (!ReceiveExact(s, status, 4) || !Red_IsFrame(status)) return false;
  Debug_Print("C> App code loaded from master");
  // The image is checked against the values announced earlier. If the partner's code changed
  // between the two requests, the mismatch ends the session here and the saved file stays
  // untouched.
  if (!Red_CodeImageAcceptable(image.data(), info.size, info.size, info.crc)) {
    Debug_Print("C> ERROR: App code from master refused");
    return false;
  }
  if (!SaveCode(image)) Debug_Print("C> ERROR: Cannot save memory for code");
  return true;
}

// ---- the data pass target ------------------------------------------------

struct PassContext {
  Z9RedClient* client;
  Z9Socket socket;
};

bool ReadFromPartner(void* context, uint8_t* buffer, uint32_t n) {
  return ReceivePassBytes(static_cast<PassContext*>(context)->socket, buffer, n);
}

void OnRetainFlag(void*, uint32_t word) {
  if (Z9Red_Shell.retainSetFlag) Z9Red_Shell.retainSetFlag(word);
}

void OnRetainBlock(void*, int block, const uint8_t* bytes) {
  if (Z9Red_Shell.retainWriteBlock) Z9Red_Shell.retainWriteBlock(block, bytes);
}

// Received data goes to a work file; the schedule file itself is replaced only once the end record
// has arrived.
bool OnFileStart(void* context) {
  Z9RedClient* c = static_cast<PassContext*>(context)->client;
  File_Close(c->scheduleTemp);
  c->scheduleTemp = File_Open(kRedScheduleWork, true);
  // The folder may not exist yet. It is created and the open tried once more; the x at the end of
  // the path takes the place of a file name.
  if (!c->scheduleTemp) {
    std::string dir;
    if (HostPath_Map("\\Email_ETH\\x", &dir)) Z9Mem_EnsureFolder(dir);
    c->scheduleTemp = File_Open(kRedScheduleWork, true);
  }
  return c->scheduleTemp != nullptr;
}

bool OnFileData(void* context, const uint8_t* bytes, uint32_t n) {
  Z9RedClient* c = static_cast<PassContext*>(context)->client;
  if (File_Write(c->scheduleTemp, bytes, n)) return true;
  // Closing and clearing the handle here keeps ReceiveData from cleaning up the same file again.
  File_Close(c->scheduleTemp);
  c->scheduleTemp = nullptr;
  File_Delete(kRedScheduleWork);
  return false;
}

bool OnFileEnd(void* context) {
  Z9RedClient* c = static_cast<PassContext*>(context)->client;
  // A cut work file (its tail lost at the close) is not stored.
  bool ok = File_Close(c->scheduleTemp);
  c->scheduleTemp = nullptr;
  ok = ok && File_Copy(kRedScheduleWork, kRedScheduleFile);
  File_Delete(kRedScheduleWork);
  c->scheduleDiffers = false;
  // Takes the size and CRC from the disk, whether the copy worked or not, so that the next
  // SyncCode compares with what is really stored.
  ReadLocalSchedule(c);
  return ok;
}

std::string Dotted(uint32_t w) {
  // The longest text has 15 characters, four numbers of three digits and three dots, which fits
  // with its terminator. The top byte of the word is printed first.
  char t[20];
  std::snprintf(t, sizeof t, "%u.%u.%u.%u", w >> 24, (w >> 16) & 255, (w >> 8) & 255, w & 255);
  return t;
}

// Runs only after a complete pass, as the settings block comes with the end record.
void ApplySettings(Z9RedClient* c, const RedSettings& s) {
  if (!c->lanApplied) {
    // Set before the address is looked at, so a first pass with address 0 also uses up the chance
    // until the next program stop.
    c->lanApplied = true;
    // All ones selects the shell's standby settings; 0 means no address was given and changes
    // nothing.
    if (s.address == 0xFFFFFFFFu) {
      if (Z9Red_Shell.applyStandbyLan) Z9Red_Shell.applyStandbyLan();
    } else if (s.address != 0 && Z9Red_Shell.applyLan) {
      std::string gw = s.gateway == 0 ? "" : Dotted(s.gateway);
      Z9Red_Shell.applyLan(Dotted(s.address).c_str(), Dotted(s.mask).c_str(),
                           s.gateway == 0 ? nullptr : gw.c_str());
    }
  }
  if (!RedSettings_ClockValid(s)) return;
  HostLocalTime local = HostTime_LocalNow();
  // Both times become seconds of the day. Partner 12:00:05 is 43205 and local 12:00:02 is 43202,
  // so d is 3 and the clock is set; a difference of 2 is left alone to avoid constant small
  // corrections. Across midnight the dates differ, and the clock is set whatever d is.
  int32_t remote = s.hour * 3600 + s.minute * 60 + s.second;
  int32_t here = local.hour * 3600 + local.minute * 60 + local.second;
  bool sameDate = local.year == s.year && local.month == s.month && local.day == s.day;
  int32_t d = remote - here;
  if (!sameDate || d > 2 || d < -2)
  {
    HostLocalTime t{};
    t.year = s.year;
    t.month = s.month;
    t.day = s.day;
    t.hour = s.hour;
    t.minute = s.minute;
    t.second = s.second;
    HostTime_SetLocal(t);
  }
}

// One data pass; false when it failed (the session then ends).
bool ReceiveData(Z9RedClient* c, Z9Socket s) {
  // The estimate counts from the start of the latest pass, complete or not.
  c->swapStart = Z9OS_TickCount();
  PassContext ctx{c, s};
  RedReader reader{&ReadFromPartner, &ctx};
  RedPassTarget t{};
  t.db = c->db;
  t.dbSize = c->dbSize;
  t.context = &ctx;
  t.retainFlag = &OnRetainFlag;
  t.retainBlock = &OnRetainBlock;
  t.fileStart = &OnFileStart;
  t.fileData = &OnFileData;
  t.fileEnd = &OnFileEnd;
  bool ok = Red_ReceivePass(&reader, &t);
  // Still open only when the pass broke off inside the file. The partial work file is dropped and
  // the schedule file keeps its old content.
  if (c->scheduleTemp) {
    File_Close(c->scheduleTemp);
    c->scheduleTemp = nullptr;
    File_Delete(kRedScheduleWork);
  }
  // Table pieces are written straight into the database, so a failed pass may leave a mix of old
  // and new values. Such a database must not count as current.
  c->dataReceived.store(ok && c->db != nullptr);
  if (!ok) {
    Debug_Print("C> Data pass refused: %s", t.refusal ? t.refusal : "failed");
    return false;
  }
  ApplySettings(c, t.settings);
  return true;
}

// Closes a data pass. The server waits for this block before it sends the status frame that ends
// the request.
bool SendAnswer(Z9RedClient* c, Z9Socket s) {
  RedAnswer a{};
  Red_Frame(a.request, 'S', c->appLoaded ? 'R' : '0');
  a.lan1Up = LanLinkState.lan1.load();
  a.portActivity = Z9RED_AliveActivity();
  a.scheduleDiffers = c->scheduleDiffers;
  uint8_t out[kRedAnswerSize];
  RedAnswer_Encode(a, out);
  return Red_SendTimed(s, out, kRedAnswerSize, kClientTimeoutMs);
}

// 1 when the main was lost while its data were being received.
int ClientSession(Z9RedClient* c, Z9Socket s) {
  Debug_Print("C> Slave mode - connected to partner server...");
  c->inSession = true;
  // A database kept from an earlier connection belongs to code that SyncCode may now replace.
  ReleaseDatabase(c);
  c->appLoaded = false;
  bool lost = false;
  if (!SyncCode(c, s)) lost = true;
  // Starts the exchange of turns: the server answers each request, so from here on one frame is
  // read and one sent per turn.
  if (!lost && !SendFrame(s, c->appLoaded ? 'R' : '0')) lost = true;
  c->dataReceived.store(false);
  while (!lost && !StopAsked(c)) {
    uint8_t f[4];
    if (!Red_ReceiveTimed(s, f, 4, kClientTimeoutMs)) {
      Debug_Print("C> Connection lost when receiving");
      lost = true;
      break;
    }
    if (!Red_IsFrame(f)) {
      Debug_Print("C> Connection lost when receiving");
      lost = true;
      break;
    }
    // The first letter is the partner's mode, 'M' for the active controller and '?' while
    // undecided. The second is its state: 'D' announces a data pass, '3' changed code, 'R' a
    // running and '0' a stopped application.
    uint8_t mode = f[1], state = f[2];
    if (mode == 'M' && state == 'D') {
      // The pass, the answer, then the status frame that ends the served
      // request, taken as this turn's frame.
      if (!ReceiveData(c, s) || !SendAnswer(c, s) || !Red_ReceiveTimed(s, f, 4, kClientTimeoutMs) ||
          !Red_IsFrame(f)) {
        Debug_Print("C> Connection lost when receiving");
        lost = true;
        break;
      }
      mode = f[1];
      state = f[2];
    }
    if (mode == 'M' && state == '3') {
      // The database was built from the old code, so it goes first. The new one is built when a
      // later frame reports 'R'.
      StopClientApp(c);
      if (!SyncCode(c, s)) {
        lost = true;
        break;
      }
    } else if (!c->appLoaded && state == 'R' && (mode == 'M' || mode == '?')) {
      // The result needs no test: after a failure appLoaded is still false, '0' is reported and
      // the next 'R' frame tries again.
      LoadClientApp(c);
    } else if (c->appLoaded && state == '0' && (mode == 'M' || mode == '?')) {
      StopClientApp(c);
    }
    if (!SendFrame(s, c->appLoaded ? 'R' : '0')) {
      lost = true;
      break;
    }
    Z9OS_Sleep(1);
  }
  Z9OS_SetThreadPriority(true);
  int answer = 0;
  if (c->db != nullptr) {
    // The socket can break before the alive link notices a dead partner. The state is read again
    // after this pause, and only then is the take-over decided.
    if (PartnerAlive()) Z9OS_Sleep(700);
    if (lost && !PartnerAlive() && c->dataReceived.load()) {
      // Adding one day in milliseconds keeps the result right if the tick value falls back by a
      // day: start 86399900 and now 50 give 150. In the normal case the modulo removes the day
      // again: 1000 to 2500 gives 1500.
      c->result = (Z9OS_TickCount() - c->swapStart + 86400000u) % 86400000u;
      Debug_Print(">> Swap time estimation = %lu ms", static_cast<unsigned long>(c->result));
      Debug_Print("C> App memory prepared for active mode");
      answer = 1;
    } else {
      // A stop request, a partner that is still alive or a last pass that was not complete all
      // rule out a take-over with this data.
      ReleaseDatabase(c);
    }
  }
  c->inSession = false;
  return answer;
}

// 0 when this controller is to become active, 1 otherwise.
int ClientConnect(Z9RedClient* c, const char* partner, uint16_t port, uint32_t* swapTime) {
  c->appLoaded = false;
  c->dataReceived.store(false);
  uint32_t partnerWord = Z9OS_InetAddr(partner);
  uint32_t ownWord = Z9OS_LocalAddress();
  Z9OS_SetThreadPriority(true);
  Z9Socket s = kZ9NoSocket;
  for (;;) {
    int pending = 0;
    if (Z9OS_ConnectFromLinkPort(partner, port, &s, &pending) == 0) break;
    if (!PartnerAlive()) return 1;
    // Slept in steps of 10 ms so that a stop request is noticed within one step.
    for (uint32_t waited = 0; waited < kRetryWhileAliveMs && !StopAsked(c); waited += 10) Z9OS_Sleep(10);
    if (StopAsked(c)) return 1;
  }
  uint32_t start = Z9OS_TickCount();
  for (;;) {
    int failed = 0;
    // The connection completes in the background and is polled, which keeps the stop request and
    // the time limit in force.
    if (Z9OS_IsConnected(s, &failed) == 0) break;
    if (failed || StopAsked(c) || Z9OS_TickCount() - start >= kAliveWaitMs) {
      Z9OS_CloseSocket(s);
      return 1;
    }
    Z9OS_WaitSocket(s, true, 10);
  }
  uint8_t f[4];
  // The server greets each accepted connection with a status frame, whose mode letter is needed
  // for the decision below.
  if (!ReceiveExact(s, f, 4) || !Red_IsFrame(f)) {
    // A partner that lives but says nothing is retried; a silent one is gone.
    Z9OS_CloseSocket(s);
    return 1;
  }
  // Neither side is active yet, so the addresses decide: the controller whose partner has the
  // smaller word returns 0. The partner compares the same two words the other way round, so the
  // test cannot hold on both.
  if (f[1] != 'M' && partnerWord < ownWord) {
    Z9OS_CloseSocket(s);
    return 0;
  }
  int r = ClientSession(c, s);
  Z9OS_CloseSocket(s);
  if (r == 0) {
    ReleaseDatabase(c);
    return 0;
  }
  // The caller's value is left as it was when the partner still shows signs of life.
  if (!PartnerAlive()) *swapTime = c->result;
  return 1;
}

}  // namespace

bool Red_CodeImageAcceptable(const uint8_t* image, uint32_t size, uint32_t announcedSize,
                             uint32_t announcedCrc) {
  // At least 8 bytes, so that the load of the trailing checksum stays inside the image.
  if (image == nullptr || size != announcedSize || size < 8) return false;
  if (z9::LoadLE32(image + size - 4) != announcedCrc) return false;
  const auto* code = reinterpret_cast<const Z9CodeImage*>(image);
  // The structure check over exactly the bytes received (the signature test
  // of a start follows when the file is loaded).
  return Z9Code_Validate(code, size) == 0;
}

Z9RedClient* Z9RED_ClientNew() {
  auto* c = new Z9RedClient();
  ReadLocalSchedule(c);
  return c;
}

// Does not release a database: its blocks belong to the Z9AppMemory given to Z9RED_ClientRun and
// may be in use after a take-over.
void Z9RED_ClientDelete(Z9RedClient* c) {
  if (!c) return;
  File_Close(c->scheduleTemp);
  delete c;
}

int Z9RED_ClientRun(Z9RedClient* c, const char* partner, uint16_t port, Z9AppMemory* memory,
                    std::atomic<uint16_t>* threadState, uint32_t* swapTime) {
  c->memory = memory;
  c->threadState = threadState;
  int result = 1;
  while (!StopAsked(c)) {
    result = ClientConnect(c, partner, port, swapTime);
    // Gives a partner that is going down up to a second to disappear from the alive link; the wait
    // ends early when it does.
    uint32_t start = Z9OS_TickCount();
    while (PartnerAlive() && Z9OS_TickCount() - start < kAliveWaitMs && !StopAsked(c)) Z9OS_Sleep(10);
    // Leaves with the database still held if the session kept one.
    if (!PartnerAlive()) break;
    // With the partner alive the kept data will go stale, so the next attempt starts without it.
    if (result == 1) ReleaseDatabase(c);
  }
  if (StopAsked(c)) ReleaseDatabase(c);
  return result;
}

bool Z9RED_ClientDataReceived(const Z9RedClient* c) { return c && c->dataReceived.load() && c->db; }
// The pointer is valid only until the client thread releases the database, for instance at the
// start of its next session.
Z9Database* Z9RED_ClientDatabase(const Z9RedClient* c) { return c ? c->db : nullptr; }
