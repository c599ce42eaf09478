/*
 * Serves one backup at a time from the active controller. The server thread owns the partner
 * socket, answers requests and sends a status frame after each; the VM cycle thread copies the
 * database into a snapshot in Z9RED_ServerCycle and hands it over by setting exchangeBusy.
 * ExchangeData then sends what differs from the shadow, which records what the backup already has.
 * bufLock guards the buffers, codeLock the code copy, and the atomics carry requests between the
 * threads. Z9RED_ServerPrepareExchange has to run before the first cycle can hand anything over.
 */
#include "redundancy/redserver.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/codestore.h"
#include "kernel/commsrv.h"
#include "kernel/database.h"
#include "kernel/fbreg.h"
#include "kernel/kclock.h"
#include "kernel/sysflags.h"
#include "platform/bytes.h"
#include "platform/crc16.h"
#include "platform/debugprint.h"
#include "platform/files.h"
#include "platform/redlink.h"
#include "redundancy/redalive.h"
#include "redundancy/redshellops.h"
#include "redundancy/redwire.h"
#include "redundancy/redxfer.h"

std::atomic<uint8_t> RedSwapFlag{0};
// Starts with all hooks null, so every use tests its hook first.
Z9RedShellOps Z9Red_Shell{};

namespace {

constexpr uint32_t kLinkTimeoutMs = 2000;     // every transfer; silence while the backup runs
constexpr uint32_t kIdleTimeoutMs = 10000;    // silence while the backup does not run
constexpr uint32_t kBusyLimitMs = 1000;       // a pass still busy then is a send timeout
constexpr uint32_t kClockResendMs = 24999;
// Short, so that the server thread soon gets back to the stop and drop requests in its loop.
constexpr uint32_t kRequestWaitMs = 10;

// Z9RED_ServerDelete asks with kThreadStop; the thread itself answers with kThreadStopped as its
// last step.
enum : uint8_t { kThreadStopped = 0, kThreadRun = 1, kThreadStop = 2 };

using CodeCopy = std::shared_ptr<const std::vector<uint8_t>>;

}  // namespace

// Shared by the server thread, the VM cycle thread and the callers of the functions below. Plain
// fields belong to one thread or to a lock; whatever crosses threads without a lock is atomic.
struct Z9RedServer {
  // Code link (kernel thread writes, server thread reads).
  std::mutex codeLock;
  // A shared copy of the linked image, so that a transfer can finish with the old bytes while a
  // new image is linked.
  CodeCopy code;
  // Exchange buffers: reallocated by the VM cycle thread at its start and end
  // and read by the server thread during a pass, each under bufLock.
  std::mutex bufLock;
  // The snapshot is the database as of the last hand-over; the shadow is what was last packed for
  // this backup. Both have the size and layout of the database block.
  std::vector<uint8_t> shadow, snapshot;
  // Number of bytes exchanged per table; 0 leaves the table out.
  uint32_t tableSize[Z9DB_TABLE_COUNT] = {};
  // Offset from the start of the database block, and therefore also into shadow and snapshot.
  uint32_t tableOffset[Z9DB_TABLE_COUNT] = {};
  uint32_t exchangeSize = 0;
  // Class data of GETACTIVERTSTAT in VM memory, refreshed each cycle; 0 when the program has no
  // such class.
  VmAddr statusRecord = 0;
  // Retain records taken with the snapshot.
  uint8_t retainBlocks[kRedRetainBlocks][kRedRetainBlockBytes] = {};
  // Set by the VM cycle thread and cleared once the block is packed, both under bufLock.
  bool retainPending[kRedRetainBlocks] = {};
  bool retainFlagPending = false;
  uint32_t retainFlagWord = 0;

  Z9Socket listenSocket = kZ9NoSocket;
  Z9Socket partner = kZ9NoSocket;  // server thread only
  // Tells the other threads about partner, which only the server thread may read.
  std::atomic<bool> hasPartner{false};
  std::atomic<uint32_t> sendTimeouts{0};
  std::atomic<uint32_t> swapTime{0};
  // Consumed by the next status frame, so a change is reported once.
  std::atomic<uint8_t> codeChanged{0};
  std::atomic<uint8_t> sendingCode{0};
  std::atomic<uint8_t> appRunning{0};
  // The hand-over flag: the VM cycle thread sets it when the snapshot is complete, and the server
  // thread clears it after the pass or with the partner.
  std::atomic<uint8_t> exchangeBusy{0};
  std::atomic<uint8_t> backupRunning{0};
  // Makes the next pass send every piece without regard to the shadow.
  std::atomic<uint8_t> fullSendPending{1};
  std::atomic<uint8_t> threadState{kThreadStopped};
  std::atomic<uint8_t> switchRequest{0};
  std::atomic<uint8_t> swapFlag{0};
  std::atomic<uint8_t> mode{'?'};
  std::atomic<uint8_t> schedulePending{0};
  std::atomic<uint8_t> dropRequest{0};
  // Starts at 1, so the first snapshot for a backup takes the flag word and marks the retain
  // blocks.
  std::atomic<uint8_t> retainResend{1};   // the server thread drops the backup
  std::atomic<uint32_t> lanAddress{0}, lanMask{0};
  // Exchange pacing (VM cycle thread), and the pass start for the timeout.
  std::atomic<uint8_t> exchangeDue{0};
  // Together with a pending full send it keeps ServerCycle from replacing a snapshot that was not
  // sent yet.
  std::atomic<uint8_t> snapshotTaken{0};
  std::atomic<uint32_t> lastExchange{0};
  uint32_t cycleCount = 0;
  std::atomic<uint32_t> exchangeInterval{1};
  uint32_t lastClockSent = 0;
  bool clockEverSent = false;
  uint32_t lastActivity = 0;
};

namespace {

std::atomic<Z9RedServer*> g_current{nullptr};

uint32_t Now() { return Z9OS_TickCount(); }

// Spreads the load by volume, one millisecond per 3000 bytes plus one: 30000 bytes give 11 ms, and
// from 2397000 bytes on the result is 800.
uint32_t IntervalFor(uint32_t bytes) {
  uint32_t ms = bytes / 3000u + 1u;
  return ms > 800 ? 800 : ms;
}

// Copying the pointer under the lock is enough; the bytes stay alive for as long as the caller
// holds it.
CodeCopy TakeCode(Z9RedServer* s) {
  std::lock_guard<std::mutex> lock(s->codeLock);
  return s->code;
}

// The code file read whole, for a backup asking while no image is linked.
CodeCopy ReadCodeFile() {
  std::string path = Z9Mem_FilePath(kZ9MemCode);
  FileHandle f = path.empty() ? nullptr : std::fopen(path.c_str(), "rb");
  if (!f) return nullptr;
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  uint8_t buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes->insert(bytes->end(), buf, buf + n);
  std::fclose(f);
  // Too short to hold the trailing CRC, so it is treated like a missing file.
  if (bytes->size() < 4) return nullptr;
  return bytes;
}

uint32_t CrcOf(const CodeCopy& c) {
  return c && c->size() >= 4 ? z9::LoadLE32(c->data() + c->size() - 4) : 0xFFFFFFFFu;
}

// Must give the same values as the backup's ReadLocalSchedule for the same content, or the file
// would be sent again and again.
void ScheduleFileInfo(uint32_t* size, uint16_t* crc) {
  *size = 0;
  *crc = 0;
  FileHandle f = File_Open(kRedScheduleFile, false);
  if (!f) return;
  std::vector<uint8_t> bytes;
  uint8_t buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
  File_Close(f);
  *size = static_cast<uint32_t>(bytes.size());
  *crc = bytes.empty() ? 0 : Crc16_Compute(bytes.data(), bytes.size());
}

// A code change takes precedence over the running state. The exchange clears the request, so the
// following frame reports 'R' or '0' again.
bool SendStatus(Z9RedServer* s) {
  uint8_t state = '0';
  if (s->codeChanged.exchange(0)) {
    state = '3';
    Debug_Print("S> Notify client: App code has changed");
  } else if (s->appRunning.load()) {
    state = 'R';
  }
  uint8_t f[4];
  Red_Frame(f, s->mode.load(), state);
  return Red_SendTimed(s->partner, f, 4, kLinkTimeoutMs);
}

// For the server thread only, since it closes the socket. Clearing exchangeBusy drops a snapshot
// waiting for this backup and lets the next one be taken.
void ClientLost(Z9RedServer* s) {
  Debug_Print("S> Client lost");
  Z9OS_CloseSocket(s->partner);
  s->partner = kZ9NoSocket;
  s->hasPartner.store(false);
  s->sendingCode.store(0);
  s->backupRunning.store(0);
  s->exchangeBusy.store(0, std::memory_order_release);
  Z9RED_AliveSetBackupShown(false);
  // A new backup gets every used retain block and the flag word: the VM
  // cycle thread, which owns the retain memory, marks them at its next
  // snapshot.
  s->retainResend.store(1);
}

void ClientArrived(Z9RedServer* s, Z9Socket c) {
  s->partner = c;
  {
    // Nothing is known about the data of a new backup, and a pass to the former one may have
    // stopped anywhere.
    std::lock_guard<std::mutex> lock(s->bufLock);
    std::fill(s->shadow.begin(), s->shadow.end(), 0);
  }
  s->fullSendPending.store(1);
  s->exchangeDue.store(0);
  s->snapshotTaken.store(0);
  // Comes last: ServerCycle tests hasPartner before it takes a snapshot, so it finds the full send
  // already requested.
  s->hasPartner.store(true);
  Debug_Print("S> Client here");
}

// The answer to '1'. Only the description travels here; the backup decides from it whether to ask
// for the image.
bool ServeCodeCrc(Z9RedServer* s) {
  RedCodeInfo info{};
  info.mode = s->mode.load();
  info.crc = Z9RED_GetCodeCrc(s, &info.size);
  Z9RED_AliveFillMonitor(&info);
  ScheduleFileInfo(&info.scheduleSize, &info.scheduleCrc);
  uint8_t block[kRedInfoSize];
  RedInfo_Encode(info, block);
  Debug_Print("S> Serve code CRC=%08lX - size=%lu", static_cast<unsigned long>(info.crc),
              static_cast<unsigned long>(info.size));
  return Red_SendTimed(s->partner, block, kRedInfoSize, kLinkTimeoutMs);
}

bool SendCode(Z9RedServer* s) {
  CodeCopy code = TakeCode(s);
  if (!code) code = ReadCodeFile();
  s->sendingCode.store(1);
  Debug_Print("S> Send app code to slave");
  // Without code nothing is sent and the request still succeeds. The backup does not ask for an
  // image that was announced with size 0.
  bool ok = !code || Red_SendTimed(s->partner, code->data(), static_cast<uint32_t>(code->size()),
                                   kLinkTimeoutMs);
  s->sendingCode.store(0);
  return ok;
}

bool FlushToPartner(void* context, const uint8_t* bytes, uint32_t n) {
  auto* s = static_cast<Z9RedServer*>(context);
  return Red_SendTimed(s->partner, bytes, n, kLinkTimeoutMs);
}

// Appends a start record with the names, the content in chunks and an end record. True also means
// that there was no file, which lets the caller clear its pending marks.
bool AppendFile(Z9RedServer* s, RedPacker* p) {
  // The working copy of the schedule file is what is sent; it is made from
  // the schedule file when missing.
  if (!File_Exists(kRedScheduleWork) && File_Exists(kRedScheduleFile))
    File_Copy(kRedScheduleFile, kRedScheduleWork);
  FileHandle f = File_Open(kRedScheduleWork, false);
  if (!f) return true;  // nothing to send
  // Type and two length bytes, then folder and name of at most 255 bytes each, as each length
  // travels in one byte. The names go without terminators.
  uint8_t rec[3 + 2 * 255];
  size_t fl = std::strlen(kRedScheduleFolder), nl = std::strlen(kRedScheduleName);
  rec[0] = kRedRecFileStart;
  rec[1] = static_cast<uint8_t>(fl);
  rec[2] = static_cast<uint8_t>(nl);
  std::memcpy(rec + 3, kRedScheduleFolder, fl);
  std::memcpy(rec + 3 + fl, kRedScheduleName, nl);
  bool ok = RedPack_Append(p, rec, static_cast<uint32_t>(3 + fl + nl));
  uint8_t data[3 + kRedFileChunk];
  // The chunk is read behind the three bytes left for the record head, so head and data are
  // appended in one piece.
  for (size_t n; ok && (n = std::fread(data + 3, 1, kRedFileChunk, f)) > 0;) {
    data[0] = kRedRecFileData;
    z9::StoreLE16(data + 1, static_cast<uint16_t>(n));
    ok = RedPack_Append(p, data, static_cast<uint32_t>(3 + n));
  }
  File_Close(f);
  uint8_t end = kRedRecFileEnd;
  return ok && RedPack_Append(p, &end, 1);
}

// The settings close every pass, but they carry the clock only in the first one, after a refresh
// or when more than 24999 ms have passed since it was last sent.
void FillSettings(Z9RedServer* s, uint8_t out[kRedSettingsSize]) {
  RedSettings st{};
  st.address = s->lanAddress.load();
  st.mask = s->lanMask.load();
  st.gateway = 0;
  uint32_t now = Now();
  // Taken outside the condition, so the flag is used up even when another reason already sends the
  // clock.
  bool refreshed = ClockRefreshed.exchange(0) != 0;
  if (!s->clockEverSent || now - s->lastClockSent > kClockResendMs || refreshed) {
    ClockSnapshot c = Z9Clock_Snapshot();
    st.hasClock = true;
    st.year = c.year;
    st.month = static_cast<uint8_t>(c.month);
    st.day = static_cast<uint8_t>(c.day);
    st.hour = static_cast<uint8_t>(c.hour);
    st.minute = static_cast<uint8_t>(c.minute);
    st.second = static_cast<uint8_t>(c.second);
    s->lastClockSent = now;
    s->clockEverSent = true;
  }
  RedSettings_Encode(st, out);
}

// One data pass on the backup's 'R' request: false when the partner failed.
bool ExchangeData(Z9RedServer* s) {
  // Held for the whole pass including the answer, so the buffers cannot be freed or resized
  // meanwhile. ServerCycle only tries the lock and thus does not stall the program.
  std::lock_guard<std::mutex> lock(s->bufLock);
  // No exchange is prepared. The request then ends like any other, with just the status frame.
  if (s->shadow.empty() || s->snapshot.size() != s->shadow.size()) return true;
  uint8_t f[4];
  Red_Frame(f, s->mode.load(), 'D');
  // Tells the backup to read records next instead of taking this as an ordinary status frame.
  if (!Red_SendTimed(s->partner, f, 4, kLinkTimeoutMs)) return false;
  bool full = s->fullSendPending.load() != 0;
  RedPacker p;
  RedPack_Init(&p, &FlushToPartner, s);
  uint8_t rec[9 + kRedPieceMax];
  for (int t = 0; t < Z9DB_TABLE_COUNT && !p.failed; ++t) {
    uint32_t size = s->tableSize[t], base = s->tableOffset[t];
    for (uint32_t off = 0; off < size && !p.failed; off += kRedPieceMax) {
      uint32_t n = size - off < kRedPieceMax ? size - off : kRedPieceMax;
      const uint8_t* snap = s->snapshot.data() + base + off;
      uint8_t* shadow = s->shadow.data() + base + off;
      // A piece equal to the shadow is already at the backup. In a full send it goes out
      // regardless, since the zeroed shadow would hide pieces that are all zero.
      if (!full && std::memcmp(snap, shadow, n) == 0) continue;
      Red_PieceHeader(rec, t, n, off);
      std::memcpy(rec + 9, snap, n);
      // The shadow follows as soon as the piece is packed, before it is known to have arrived.
      // That holds because a failed pass drops the partner, and the next one gets a full send.
      if (RedPack_Append(&p, rec, 9 + n)) std::memcpy(shadow, snap, n);
    }
  }
  RedPack_Flush(&p);
  // Each retain mark is cleared only when its record was accepted, so a broken pass leaves the
  // rest marked.
  if (s->retainFlagPending && !p.failed) {
    uint8_t r[5] = {kRedRecRetainFlag};
    z9::StoreLE32(r + 1, s->retainFlagWord);
    if (RedPack_Append(&p, r, 5)) s->retainFlagPending = false;
  }
  for (int b = 0; b < kRedRetainBlocks && !p.failed; ++b) {
    if (!s->retainPending[b]) continue;
    uint8_t r[2 + kRedRetainBlockBytes];
    r[0] = kRedRecRetainBlock;
    r[1] = static_cast<uint8_t>(b);
    std::memcpy(r + 2, s->retainBlocks[b], kRedRetainBlockBytes);
    if (RedPack_Append(&p, r, sizeof r)) s->retainPending[b] = false;
  }
  // The file is sent on request from either side: schedulePending on this server, or an upload
  // reported by the shell.
  bool uploaded = Z9Red_Shell.schedulePending && Z9Red_Shell.schedulePending();
  if ((s->schedulePending.load() || uploaded) && !p.failed && AppendFile(s, &p)) {
    s->schedulePending.store(0);
    if (uploaded && Z9Red_Shell.clearSchedulePending) Z9Red_Shell.clearSchedulePending();
  }
  // The pause before the next exchange follows the volume of this pass, taken before the small end
  // record is added.
  s->exchangeInterval.store(IntervalFor(p.total + p.used));
  uint8_t end[1 + kRedSettingsSize];
  end[0] = kRedRecEnd;
  FillSettings(s, end + 1);
  RedPack_Append(&p, end, sizeof end);
  if (!RedPack_Flush(&p)) return false;
  if (full) Debug_Print("S> Complete app data sent to slave - system is ready");
  // Only now, after the last flush, may later passes send just the differences.
  s->fullSendPending.store(0);
  s->snapshotTaken.store(0);
  uint8_t answer[kRedAnswerSize];
  if (!Red_ReceiveTimed(s->partner, answer, kRedAnswerSize, kLinkTimeoutMs)) return false;
  RedAnswer a{};
  RedAnswer_Decode(answer, &a);
  // The file goes out with the next pass, as this one is already closed.
  if (a.scheduleDiffers) s->schedulePending.store(1);
  s->exchangeDue.store(0);
  // The release pairs with the acquire in ServerCycle, which may then overwrite the snapshot.
  s->exchangeBusy.store(0, std::memory_order_release);
  Z9RED_AliveSetBackupShown(s->backupRunning.load() != 0);
  return true;
}

// 1 a request was served, 0 none arrived, -1 the partner was dropped.
int ServeRequest(Z9RedServer* s) {
  int w = Z9OS_WaitSocket(s->partner, false, kRequestWaitMs);
  if (w == 0) return 0;
  // Readable data, an error or a closed connection all lead here; anything but a valid frame
  // marked 'S' costs the partner its connection.
  uint8_t req[4];
  if (w < 0 || !Red_ReceiveTimed(s->partner, req, 4, kLinkTimeoutMs) || !Red_IsFrame(req) ||
      req[1] != 'S') {
    ClientLost(s);
    return -1;
  }
  bool ok = true;
  switch (req[2]) {
    case '1':
      ok = ServeCodeCrc(s);
      break;
    case '2':
      // A backup that fetches code has no database for it yet, so it needs everything once it
      // runs.
      s->backupRunning.store(0);
      s->fullSendPending.store(1);
      s->snapshotTaken.store(0);
      ok = SendCode(s);
      break;
    default:
      // Any other letter is a state report, and only 'R' means that the backup has the application
      // loaded.
      s->backupRunning.store(req[2] == 'R');
      // A pass needs the active mode and a snapshot handed over by the VM cycle thread; otherwise
      // the status frame alone answers.
      if (req[2] == 'R' && s->mode.load() == 'M' &&
          s->exchangeBusy.load(std::memory_order_acquire))
        ok = ExchangeData(s);
      break;
  }
  if (!ok) {
    ClientLost(s);
    return -1;
  }
  return 1;
}

void ServerThread(void* arg) {
  auto* s = static_cast<Z9RedServer*>(arg);
  Debug_Print("S> Server running");
  while (s->threadState.load() == kThreadRun) {
    if (s->dropRequest.exchange(0) && s->partner != kZ9NoSocket) ClientLost(s);
    if (s->partner == kZ9NoSocket) {
      Z9Socket c = Z9OS_Accept(s->listenSocket);
      if (c != kZ9NoSocket) {
        ClientArrived(s, c);
        // This greeting carries the mode letter that ClientConnect waits for before it decides the
        // roles.
        if (!SendStatus(s)) ClientLost(s);
        s->lastActivity = Now();
      }
    }
    if (s->partner == kZ9NoSocket) {
      Z9RED_AliveSetBackupShown(false);
      Z9OS_WaitSocket(s->listenSocket, false, 100);
      continue;
    }
    int r = ServeRequest(s);
    if (r == 1) {
      if (s->partner != kZ9NoSocket && !SendStatus(s)) {
        ClientLost(s);
        continue;
      }
      s->lastActivity = Now();
    } else if (r == 0) {
      // A running backup sends a request every turn, so two seconds of silence mean it is gone.
      // One without a program may be busy saving code or building its database and gets ten.
      uint32_t limit = s->backupRunning.load() ? kLinkTimeoutMs : kIdleTimeoutMs;
      if (Now() - s->lastActivity > limit) ClientLost(s);
    }
  }
  Debug_Print("S> Server stopped");
  // Has to stay the last access to the server, because Z9RED_ServerDelete frees it as soon as it
  // sees this value.
  s->threadState.store(kThreadStopped);
}

// Answers "z9red?" with the state of the backup: c=0 none, c=R running, c=U connected but not
// running. "z9red:PASSIVE" records a switch request. The texts are literals, so the pointer stays
// valid; an unknown query gives an empty text.
const char* QueryText(Z9RedServer* s, const uint8_t* text, uint32_t length) {
  while (length > 0 && text[length - 1] == 0) --length;
  std::string q(reinterpret_cast<const char*>(text), length);
  if (q == "z9red?") {
    if (!s->hasPartner.load()) return "z9red=S;c=0;";
    return s->backupRunning.load() ? "z9red=S;c=R;" : "z9red=S;c=U;";
  }
  if (q == "z9red:PASSIVE") {
    if (!s->hasPartner.load()) return "FAIL";
    s->switchRequest.store(1);
    return "z9red=C";
  }
  return "";
}

}  // namespace

Z9RedServer* Z9RED_ServerNew(uint16_t port) {
  auto* s = new Z9RedServer();
  if (Z9OS_Listen(port, 1, &s->listenSocket) != 0) {
    delete s;
    return nullptr;
  }
  // Must be set before the thread starts, since its loop ends on any other value.
  s->threadState.store(kThreadRun);
  if (!Z9OS_StartThread(&ServerThread, true, s)) {
    Z9OS_CloseSocket(s->listenSocket);
    delete s;
    return nullptr;
  }
  g_current.store(s);
  return s;
}

void Z9RED_ServerDelete(Z9RedServer* s) {
  if (s == nullptr) return;
  // Withdrawn first, so that Z9RED_CurrentServer hands out no pointer to a server that is going
  // away.
  g_current.store(nullptr);
  if (s->threadState.load() == kThreadRun) s->threadState.store(kThreadStop);
  while (s->threadState.load() != kThreadStopped) Z9OS_Sleep(10);
  // The thread has ended by now, so its sockets can be closed from here.
  Z9OS_CloseSocket(s->partner);
  Z9OS_CloseSocket(s->listenSocket);
  delete s;
}

void Z9RED_ServerSetMode(Z9RedServer* s, uint8_t mode) {
  if (s) s->mode.store(mode);
}
uint8_t Z9RED_ServerMode(const Z9RedServer* s) { return s ? s->mode.load() : 0; }

void Z9RED_ServerCodeChanged(Z9RedServer* s) {
  // Without a backup the notice is dropped; one that connects later compares the code anyway.
  if (s && s->hasPartner.load()) s->codeChanged.store(1);
}

void Z9RED_ServerSetRunning(Z9RedServer* s, bool running) {
  if (!s) return;
  s->appRunning.store(running);
  if (!running) {
    s->swapTime.store(0);
    s->swapFlag.store(0);
  }
}

bool Z9RED_ServerHasPartner(const Z9RedServer* s) { return s && s->hasPartner.load(); }
bool Z9RED_ServerBackupRunning(const Z9RedServer* s) { return s && s->backupRunning.load(); }
bool Z9RED_ServerIsSendingCode(const Z9RedServer* s) { return s && s->sendingCode.load(); }
// Reading the request also clears it, so each one is acted on once.
bool Z9RED_TakeSwitchRequest(Z9RedServer* s) { return s && s->switchRequest.exchange(0); }

void Z9RED_ServerSetSwapInfo(Z9RedServer* s, uint32_t ms) {
  if (!s) return;
  s->swapTime.store(ms);
  s->swapFlag.store(1);
  RedSwapFlag.store(1);
}

void Z9RED_ServerReset(Z9RedServer* s) {
  if (!s) return;
  // The server thread owns the partner socket and drops the backup; the
  // backup sees the switch as a lost main.
  if (s->backupRunning.load()) {
    // Waits up to 300 times 10 ms, three seconds, for the server thread to drop the backup. Only
    // then do the lines below change the mode and the running state that a status frame would
    // show.
    s->dropRequest.store(1);
    // The backup must not see the stop before it loses the partner: it
    // would release the data it is to take over with.
    for (int i = 0; i < 300 && s->hasPartner.load(); ++i) Z9OS_Sleep(10);
  }
  s->mode.store('?');
  s->codeChanged.store(0);
  s->appRunning.store(0);
  s->fullSendPending.store(1);
  s->exchangeDue.store(0);
  s->snapshotTaken.store(0);
  s->switchRequest.store(0);
}

void Z9RED_ServerSetSchedulePending(Z9RedServer* s) {
  if (s) s->schedulePending.store(1);
}

void Z9RED_ServerSetLanWords(Z9RedServer* s, uint32_t address, uint32_t mask) {
  if (!s) return;
  s->lanAddress.store(address);
  s->lanMask.store(mask);
}

void Z9RED_CodeLinkSet(Z9RedServer* s, Z9AppMemory* memory) {
  if (!s) return;
  CodeCopy copy;
  const Z9MemBlock& b = memory->code;
  // An image that is not locked or too short for its CRC leaves the copy empty, and requests then
  // fall back to the code file.
  if ((b.flags & kZ9MemLocked) && b.lockedAddr != 0 && b.size >= 4) {
    const uint8_t* p = VmMem_As<const uint8_t>(b.lockedAddr);
    copy = std::make_shared<const std::vector<uint8_t>>(p, p + b.size);
  }
  // The copy was made before taking the lock, so the server thread waits only for the assignment.
  std::lock_guard<std::mutex> lock(s->codeLock);
  s->code = copy;
}

void Z9RED_CodeLinkClear(Z9RedServer* s) {
  if (!s) return;
  std::lock_guard<std::mutex> lock(s->codeLock);
  s->code.reset();
}

// Works without a server too, as the backup uses it: the values then come from the code file.
uint32_t Z9RED_GetCodeCrc(Z9RedServer* s, uint32_t* size) {
  CodeCopy code = s ? TakeCode(s) : nullptr;
  if (!code) code = ReadCodeFile();
  *size = code ? static_cast<uint32_t>(code->size()) : 0;
  return CrcOf(code);
}

// Sizes the buffers for a database and finds out which parts of it travel. The caller must repeat
// it for each new database, since offsets and the status record belong to this one.
void Z9RED_ServerPrepareExchange(Z9RedServer* s, uint32_t dbSize, Z9Database* db) {
  if (!s || !db) return;
  std::lock_guard<std::mutex> lock(s->bufLock);
  s->shadow.assign(dbSize, 0);
  s->snapshot.assign(dbSize, 0);
  std::memcpy(s->shadow.data(), db, dbSize < Z9DB_HEADER_SIZE ? dbSize : Z9DB_HEADER_SIZE);
  uint32_t sum = 0;
  VmAddr base = VmMem_Addr(db);
  for (int t = 0; t < Z9DB_TABLE_COUNT; ++t) {
    const Z9DbTable& d = db->table[t];
    uint32_t size = Red_ExchangedSize(t, d);
    // A table below the block gets offset 0 and fails the header test that follows. In a block of
    // 1000 bytes a table at 900 with 200 bytes is left out, since only 100 remain; comparing with
    // the remainder avoids an overflow of the sum.
    uint32_t off = d.data >= base ? d.data - base : 0;
    // A table that would reach past the block is not exchanged.
    if (size == 0 || off < Z9DB_HEADER_SIZE || off > dbSize || size > dbSize - off) size = 0;
    s->tableOffset[t] = off;
    s->tableSize[t] = size;
    sum += size;
  }
  s->exchangeSize = dbSize;
  s->statusRecord = 0;
  const Z9DbTable& classes = db->table[Z9DB_CLASSES];
  const Z9FbClass* cls = Z9Db_Table<Z9FbClass>(db, Z9DB_CLASSES);
  // Bounded by the used count and the capacity, so a wrong count cannot lead past the table.
  for (uint32_t i = 0; cls && i < classes.used && i < classes.capacity; ++i) {
    // The name has 15 characters, so comparing 16 includes the terminator and demands an exact
    // match. The 12 bytes are the two words and four flags that ServerCycle stores.
    if (std::strncmp(cls[i].name, "GETACTIVERTSTAT", 16) == 0 && cls[i].classDataSize >= 12)
      s->statusRecord = cls[i].classData;
  }
  s->sendTimeouts.store(0);
  s->fullSendPending.store(1);
  s->exchangeDue.store(0);
  s->snapshotTaken.store(0);
  // Set back further than the longest interval of 800 ms, so the first cycle is due at once.
  s->lastExchange.store(Now() - 10000);
  s->exchangeInterval.store(IntervalFor(sum));
  Debug_Print("S> Exchange data = %lu bytes", static_cast<unsigned long>(sum));
}

RedStatus Z9RED_ServerStatus(const Z9RedServer* s) {
  RedStatus st{};
  if (!s) return st;
  st.serverPresent = 1;
  st.backupConnected = s->hasPartner.load();
  st.backupRunning = s->backupRunning.load();
  st.swapFlag = s->swapFlag.load();
  st.sendTimeouts = s->sendTimeouts.load();
  st.swapTime = s->swapTime.load();
  return st;
}

// Called from the VM cycle, so it must not wait: it refreshes the status record, then hands over a
// snapshot when the interval has passed, a running backup is connected and no pass is busy.
void Z9RED_ServerCycle(Z9RedServer* s, Z9Database* db) {
  if (!s || !db) return;
  if (s->statusRecord != 0) {
    RedStatus st = Z9RED_ServerStatus(s);
    uint8_t* r = VmMem_As<uint8_t>(s->statusRecord);
    z9::StoreLE32(r, st.sendTimeouts);
    z9::StoreLE32(r + 4, st.swapTime);
    r[8] = st.serverPresent;
    r[9] = st.backupConnected;
    r[10] = st.backupRunning;
    r[11] = st.swapFlag;
  }
  ++s->cycleCount;
  uint32_t now = Now();
  if (s->exchangeDue.load() || now - s->lastExchange.load() < s->exchangeInterval.load()) return;
  s->lastExchange.store(now);
  // Set before the tests below, so a round without a usable backup also waits until
  // Z9RED_ServerCheckTimeout clears it.
  s->exchangeDue.store(1);
  if (!s->hasPartner.load() || s->exchangeBusy.load(std::memory_order_acquire) ||
      !s->backupRunning.load())
    return;
  // The lock is taken while the server thread packs a pass. The cycle then skips this round
  // instead of waiting for the network.
  std::unique_lock<std::mutex> lock(s->bufLock, std::try_to_lock);
  if (!lock.owns_lock() || s->shadow.empty()) return;
  // While a full send is pending, a snapshot already taken is kept rather than copied again.
  if (!(s->fullSendPending.load() && s->snapshotTaken.load())) {
    std::memcpy(s->snapshot.data(), db, s->snapshot.size());
    s->snapshotTaken.store(1);
  }
  bool resend = s->retainResend.exchange(0) != 0;
  if (resend && Z9Red_Shell.retainMarkAllDirty) Z9Red_Shell.retainMarkAllDirty();
  // After a change of backup the flag word goes out even if it did not change, as the new one has
  // not seen it.
  if (resend || (Z9Red_Shell.retainFlagChanged && Z9Red_Shell.retainFlagChanged())) {
    s->retainFlagPending = true;
    s->retainFlagWord = Z9Red_Shell.retainGetFlag ? Z9Red_Shell.retainGetFlag() : 0;
    if (Z9Red_Shell.retainClearFlagChanged) Z9Red_Shell.retainClearFlagChanged();
  }
  for (int b = 0; b < kRedRetainBlocks && Z9Red_Shell.retainTakeBlock; ++b)
    if (Z9Red_Shell.retainTakeBlock(b, s->retainBlocks[b])) s->retainPending[b] = true;
  // The last step: the release makes the snapshot and the retain records visible to the server
  // thread that sees the flag.
  s->exchangeBusy.store(1, std::memory_order_release);
}

void Z9RED_ServerCheckTimeout(Z9RedServer* s) {
  if (!s || !s->exchangeDue.load()) return;
  // The full send is still to come and no snapshot is waiting, so the round is ended without
  // counting a timeout.
  if (s->fullSendPending.load() && !s->exchangeBusy.load()) {
    s->swapFlag.store(0);
    s->exchangeDue.store(0);
    return;
  }
  bool busy = s->exchangeBusy.load(std::memory_order_acquire);
  // A pass gets 1000 ms from the start of its interval before it counts as late.
  if (busy && s->hasPartner.load() && Now() - s->lastExchange.load() < kBusyLimitMs) return;
  s->swapFlag.store(0);
  s->exchangeDue.store(0);
  // The pass itself is not broken off; exchangeBusy stays set until the server thread finishes or
  // loses the partner.
  if (busy) {
    s->sendTimeouts.fetch_add(1);
    Debug_Print("S> ALERT: timeout sending data!");
  }
}

void Z9RED_ServerFreeExchange(Z9RedServer* s) {
  if (!s) return;
  // Waits for a running pass to finish. Empty buffers then make ExchangeData and ServerCycle
  // return early.
  std::lock_guard<std::mutex> lock(s->bufLock);
  s->shadow.clear();
  s->snapshot.clear();
  s->statusRecord = 0;
  s->exchangeBusy.store(0, std::memory_order_release);
}

// Answers a redundancy query arriving through the communication server. False means that it was
// not one of these queries and no answer was queued.
bool Z9RED_AnswerQuery(Z9RedServer* s, Z9CommServer* comm, uint16_t slot) {
  if (!s) return false;
  uint16_t length = 0;
  const uint8_t* req = Z9Comm_GetRequest(comm, slot, &length);
  uint8_t* answer = Z9Comm_GetAnswer(comm, slot);
  if (!req || !answer || length < 5) return false;
  const char* text = QueryText(s, req + 5, length - 5u);
  size_t n = std::strlen(text);
  if (n == 0) return false;
  answer[0] = req[0];
  answer[1] = req[1];
  // The length field counts the byte after it, the text and its terminator, and the whole answer
  // adds the four bytes before: "z9red=C" has 7 characters, so the field holds 9 and 13 bytes are
  // queued.
  z9::StoreBE16(answer + 2, static_cast<uint16_t>(n + 2));
  answer[4] = 128;
  std::memcpy(answer + 5, text, n + 1);
  Z9Comm_QueueAnswer(comm, slot, static_cast<uint16_t>(n + 6));
  return true;
}

Z9RedServer* Z9RED_CurrentServer() { return g_current.load(); }

bool Z9RED_RequestSwitch(Z9RedServer* s) {
  // Refused without a running backup, and while swapFlag still marks a recent take-over, so that
  // the roles do not change back at once.
  if (!s || !s->backupRunning.load() || s->swapFlag.load()) return false;
  s->switchRequest.store(1);
  return true;
}
