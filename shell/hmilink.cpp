#include "shell/hmilink.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/bytes.h"
#include "platform/files.h"
#include "platform/host/atomicfile.h"
#include "platform/host/hostfs.h"
#include "platform/host/hostlog.h"
#include "platform/host/hostpath.h"
#include "platform/host/hostsettings.h"
#include "platform/host/usershare.h"
#include "platform/sockets.h"
#include "platform/threadprio.h"

extern char** environ;

namespace {

constexpr int kServerPriority = 130, kSessionPriority = 131;
constexpr uint32_t kIdleFirstMs = 70000, kIdleNextMs = 10000;
constexpr int kIdleExpiries = 3;
constexpr size_t kSetSize = 64;               // the listener and the connections
constexpr int kTurnMs = 100;                  // a turn's wait: the stop is seen within it
constexpr int kReceiveIdleMs = 30000;         // silence that ends a transfer
constexpr int kCommandIdleMs = 2000;          // a command frame that stalls the server no longer
constexpr const char* kReceivedScreens = "\\Email_ETH\\Lumorix";
constexpr const char* kHmiScreens = "\\System_Disk\\Orvane\\lumorix";
constexpr const char* kPasswords = "\\System_Disk\\Orvane\\lumorix\\passwd.txt";
constexpr const char* kUserFolder = "\\Micro_SD\\Lumora\\user\\";
constexpr const char* kCard = "\\Micro_SD";
constexpr const char* kDefaultHmi = "\\System_Disk\\Orvane\\Lumora-ORV.exe";

enum : uint8_t {
  kCardQuery = 0xA1, kCardPresent = 0xA2, kCardAbsent = 0xA3,
  kEcho = 0xE0, kOpenSession = 0xE1,
  kInstall = 0x11, kScreens = 0xA0, kPasswordsCmd = 0xB0, kUserFiles = 0xC0, kQuit = 0xFF,
  kDone = 0xD0, kFailed = 0xD1, kTransferEnd = 0xBF, kAnnounce = 0xC2, kSkip = 0xC3, kNext = 0xB1,
};

struct Frame {
  uint8_t b[16] = {};
  uint8_t code() const { return b[0]; }
  uint32_t nameLength() const { return z9::LoadLE32(b + 4); }
  uint32_t word8() const { return z9::LoadLE32(b + 8); }
  uint32_t length() const { return z9::LoadLE32(b + 12); }
};

struct State {
  std::mutex mutex;              // session socket and threads
  std::thread server, session;
  std::atomic<bool> quit{false};
  std::atomic<bool> running{false};
  std::atomic<bool> sessionActive{false};
  Z9Socket listener = kZ9NoSocket;
  Z9Socket sessionSocket = kZ9NoSocket;
  std::atomic<int32_t> value8205{0};
  std::mutex hmiMutex;
  pid_t hmi = 0;
};
State g;

int64_t NowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The pieces a stream call takes at most.
uint16_t Piece(size_t n) { return static_cast<uint16_t>(std::min<size_t>(n, 0xFFFF)); }

// Receives n bytes: false when the connection closes or fails, the server is
// stopping, or nothing arrives for kReceiveIdleMs. TCP may deliver a frame in
// pieces; they are collected here. What has arrived is taken without a wait
// first (through the socket layer); the wait comes only when nothing is there,
// and the silence is timed from the first look that found nothing after the
// start or a piece (the clock is not read while pieces keep coming).
bool ReceiveAll(Z9Socket s, void* buffer, size_t n, int idleLimitMs = kReceiveIdleMs) {
  uint8_t* p = static_cast<uint8_t*>(buffer);
  int64_t last = 0;
  bool timed = false;
  while (n > 0) {
    if (g.quit.load()) return false;
    int broken = 0;
    uint16_t got = Z9Sock_Receive(s, Piece(n), p, &broken);
    if (broken) return false;
    if (got > 0) {
      p += got;
      n -= got;
      timed = false;
      continue;
    }
    if (!timed) {
      last = NowMs();
      timed = true;
    }
    pollfd f{static_cast<int>(s), POLLIN, 0};
    int r = poll(&f, 1, kTurnMs);
    if (r < 0 && errno != EINTR) return false;
    if (r <= 0 && NowMs() - last > idleLimitMs) return false;
  }
  return true;
}

// Sends n bytes: false when the connection fails, or the server is stopping
// or the far end has taken nothing for kReceiveIdleMs while the rest waits
// (timed from the first send that took nothing).
bool SendAll(Z9Socket s, const void* data, size_t n) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  int64_t start = -1;
  while (n > 0) {
    int broken = 0;
    uint16_t sent = Z9Sock_Send(s, Piece(n), p, &broken);
    if (broken) return false;
    if (sent > 0) {
      p += sent;
      n -= sent;
      continue;
    }
    if (start < 0) start = NowMs();
    if (g.quit.load() || NowMs() - start > kReceiveIdleMs) return false;
    pollfd f{static_cast<int>(s), POLLOUT, 0};
    poll(&f, 1, kTurnMs);
  }
  return true;
}

bool Answer(Z9Socket s, uint8_t code) {
  Frame f;
  f.b[0] = code;
  return SendAll(s, f.b, sizeof f.b);
}

bool ReceiveHeader(Z9Socket s, Frame* f, int idleLimitMs = kReceiveIdleMs) {
  *f = Frame{};
  return ReceiveAll(s, f->b, sizeof f->b, idleLimitMs);
}

std::string ScreenName(const char* folder, int n) {
  char name[96];
  std::snprintf(name, sizeof name, "%s\\Lumorix_%02d.txt", folder, n);
  return name;
}

// One file of the transfer: its data frames up to the end-of-file frame,
// written beside the target and put in place only when it arrived whole, so
// a cut transfer leaves the old file as it was. `ack` answers 0xB1 after
// each data frame. `out` null: the data is received and dropped. `data`
// holds kHmiLinkMaxData bytes.
enum class Got { kFile, kFailed };
Got ReceiveFile(Z9Socket s, HostAtomicFile* out, bool ack, uint8_t* data) {
  for (;;) {
    Frame h;
    if (!ReceiveHeader(s, &h)) return Got::kFailed;
    uint32_t n = h.length();
    if (n == 0) return h.word8() == 0 ? Got::kFile : Got::kFailed;
    if (n > kHmiLinkMaxData) return Got::kFailed;
    if (!ReceiveAll(s, data, n)) return Got::kFailed;
    if (out != nullptr && !HostAtomic_Write(out, data, n)) return Got::kFailed;
    if (ack && !Answer(s, kNext)) return Got::kFailed;
  }
}

// Opens the atomic write of a controller path (its folder made first); its
// host path is made in *host.
bool BeginFile(const std::string& controllerPath, std::string* host, HostAtomicFile* f) {
  return HostPath_MapMakingFolder(controllerPath.c_str(), host) && HostAtomic_Begin(f, *host);
}

bool ReceiveScreens(Z9Socket s) {
  uint8_t data[kHmiLinkMaxData];
  HostAtomicFile f;  // these serve every file of the transfer (their buffers with them)
  std::string host;
  while (g.sessionActive.load()) {
    Frame h;
    if (!ReceiveHeader(s, &h)) break;
    if (h.code() == kTransferEnd) return true;
    if (!BeginFile(ScreenName(kReceivedScreens, h.code() & 0x0F), &host, &f)) break;
    if (ReceiveFile(s, &f, false, data) != Got::kFile || !HostAtomic_Commit(&f)) break;
  }
  g.sessionActive.store(false);
  return false;
}

bool ReceivePasswords(Z9Socket s) {
  HostAtomicFile f;
  std::string host;
  bool opened = BeginFile(kPasswords, &host, &f);
  uint8_t data[kHmiLinkMaxData];
  Got got = ReceiveFile(s, opened ? &f : nullptr, false, data);
  if (got != Got::kFile) g.sessionActive.store(false);
  return got == Got::kFile && opened && HostAtomic_Commit(&f);
}

bool ReceiveUserFiles(Z9Socket s) {
  uint8_t data[kHmiLinkMaxData];
  std::string name, path, host;  // the buffers serve every file of the transfer
  HostAtomicFile f;
  while (g.sessionActive.load()) {
    Frame h;
    if (!ReceiveHeader(s, &h)) break;
    if (h.code() == kTransferEnd) return true;
    if (h.code() != kAnnounce || h.nameLength() == 0 || h.nameLength() > kHmiLinkMaxData) break;
    name.assign(h.nameLength(), '\0');
    if (!ReceiveAll(s, name.data(), name.size())) break;
    if (!HmiLink_UserFileNameOk(name)) {
      Answer(s, kFailed);
      break;
    }
    path.assign(kUserFolder).append(name);
    // The path is mapped once, for the look and for the write (the folder
    // is made then: it is there already when the file is). Skipped when it
    // exists with the announced size (0 for a folder); a size of 0 is also
    // met by an entry that the name matches as a pattern.
    const bool mapped = HostPath_MapMakingFolder(path.c_str(), &host);
    struct stat st;
    const bool there = mapped && HostFs()->stat(host.c_str(), &st) == 0;
    const uint32_t size = there && S_ISREG(st.st_mode) ? static_cast<uint32_t>(st.st_size) : 0;
    if (size == h.length() &&
        (there || (size == 0 && name.find_first_of("*?") != std::string::npos && File_Exists(path.c_str())))) {
      if (!Answer(s, kSkip)) break;
      continue;
    }
    if (!Answer(s, kNext)) break;
    if (!mapped || !HostAtomic_Begin(&f, host)) {
      Answer(s, kFailed);
      break;
    }
    if (ReceiveFile(s, &f, true, data) != Got::kFile || !HostAtomic_Commit(&f)) break;
  }
  g.sessionActive.store(false);
  return false;
}

void SessionThread(Z9Socket s) {
  Thread_ApplyPriority(kSessionPriority);
  Frame cmd;
  if (!ReceiveHeader(s, &cmd)) {
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.sessionSocket == s) {
      Z9Sock_Close(s);
      g.sessionSocket = kZ9NoSocket;
    }
    return;
  }
  bool ok = true;
  switch (cmd.code()) {
    case kInstall:
      ok = HmiLink_InstallScreens();
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      HmiLink_StartHmi();
      break;
    case kScreens: ok = ReceiveScreens(s); break;
    case kPasswordsCmd: ok = ReceivePasswords(s); break;
    case kUserFiles: ok = ReceiveUserFiles(s); break;
    case kQuit:
      UserShare_Set_Short(kHmiQuitRegister1, kHmiQuitWord1);
      UserShare_Set_Short(kHmiQuitRegister2, kHmiQuitWord2);
      break;
    default: ok = false; break;  // an unknown command fails this session only
  }
  if (!Answer(s, ok ? kDone : kFailed)) {
    std::lock_guard<std::mutex> lock(g.mutex);
    if (g.sessionSocket == s) {
      Z9Sock_Close(s);
      g.sessionSocket = kZ9NoSocket;
    }
  }
}

// Ends the session: its socket shut down (a blocked transfer returns), the
// thread joined, the socket closed. Called by the server thread and the stop.
void TearDownSession() {
  std::thread t;
  Z9Socket s;
  {
    std::lock_guard<std::mutex> lock(g.mutex);
    s = g.sessionSocket;
    if (s != kZ9NoSocket) shutdown(static_cast<int>(s), SHUT_RDWR);
    t = std::move(g.session);
  }
  if (t.joinable()) t.join();
  std::lock_guard<std::mutex> lock(g.mutex);
  if (g.sessionSocket != kZ9NoSocket) Z9Sock_Close(g.sessionSocket);
  g.sessionSocket = kZ9NoSocket;
  g.sessionActive.store(false);
}

void StartSession(Z9Socket s) {
  TearDownSession();  // one live session at a time
  std::lock_guard<std::mutex> lock(g.mutex);
  g.sessionActive.store(true);
  g.sessionSocket = s;
  g.session = std::thread(SessionThread, s);
}

// One command of a connection in the set; false when it left the set.
void ServeCommand(Z9Socket c, std::vector<Z9Socket>* set) {
  auto drop = [&] { set->erase(std::find(set->begin(), set->end(), c)); };
  Frame f;
  if (!ReceiveHeader(c, &f, kCommandIdleMs)) {
    Z9Sock_Close(c);
    drop();
    return;
  }
  switch (f.code()) {
    case kCardQuery:
      Answer(c, File_Exists(kCard) ? kCardPresent : kCardAbsent);
      Z9Sock_Close(c);
      drop();
      return;
    case kEcho: {
      bool sent = Answer(c, kEcho);
      Z9Sock_Close(c);
      drop();
      if (!sent) TearDownSession();
      return;
    }
    case kOpenSession:
      drop();
      StartSession(c);
      return;
    default:
      Z9Sock_Close(c);
      drop();
      return;
  }
}

void ServerThread() {
  Thread_ApplyPriority(kServerPriority);
  std::vector<Z9Socket> set;
  uint32_t idleMs = kIdleFirstMs;
  int expiries = 0;
  int64_t idleSince = NowMs();
  while (!g.quit.load()) {
    std::vector<pollfd> fds;
    fds.push_back({static_cast<int>(g.listener), POLLIN, 0});
    for (Z9Socket c : set) fds.push_back({static_cast<int>(c), POLLIN, 0});
    int r = poll(fds.data(), fds.size(), kTurnMs);
    HmiLink_Reap();
    if (g.quit.load()) break;
    if (r <= 0) {
      if (NowMs() - idleSince < idleMs) continue;
      bool session;
      {
        std::lock_guard<std::mutex> lock(g.mutex);
        session = g.sessionSocket != kZ9NoSocket;
      }
      if (++expiries > kIdleExpiries && session && g.sessionActive.load()) {
        TearDownSession();
        expiries = 0;
      }
      idleMs = kIdleNextMs;
      idleSince = NowMs();
      continue;
    }
    if (fds[0].revents & POLLIN) {
      Z9Socket c = Z9Sock_Accept(g.listener);
      if (c != kZ9NoSocket) {
        if (set.size() + 1 < kSetSize) {
          set.push_back(c);
          g.sessionActive.store(true);
        } else {
          Z9Sock_Close(c);  // the set is full: not left hanging
        }
      }
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ServeCommand(static_cast<Z9Socket>(fds[i].fd), &set);
      idleMs = kIdleFirstMs;
      expiries = 0;
      idleSince = NowMs();
    }
  }
  for (Z9Socket c : set) Z9Sock_Close(c);
}

std::string HmiProgramPath() {
  std::string configured = HostSettings_Get().hmiProgram;
  if (!configured.empty()) return configured;
  std::string host;
  return HostPath_Map(kDefaultHmi, &host) ? host : std::string();
}

bool Exited(pid_t pid) {
  int status = 0;
  return waitpid(pid, &status, WNOHANG) == pid;
}

}  // namespace

void HmiLink_RunSession(Z9Socket s) {
  g.sessionActive.store(true);
  SessionThread(s);
  g.sessionActive.store(false);
}

bool HmiLink_StartServer() {
  if (g.running.load()) return true;
  g.quit.store(false);
  if (Z9Sock_Listen(kHmiLinkPort, 1, &g.listener) != 0) {
    HostLog(kHostLogError, "HMI link: cannot listen on TCP port %u (%s)",
            static_cast<unsigned>(kHmiLinkPort), std::strerror(errno));
    return false;
  }
  g.running.store(true);
  g.server = std::thread(ServerThread);
  return true;
}

void HmiLink_StopServer() {
  if (!g.running.load()) return;
  g.quit.store(true);
  TearDownSession();
  if (g.server.joinable()) g.server.join();
  Z9Sock_Close(g.listener);
  g.listener = kZ9NoSocket;
  g.running.store(false);
  g.quit.store(false);
  HmiLink_Reap();
}

bool HmiLink_Running() { return g.running.load(); }

bool HmiLink_HasScreens(const char* folder) {
  for (int n = 0; n < 16; ++n) {
    FileHandle f = File_Open(ScreenName(folder, n).c_str(), false);
    if (f == nullptr) return false;
    File_Close(f);
  }
  return true;
}

bool HmiLink_CopyScreens(const char* from, const char* to) {
  if (!HostPath_MakeFolder(to)) return false;
  for (int n = 0; n < 16; ++n)
    if (!File_Copy(ScreenName(from, n).c_str(), ScreenName(to, n).c_str())) return false;
  return true;
}

bool HmiLink_InstallScreens() { return HmiLink_CopyScreens(kReceivedScreens, kHmiScreens); }
bool HmiLink_HasInstalledScreens() { return HmiLink_HasScreens(kHmiScreens); }
bool HmiLink_MirrorInstalledScreens() { return HmiLink_CopyScreens(kHmiScreens, kReceivedScreens); }

void HmiLink_Reap() {
  std::lock_guard<std::mutex> lock(g.hmiMutex);
  if (g.hmi != 0 && Exited(g.hmi)) g.hmi = 0;
}

int HmiLink_HmiPid() {
  HmiLink_Reap();
  std::lock_guard<std::mutex> lock(g.hmiMutex);
  return g.hmi;
}

void HmiLink_StartHmi() {
  std::lock_guard<std::mutex> lock(g.hmiMutex);
  if (g.hmi != 0 && !Exited(g.hmi)) {
    // The running program is told to quit first; one that does not is ended.
    UserShare_Set_Short(kHmiQuitRegister1, kHmiQuitWord1);
    UserShare_Set_Short(kHmiQuitRegister2, kHmiQuitWord2);
    bool gone = false;
    for (int k = 0; k < 40 && !gone; ++k) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      gone = Exited(g.hmi);
    }
    if (!gone) {
      kill(g.hmi, SIGTERM);
      waitpid(g.hmi, nullptr, 0);
    }
  }
  g.hmi = 0;
  UserShare_Set_Short(kHmiQuitRegister1, 0);
  UserShare_Set_Short(kHmiQuitRegister2, 0);
  std::string path = HmiProgramPath();
  if (path.empty()) return;
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  // The program gets none of the runtime's sockets and files.
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addclosefrom_np(&files, 3);
  char* argv[] = {path.data(), nullptr};
  pid_t pid = 0;
  int err = posix_spawn(&pid, path.c_str(), &files, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (err != 0) {
    HostLog(kHostLogWarning, "HMI program %s not started (%s)", HostLog_Quote(path, 200).c_str(),
            std::strerror(err));
    return;
  }
  g.hmi = pid;
}

void HmiLink_SetValue8205(int32_t v) { g.value8205.store(v); }
int32_t HmiLink_Value8205() { return g.value8205.load(); }

bool HmiLink_UserFileNameOk(const std::string& name) {
  if (name.empty() || name.size() > 57 || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '\\' || c == '/' || c == ':') return false;
  return true;
}
