/*
 * Sends one local file at a time to a receiver over TCP, with a login, a header and chunks whose
 * CRCs are chained. The function blocks only check arguments, set flags and read g_state;
 * SendFile_Request leaves the job in g_pending, and SendFile_Turn, called by ThreadBody, takes it
 * into g_job and runs one step per turn. Values 1 to 99 of g_state mean a running job and are also
 * its progress in percent. Each way out goes through Finish, which frees the socket and the spool
 * copy before the result shows. An application start raises g_generation, by which a job from
 * before it is recognised and can no longer change the state.
 */
#include "addons/sendfile.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "addons/addonfiles.h"
#include "kernel/blocklists.h"
#include "kernel/database.h"
#include "kernel/vmstring.h"
#include "platform/bytes.h"
#include "platform/crc16.h"
#include "platform/files.h"
#include "platform/host/hostsettings.h"
#include "platform/host/hosttime.h"
#include "platform/sockets.h"

namespace {

constexpr uint32_t kNoSocket = kZ9NoSocket;
// Largest count handed to one socket call by MoveAll.
constexpr uint32_t kPieceMax = 800;
constexpr uint32_t kDayMs = 86400000u;

void RealPause(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
const SendFileNetOps kSocketOps = {&Z9Sock_Connect, &Z9Sock_IsConnected, &Z9Sock_Send, &Z9Sock_Receive,
                                   &Z9Sock_Close, &RealPause};

std::atomic<const SendFileNetOps*> g_net{&kSocketOps};

// Requests and state: the blocks set requests and read the state; the
// thread owns the transfer. Transitions of the state are made under g_lock.
std::mutex g_lock;
std::atomic<uint8_t> g_startRequest{0};
std::atomic<uint8_t> g_abortRequest{0};
// 1 to 99 while a job waits or runs; any other value lets SendFile_Request accept a new one.
std::atomic<int16_t> g_state{kSendFileIdle};
// A job notes the value it began with. Once the two differ, its results no longer count.
std::atomic<uint32_t> g_generation{0};  // counts application starts
SendFileArgs g_pending;                 // under g_lock
// Copied into the job when it is taken over, so a key change reaches only later jobs.
std::array<uint8_t, 7> g_key = HostSettings{}.sendFileKey;  // the settings' default
uint32_t g_spoolSequence = 0;
std::string g_lastSpool;
bool g_threadMade = false;  // under g_lock
std::atomic<bool> g_threadEnd{false};
std::atomic<bool> g_threadRuns{false};

// The transfer, owned by the thread.
struct Job {
  SendFileArgs a;
  uint32_t generation = 0;
  // 0 for no job, else the case of RunStep that comes next.
  uint8_t step = 0;
  uint32_t sock = kNoSocket;
  uint32_t lastProgress = 0;
  uint32_t connectStart = 0;
  uint8_t challenge[8] = {};
  // Byte sums of the two halves of the challenge, mixed into the header CRC and each chunk CRC.
  uint8_t sum1 = 0, sum2 = 0;
  uint8_t key[7] = {};
  FileHandle spool = nullptr;
  std::string spoolPath;
  uint32_t size = 0;
  uint32_t sent = 0;
  // Low 16 bits of the tick count when the header is made; the receiver's answer to the header
  // must be built from it.
  uint16_t tick16 = 0;
  // CRC of the last header or chunk made; the next chunk's CRC starts from it.
  uint16_t prevCrc = 0;
};
Job g_job;

uint32_t Elapsed(uint32_t now, uint32_t then) { return HostTime_TickDiff(now, then) % kDayMs; }

// Asked between socket calls, so an abort, an application start or the end of the thread cuts a
// transfer short without waiting for the timeout.
bool Interrupted(const Job& j) {
  return g_abortRequest.load() != 0 || g_generation.load() != j.generation || g_threadEnd.load();
}

// Moves exactly count bytes in pieces of at most 800; ends on the broken
// flag, on `timeout` ms without progress, or on an abort. Answers the bytes
// moved.
uint32_t MoveAll(const Job& j, bool sending, uint32_t count, uint8_t* data, uint32_t timeout) {
  const SendFileNetOps* net = g_net.load();
  uint32_t moved = 0, last = HostTime_TickMs();
  while (moved < count && !Interrupted(j)) {
    uint32_t piece = count - moved < kPieceMax ? count - moved : kPieceMax;
    int broken = 0;
    uint16_t n = sending ? net->send(j.sock, static_cast<uint16_t>(piece), data + moved, &broken)
                         : net->receive(j.sock, static_cast<uint16_t>(piece), data + moved, &broken);
    if (broken) break;
    if (n > 0) {
      moved += n;
      // The timeout starts anew with each byte moved: a slow transfer may take long, and only a
      // standstill ends it.
      last = HostTime_TickMs();
    } else if (Elapsed(HostTime_TickMs(), last) > timeout) {
      break;
    }
    // A full piece is followed by the next at once. The pause comes only when the socket took or
    // gave less than asked.
    if (n < piece) net->pause(5);
  }
  return moved;
}

bool SendAll(const Job& j, const std::vector<uint8_t>& bytes) {
  // MoveAll serves both directions through one writable pointer, so sending works on a copy of the
  // constant bytes.
  std::vector<uint8_t> copy(bytes);
  return MoveAll(j, true, static_cast<uint32_t>(copy.size()), copy.data(), kSendFileTimeoutMs) == copy.size();
}
bool ReceiveAll(const Job& j, uint32_t n, uint8_t* out) {
  return MoveAll(j, false, n, out, kSendFileTimeoutMs) == n;
}

// May be called at any time and repeatedly, since each handle is reset once freed. The spool file
// is closed before it is deleted.
void ReleaseResources(Job& j) {
  if (j.spool != nullptr) File_Close(j.spool);
  j.spool = nullptr;
  if (!j.spoolPath.empty()) File_Delete(j.spoolPath.c_str());
  j.spoolPath.clear();
  if (j.sock != kNoSocket) g_net.load()->close(j.sock);
  j.sock = kNoSocket;
}

// Ends the job with a state, unless an application start has reset it since.
void Finish(Job& j, int16_t state) {
  // Freed before the state is stored: once the final state shows, a new request can be accepted.
  ReleaseResources(j);
  j.step = 0;
  std::lock_guard<std::mutex> hold(g_lock);
  // Comparison and store share the lock with SendFile_StartWithoutThread. Otherwise a start could
  // slip in between, and its idle state would be overwritten by the old job's result.
  if (g_generation.load() == j.generation) g_state.store(state);
}

void SetProgress(const Job& j, int16_t state) {
  std::lock_guard<std::mutex> hold(g_lock);
  // Progress is written only over a running state, so it cannot bring a finished job back to life.
  if (g_generation.load() == j.generation && g_state.load() >= 1 && g_state.load() <= 99) g_state.store(state);
}

void Put16BE(std::vector<uint8_t>& v, uint16_t x) {
  v.push_back(static_cast<uint8_t>(x >> 8));
  v.push_back(static_cast<uint8_t>(x & 0xFF));
}

void PutText(std::vector<uint8_t>& v, const std::string& s) { v.insert(v.end(), s.begin(), s.end()); }

uint16_t Crc(const std::vector<uint8_t>& v) { return Crc16_Compute(v.data(), v.size()); }

// Frame: a zero byte, a length byte, the user name and four CRCs, high byte first. Each CRC mixes
// one key byte, two challenge bytes and the password in an order of its own; the password itself
// is not sent. User "plc1" gives length 4 + 8 = 12 and 14 bytes in all.
std::vector<uint8_t> LoginFrame(const Job& j) {
  const std::string& p = j.a.password;
  const uint8_t* c = j.challenge;
  std::vector<uint8_t> in1{j.key[0], c[0]};
  PutText(in1, p);
  in1.push_back(c[1]);
  std::vector<uint8_t> in2;
  PutText(in2, p);
  in2.insert(in2.end(), {j.key[1], c[2], c[3]});
  std::vector<uint8_t> in3{c[4]};
  PutText(in3, p);
  in3.insert(in3.end(), {j.key[2], c[5]});
  std::vector<uint8_t> in4{j.key[3], c[6]};
  PutText(in4, p);
  in4.push_back(c[7]);
  std::vector<uint8_t> f{0, static_cast<uint8_t>(j.a.user.size() + 8)};
  PutText(f, j.a.user);
  for (const auto* in : {&in1, &in2, &in3, &in4}) Put16BE(f, Crc(*in));
  return f;
}

std::vector<uint8_t> Header(Job& j) {
  // The length byte counts what follows it: ten fixed bytes, the remote path and the CRC. A path
  // of 10 characters gives 22.
  std::vector<uint8_t> h{0, static_cast<uint8_t>(j.a.remote.size() + 12)};
  Put16BE(h, j.tick16);
  Put16BE(h, static_cast<uint16_t>(j.a.id));
  Put16BE(h, 0);
  uint8_t size[4];
  // The file size goes low byte first, unlike the other numbers of the header.
  z9::StoreLE32(size, j.size);
  h.insert(h.end(), size, size + 4);
  PutText(h, j.a.remote);
  std::vector<uint8_t> in{j.key[4], j.sum1};
  // Bytes 2 to 11 are the ten fixed ones behind the length byte. The CRC has to be worked out
  // before it is appended to the frame.
  in.insert(in.end(), h.begin() + 2, h.begin() + 12);
  PutText(in, j.a.remote);
  in.insert(in.end(), {j.key[5], j.sum2});
  PutText(in, j.a.password);
  // Kept as the start of the chain: the first chunk's CRC depends on it.
  j.prevCrc = Crc(in);
  Put16BE(h, j.prevCrc);
  return h;
}

// The tick's high byte goes before the password and the low byte after it, so the answer belongs
// to this one header.
uint16_t HeaderAckCrc(const Job& j) {
  std::vector<uint8_t> in{j.key[6], static_cast<uint8_t>(j.tick16 >> 8)};
  PutText(in, j.a.password);
  in.push_back(static_cast<uint8_t>(j.tick16 & 0xFF));
  return Crc(in);
}

// Expects the high byte first. A timeout or a broken connection gives false just like a wrong
// value.
bool Received16(const Job& j, uint16_t expected) {
  uint8_t b[2];
  return ReceiveAll(j, 2, b) && b[0] == (expected >> 8) && b[1] == (expected & 0xFF);
}

std::string FileNameOf(const std::string& path) {
  size_t cut = path.find_last_of('\\');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Sends a copy, so later changes to the local file cannot disturb a running transfer. The header
// is made last because it needs the size, the tick and the challenge sums.
void StepPrepareFile(Job& j) {
  uint32_t size = File_Size(j.a.local.c_str());
  if (size == 0 || size > kSendFileMaxSize) {
    Finish(j, kSendFileBadLocal);
    return;
  }
  std::string spool;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    // The running number keeps copies of files with equal names apart: the first job for
    // \DATA\a.txt spools to 1_a.txt. Number and path are written under the lock because
    // SendFile_SpoolPath reads the path from outside.
    spool = std::string(kSendFileSpoolFolder) + "\\" + std::to_string(++g_spoolSequence) + "_" +
            FileNameOf(j.a.local);
    g_lastSpool = spool;
  }
  Addon_MakeFolderOf(spool.c_str());
  if (!File_Copy(j.a.local.c_str(), spool.c_str())) {
    Finish(j, kSendFileNoSpool);
    return;
  }
  // From here on Finish also deletes the copy, whichever way the job ends.
  j.spoolPath = spool;
  // What is sent is the copy: its size, should the file have changed since.
  j.size = File_Size(spool.c_str());
  j.spool = File_Open(spool.c_str(), false);
  if (j.spool == nullptr) {
    Finish(j, kSendFileNoSpool);
    return;
  }
  if (j.size == 0 || j.size > kSendFileMaxSize) {
    Finish(j, kSendFileBadLocal);
    return;
  }
  j.sent = 0;
  j.tick16 = static_cast<uint16_t>(HostTime_TickMs() & 0xFFFF);
  if (!SendAll(j, Header(j))) {
    Finish(j, kSendFileFailed);
    return;
  }
  j.step = 7;
}

void StepChunk(Job& j) {
  uint32_t n = j.size - j.sent < static_cast<uint32_t>(kSendFileChunk) ? j.size - j.sent : kSendFileChunk;
  std::vector<uint8_t> data(n);
  if (!File_Read(j.spool, data.data(), n)) {
    Finish(j, kSendFileFailed);
    return;
  }
  // The previous CRC is split around the data, so each chunk depends on all before it, and one
  // that is left out or swapped breaks the chain.
  std::vector<uint8_t> in{static_cast<uint8_t>(j.prevCrc >> 8), j.sum1, 0, 0};
  in.insert(in.end(), data.begin(), data.end());
  in.insert(in.end(), {static_cast<uint8_t>(j.prevCrc & 0xFF), j.sum2});
  PutText(in, j.a.password);
  uint16_t crc = Crc(in);
  std::vector<uint8_t> chunk;
  // The length counts the two zero bytes, the data and the CRC: 100 data bytes give 104, and 106
  // bytes go out.
  Put16BE(chunk, static_cast<uint16_t>(n + 4));
  Put16BE(chunk, 0);
  chunk.insert(chunk.end(), data.begin(), data.end());
  Put16BE(chunk, crc);
  if (!SendAll(j, chunk)) {
    Finish(j, kSendFileFailed);
    return;
  }
  j.prevCrc = crc;
  j.sent += n;
  // Worked out in 64 bits, since sent * 100 passes 32 bits above 42949672 bytes.
  uint64_t pct = uint64_t(j.sent) * 100 / j.size;
  // Kept within 1 to 99 because 0 or 100 would no longer mean a running job: 5000 of 1000000 bytes
  // show as 1, and the last chunk shows as 99.
  SetProgress(j, static_cast<int16_t>(pct < 1 ? 1 : pct > 99 ? 99 : pct));
  j.lastProgress = HostTime_TickMs();
  if (j.sent < j.size) return;
  File_Close(j.spool);
  j.spool = nullptr;
  // The copy is not needed to wait for the final answer, so it goes as soon as the last chunk is
  // out.
  File_Delete(j.spoolPath.c_str());
  j.spoolPath.clear();
  j.step = 9;
}

// Takes the job through connect (1, 2), challenge and login (3 to 5), header and its answer (6,
// 7), chunks (8) and the final answer (9). A step either sets the next one, stays to be called
// again, or calls Finish.
void RunStep(Job& j) {
  const SendFileNetOps* net = g_net.load();
  switch (j.step) {
    case 1: {
      int pending = 0;
      uint32_t s = kNoSocket;
      if (j.a.port < 1 || j.a.port > 65535 ||
          net->connect(j.a.ip.c_str(), static_cast<uint16_t>(j.a.port), &s, &pending) != 0) {
        // The job does not hold this socket yet, so Finish would not close it.
        if (s != kNoSocket) net->close(s);
        Finish(j, kSendFileFailed);
        return;
      }
      j.sock = s;
      j.lastProgress = j.connectStart = HostTime_TickMs();
      j.step = 2;
      return;
    }
    case 2: {
      int failed = 0;
      // 0 means connected. While the connection is still pending neither branch is taken, and the
      // step is repeated until the timeout.
      if (net->isConnected(j.sock, &failed) == 0 && !failed) {
        j.lastProgress = HostTime_TickMs();
        j.step = 3;
      } else if (failed || Elapsed(HostTime_TickMs(), j.connectStart) > kSendFileTimeoutMs) {
        Finish(j, kSendFileFailed);
      }
      return;
    }
    case 3:
      if (!ReceiveAll(j, 8, j.challenge)) {
        Finish(j, kSendFileFailed);
        return;
      }
      // The cast keeps the sum modulo 256: 100 + 100 + 100 + 0 = 300 becomes 44.
      j.sum1 = static_cast<uint8_t>(j.challenge[0] + j.challenge[1] + j.challenge[2] + j.challenge[3]);
      j.sum2 = static_cast<uint8_t>(j.challenge[4] + j.challenge[5] + j.challenge[6] + j.challenge[7]);
      j.step = 4;
      return;
    case 4:
      if (!SendAll(j, LoginFrame(j))) {
        Finish(j, kSendFileFailed);
        return;
      }
      j.step = 5;
      return;
    case 5: {
      uint8_t ok[2];
      if (!ReceiveAll(j, 2, ok)) {
        Finish(j, kSendFileFailed);
        return;
      }
      if (ok[0] != 'O' || ok[1] != 'K') {
        Finish(j, kSendFileLoginRefused);
        return;
      }
      j.step = 6;
      return;
    }
    case 6: StepPrepareFile(j); return;
    case 7: {
      uint8_t b[2];
      if (!ReceiveAll(j, 2, b)) {
        Finish(j, kSendFileFailed);
        return;
      }
      uint16_t want = HeaderAckCrc(j);
      if (b[0] != (want >> 8) || b[1] != (want & 0xFF)) {
        Finish(j, kSendFileHeaderRefused);
        return;
      }
      j.step = 8;
      return;
    }
    case 8: StepChunk(j); return;
    case 9:
      // The receiver must answer with the CRC of the last chunk, which through the chain stands
      // for the header and the whole file.
      if (!Received16(j, j.prevCrc)) {
        Finish(j, kSendFileFailed);
        return;
      }
      Finish(j, kSendFileDone);
      return;
    default: return;
  }
}

void ThreadBody() {
  while (!g_threadEnd.load()) {
    int16_t s = g_state.load();
    if (s >= 1 && s <= 99) {
      // Chunks follow one another without the pause: sending waits on the
      // socket by itself when the receiver is slower.
      if (!SendFile_Turn()) RealPause(5);
    } else {
      // A job reset by an application start leaves nothing open.
      ReleaseResources(g_job);
      g_job.step = 0;
      RealPause(20);
    }
  }
  ReleaseResources(g_job);
  g_job.step = 0;
  // Comes last: SendFile_EndThread waits for this flag and may then count on g_job being released.
  g_threadRuns.store(false);
}

bool LetterDigitOr(char ch, const char* extra) {
  if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')) return true;
  // strchr also finds the terminator of extra, so a zero character has to be ruled out first.
  return ch != '\0' && std::strchr(extra, ch) != nullptr;
}

bool Charset(const std::string& s, size_t max, const char* extra) {
  if (s.size() > max) return false;
  for (char ch : s)
    if (!LetterDigitOr(ch, extra)) return false;
  return true;
}

bool IsIPv4Text(const std::string& s) {
  if (s.empty() || s.size() > 15) return false;
  int parts = 0;
  size_t at = 0;
  // The loop also runs with at equal to the size, so that "1.2.3." is seen to end in an empty part
  // and is refused. Parts with leading zeros pass.
  while (at <= s.size()) {
    size_t end = s.find('.', at);
    if (end == std::string::npos) end = s.size();
    size_t len = end - at;
    if (len < 1 || len > 3) return false;
    int v = 0;
    for (size_t k = at; k < end; ++k) {
      if (s[k] < '0' || s[k] > '9') return false;
      v = v * 10 + (s[k] - '0');
    }
    if (v > 255) return false;
    ++parts;
    at = end + 1;
    if (end == s.size()) break;
  }
  return parts == 4;
}

// A controller path as REMOTE and LOCAL must be: absolute, plain components.
bool PathOk(const std::string& s) {
  return Charset(s, 128, "-.\\_@") && !s.empty() && s.front() == '\\' && s.back() != '\\' &&
         Addon_PlainComponents(s);
}

// Lower-case form with single separators, to compare controller paths.
std::string Folded(const std::string& s) {
  std::string out(s.size(), '\0');
  size_t n = 0;
  for (char ch : s) {
    char c = ch == '/' ? '\\' : (ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch);
    // Drops a separator that follows another one: \Dir//File becomes \dir\file.
    if (c == '\\' && n > 0 && out[n - 1] == '\\') continue;
    out[n++] = c;
  }
  out.resize(n);
  return out;
}

// ---- operands --------------------------------------------------------------

uint16_t OperandCount(const uint8_t* ops) { return ops == nullptr ? 0 : z9::LoadLE16(ops - 2); }
uint16_t Op(const uint8_t* ops, int k) { return z9::LoadLE16(ops + 2 * k); }

std::string StringOperand(Z9Database* db, uint16_t index) {
  const uint8_t* p = Z9VMStr_Ptr(db, index);
  if (p == nullptr) return "";
  uint8_t len = Z9VMStr_BufLength(p);
  // A stored length beyond the capacity is cut, so the copy stays inside the string's buffer.
  if (len > Z9VMStr_BufCapacity(p)) len = Z9VMStr_BufCapacity(p);
  return std::string(Z9VMStr_BufChars(p), len);
}

int32_t DintOperand(Z9Database* db, uint16_t index) {
  bool locked = false;
  uint32_t size = 0;
  void* p = Z9Db_GetVarPtr(db, Z9TYPE_DINT, index, &locked, &size);
  // Stays 0 when the variable cannot be found.
  int32_t v = 0;
  if (p != nullptr) std::memcpy(&v, p, 4);
  return v;
}

void SetBoolOperand(Z9Database* db, uint16_t index, bool v) {
  bool locked = false;
  uint32_t size = 0;
  void* p = Z9Db_GetVarPtr(db, Z9TYPE_BOOL, index, &locked, &size);
  // A locked variable keeps its value, and the caller is not told.
  if (p != nullptr && !locked) *static_cast<uint8_t*>(p) = v ? 1 : 0;
}

void SetDintOperand(Z9Database* db, uint16_t index, int32_t v) {
  bool locked = false;
  uint32_t size = 0;
  void* p = Z9Db_GetVarPtr(db, Z9TYPE_DINT, index, &locked, &size);
  if (p != nullptr && !locked) std::memcpy(p, &v, 4);
}

// Commands other than run: 9 (type check) answers 1, the others 0. True
// when the call is a run with at least `pins` operands.
bool IsRun(uint16_t command, Z9Database* db, const uint8_t* ops, uint16_t pins, int32_t* answer) {
  *answer = command == Z9FB_CMD_CHECK_TYPES ? 1 : 0;
  // A block without pins may be called with null operands. A run with too few operands answers 0
  // and does nothing.
  return command == Z9FB_CMD_RUN && db != nullptr && (pins == 0 || OperandCount(ops) >= pins);
}

}  // namespace

void SendFile_SetKey(const uint8_t key[7]) {
  std::lock_guard<std::mutex> hold(g_lock);
  std::memcpy(g_key.data(), key, 7);
}

void SendFile_DefaultKey(uint8_t key[7]) { std::memcpy(key, HostSettings{}.sendFileKey.data(), 7); }

void SendFile_Start() {
  // This call and the next take g_lock themselves, so they must come before the lock below.
  SendFile_SetKey(HostSettings_Get().sendFileKey.data());
  SendFile_StartWithoutThread();
  std::lock_guard<std::mutex> hold(g_lock);
  if (!g_threadMade) {
    // Detached: it lives with the process and is never joined at its exit.
    g_threadMade = true;
    g_threadEnd.store(false);
    g_threadRuns.store(true);
    std::thread(ThreadBody).detach();
  }
}

void SendFile_StartWithoutThread() {
  std::lock_guard<std::mutex> hold(g_lock);
  // Makes a job under way give up its transfer and keeps it from writing the state that is set to
  // idle here.
  g_generation.fetch_add(1);
  g_startRequest.store(0);
  g_abortRequest.store(0);
  g_state.store(kSendFileIdle);
}

void SendFile_EndThread() {
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_threadMade) return;
    g_threadMade = false;
  }
  // The wait is outside the lock because the thread needs g_lock to finish its turn.
  g_threadEnd.store(true);
  while (g_threadRuns.load()) RealPause(1);
}

// Only sets flags, so the calling block does not wait. A request not yet taken up is withdrawn as
// well.
void SendFile_Abort() {
  g_startRequest.store(0);
  g_abortRequest.store(1);
}

bool SendFile_Request(const SendFileArgs& a) {
  // A first look without the lock. It is repeated below, since another caller may have started a
  // job while the arguments were checked.
  int16_t s = g_state.load();
  if (s >= 1 && s <= 99) return false;
  // The limits on the texts also keep the one-byte frame lengths in range: user at most 32 + 8 =
  // 40, remote path at most 128 + 12 = 140.
  if (!IsIPv4Text(a.ip) || a.port < 1000 || a.port > 9999 || !Charset(a.user, 32, "-._@") ||
      !Charset(a.password, 32, "-._@") || a.id < 0 || a.id > 65535 || !PathOk(a.remote) || !PathOk(a.local))
    return false;
  // A file inside the spool folder is never sent: its copy would replace it.
  std::string spool = Folded(kSendFileSpoolFolder) + "\\";
  // Both sides are folded, so other letter case or doubled separators do not get past the test.
  // The separator at the end of the prefix keeps a folder whose name merely begins alike from
  // matching.
  if (Folded(a.local).compare(0, spool.size(), spool) == 0) return false;
  std::lock_guard<std::mutex> hold(g_lock);
  s = g_state.load();
  if (s >= 1 && s <= 99) return false;
  g_pending = a;
  g_startRequest.store(1);
  g_abortRequest.store(0);
  // Set here and not by the thread, so the caller sees a running job at once and a second request
  // is refused.
  g_state.store(1);
  return true;
}

int16_t SendFile_State() { return g_state.load(); }

std::string SendFile_SpoolPath() {
  std::lock_guard<std::mutex> hold(g_lock);
  return g_lastSpool;
}

// Takes over a waiting request, then handles an abort, then runs one step. Only one thread may
// call it, because g_job is used without a lock.
bool SendFile_Turn() {
  Job& j = g_job;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_startRequest.exchange(0) != 0) {
      // A job left over from before an application start is released first.
      ReleaseResources(j);
      j.a = g_pending;
      j.generation = g_generation.load();
      std::memcpy(j.key, g_key.data(), 7);
      j.step = 1;
    }
  }
  if (g_abortRequest.exchange(0) != 0) {
    // The abort may come before the job was taken over. With the current generation Finish stores
    // the aborted state in that case too.
    j.generation = g_generation.load();
    Finish(j, kSendFileAborted);
    return false;
  }
  int16_t s = g_state.load();
  if (s < 1 || s > 99 || j.generation != g_generation.load()) return false;
  const uint32_t sentBefore = j.sent;
  const bool chunk = j.step == 8;
  RunStep(j);
  return chunk && j.sent > sentBefore;
}

// The table is used in place and not copied, so it must stay valid as long as it is set.
void SendFile_SetNetOps(const SendFileNetOps* ops) { g_net.store(ops != nullptr ? ops : &kSocketOps); }

int32_t SendFile_ToBlock(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  int32_t answer;
  if (!IsRun(command, db, ops, 8, &answer)) return answer;
  // Cleared before the arguments are read, so a refused request leaves the pin false.
  SetBoolOperand(db, Op(ops, 7), false);
  SendFileArgs a;
  a.ip = StringOperand(db, Op(ops, 0));
  a.port = DintOperand(db, Op(ops, 1));
  a.user = StringOperand(db, Op(ops, 2));
  a.password = StringOperand(db, Op(ops, 3));
  a.id = DintOperand(db, Op(ops, 4));
  a.remote = StringOperand(db, Op(ops, 5));
  a.local = StringOperand(db, Op(ops, 6));
  if (SendFile_Request(a)) SetBoolOperand(db, Op(ops, 7), true);
  return 0;
}

int32_t SendFile_StateBlock(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  int32_t answer;
  if (!IsRun(command, db, ops, 1, &answer)) return answer;
  SetDintOperand(db, Op(ops, 0), SendFile_State());
  return 0;
}

int32_t SendFile_AbortBlock(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops) {
  int32_t answer;
  // Needs no operands, so it works with an empty list too.
  if (!IsRun(command, db, ops, 0, &answer)) return answer;
  SendFile_Abort();
  return 0;
}

void SendFile_Register() {
  static const Z9FbBlockRow kRows[] = {
      {"SEND_FILE_TO", &SendFile_ToBlock},
      {"SEND_FILE_STATE", &SendFile_StateBlock},
      {"SEND_FILE_ABORT", &SendFile_AbortBlock},
  };
  Z9FB_SetHandlers(kRows);
}
