#include "shell/mainshell.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/host/atomicfile.h"
#include "platform/host/hostlog.h"
#include "platform/host/hostpath.h"
#include "platform/host/hosttime.h"
#include "platform/host/hoststart.h"
#include "platform/host/nebsdk.h"
#include "platform/host/usershare.h"
#include "platform/hwaccess.h"
#include "platform/sockets.h"
#include "shell/appcontrol.h"
#include "shell/runtimemain.h"
#include "shell/threads.h"
#include "shell/redshell.h"

namespace {

// ---- shared texts -------------------------------------------------------

std::mutex g_textMutex;
std::string g_statusText;
std::string g_elapsedText;
std::atomic<uint32_t> g_statusGeneration{0};

// The dialog thread waits for its signals and timers; a changed status text
// wakes it with this signal (blocked with the others, taken only there).
int StatusWakeSignal() { return SIGRTMIN; }
pthread_t g_dialogThread{};
std::atomic<bool> g_dialogWaiting{false};

void WakeDialog() {
  if (g_dialogWaiting.load()) pthread_kill(g_dialogThread, StatusWakeSignal());
}

// The next expiry of a periodic timer that expired at `due`: one period on,
// or one period from now when the thread was held up beyond that.
uint32_t NextExpiry(uint32_t due, uint32_t now, uint32_t period) {
  due += period;
  return static_cast<int32_t>(now - due) >= 0 ? now + period : due;
}

// ---- dialog -------------------------------------------------------------

enum DlgLine { kLineVersion, kLineStatus, kLineElapsed, kLineUserVersion, kLineUserInfo,
               kLineMotionInfo, kLineCount };

std::mutex g_dlgMutex;
bool g_dialogExists = false;
std::string g_lines[kLineCount];

void WriteStatusFileLocked() {
  std::string text;
  for (const std::string& line : g_lines) text += line + "\n";
  std::string path = HostPath_HostFile("status.txt");
  std::string temp = path + ".tmp";
  FILE* f = std::fopen(temp.c_str(), "w");
  if (!f) {
    HostWrite_Failed(path, errno);
    return;
  }
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  int error = errno;
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    error = errno;
  }
  if (ok && std::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    error = errno;
  }
  if (!ok) {
    std::remove(temp.c_str());
    HostWrite_Failed(path, error);
    return;
  }
  HostWrite_Succeeded(path);
}

// A changed line is printed, and with it the current elapsed line; the
// elapsed line changes every second and is only kept in the status file, so
// that a journal gets a line when something happens, not once a second.
void SetLine(DlgLine which, const char* text) {
  if (text == nullptr) return;
  std::lock_guard<std::mutex> lock(g_dlgMutex);
  if (!g_dialogExists || g_lines[which] == text) return;
  g_lines[which] = text;
  if (text[0] && which != kLineElapsed) {
    std::printf("%s\n", text);
    if (!g_lines[kLineElapsed].empty()) std::printf("%s\n", g_lines[kLineElapsed].c_str());
  }
  WriteStatusFileLocked();
}

void ShowAllLines() {
  std::lock_guard<std::mutex> lock(g_dlgMutex);
  for (const std::string& line : g_lines) {
    if (!line.empty()) std::printf("%s\n", line.c_str());
  }
}

// ---- version ------------------------------------------------------------

// Tells the dial-up library the model version, when the library is present
// in the data root (ROOT/dial_up_orvane.dll, the name matched without regard
// to case, loaded by its absolute path as the plug-ins are).
void TellDialUpModel() {
  std::string path;
  if (!HostPath_Map("\\dial_up_orvane.dll", &path) || path.empty() || path[0] != '/') return;
  if (access(path.c_str(), R_OK) != 0) return;
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return;
  using SetModel = void (*)(int, int, int);
  auto fn = reinterpret_cast<SetModel>(dlsym(lib, "set_neb_model_version"));
  if (fn) fn(3, 1, 3);
}

void ShowVersion() {
  TellDialUpModel();
  char16_t hwid[33] = {};
  neb_RegGetString(u"HKEY_LOCAL_MACHINE\\HARDWARE\\MODULETYPE\\HWID", hwid, 32);
  SetLine(kLineVersion, Shell_VersionLine(hwid).c_str());
}

// ---- single instance ----------------------------------------------------

int g_lockFd = -1;

// ---- kernel thread ------------------------------------------------------

struct KernelArgs {
  std::vector<const char*> argv;
};
KernelArgs g_kernelArgs;
pthread_t g_kernelThread{};
bool g_kernelThreadRunning = false;

void* KernelThreadProc(void*) {
  Main_Run(static_cast<int>(g_kernelArgs.argv.size()), g_kernelArgs.argv.data());
  return nullptr;
}

void JoinKernelThread() {
  if (!g_kernelThreadRunning) return;
  pthread_join(g_kernelThread, nullptr);
  g_kernelThreadRunning = false;
}

// End Driver: watchdog off, the HMI program told to quit and its shared
// segment unlinked, the dialog gone.
void Terminate() {
  Hw_StopWatchdog();
  UserShare_Set_Short(kHmiQuitRegister1, kHmiQuitWord1);
  UserShare_Set_Short(kHmiQuitRegister2, kHmiQuitWord2);
  Main_Sleep(200);
  // The HMI program has been told to quit: the segment's name goes, so an
  // orderly end leaves nothing in /dev/shm (a mapping still open stays valid).
  UserShare_Unlink(UserShare_DefaultInstance());
  std::lock_guard<std::mutex> lock(g_dlgMutex);
  g_dialogExists = false;
}

}  // namespace

// ---- shared texts -------------------------------------------------------

void Main_SetStatusText(const char* text) {
  {
    std::lock_guard<std::mutex> lock(g_textMutex);
    g_statusText = text ? std::string(text).substr(0, 128) : std::string();
    g_statusGeneration.fetch_add(1);
  }
  WakeDialog();
}

void Main_SetElapsedText(const char* text) {
  std::lock_guard<std::mutex> lock(g_textMutex);
  g_elapsedText = text ? std::string(text).substr(0, 128) : std::string();
}

std::string Main_GetStatusLine() {
  std::lock_guard<std::mutex> lock(g_textMutex);
  return g_statusText;
}

std::string Main_FormatElapsed(uint32_t s) {
  char text[64];
  std::snprintf(text, sizeof text, "Elapsed time : %d.%02d:%02d:%02d", static_cast<int>(s / 86400),
                static_cast<int>((s % 86400) / 3600), static_cast<int>((s % 86400 % 3600) / 60),
                static_cast<int>(s % 86400 % 3600 % 60));
  return text;
}

std::string Main_GetElapsedLine() {
  std::string line = Main_FormatElapsed(g_elapsedSeconds.load()) + Main_RedElapsedSuffix();
  std::lock_guard<std::mutex> lock(g_textMutex);
  g_elapsedText = line;
  return line;
}

// ---- dialog lines -------------------------------------------------------

void Dlg_SetStatusLine(const char* text) { SetLine(kLineStatus, text); }
void Dlg_SetElapsedLine(const char* text) { SetLine(kLineElapsed, text); }
void Dlg_SetUserLibVersion(const char* text) { SetLine(kLineUserVersion, text); }
void Dlg_SetUserLibInfo(const char* text) { SetLine(kLineUserInfo, text); }
void Dlg_SetMotionLibInfo(const char* text) { SetLine(kLineMotionInfo, text); }

std::string Shell_VersionText() {
  char text[16];
  if (kDriverVersionMinor < 10)
    std::snprintf(text, sizeof text, "%d.0%d", kDriverVersionMajor, kDriverVersionMinor);
  else
    std::snprintf(text, sizeof text, "%d.%2d", kDriverVersionMajor, kDriverVersionMinor);
  return text;
}

std::string Shell_VersionLine(const std::u16string& hwid) {
  // Only the characters that exist (and are plain ASCII) are shown.
  auto at = [&](size_t i) -> char {
    if (i >= hwid.size() || hwid[i] < 0x20 || hwid[i] > 0x7E) return '?';
    return static_cast<char>(hwid[i]);
  };
  char line[128];
  std::snprintf(line, sizeof line, "HM-%c7%c3 driver Version %s, Apr.26,2016 build 23", at(2),
                at(4), Shell_VersionText().c_str());
  return line;
}

// ---- single instance ----------------------------------------------------

int Shell_FindRunningInstance() {
  std::string path = HostPath_HostFile("z9runtime.lock");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    HostLog(kHostLogWarning, "cannot open the lock file %s: %s", path.c_str(),
            std::strerror(errno));
    return 1;  // run without the lock rather than not at all
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    char text[32] = {};
    ssize_t n = pread(fd, text, sizeof text - 1, 0);
    close(fd);
    long pid = n > 0 ? std::strtol(text, nullptr, 10) : 0;
    if (pid > 0) kill(static_cast<pid_t>(pid), SIGUSR2);
    HostLog(kHostLogInfo, "a runtime already runs on %s (pid %ld): told it to show its lines",
            HostPath_Root().c_str(), pid);
    return 0;
  }
  char text[32];
  int len = std::snprintf(text, sizeof text, "%ld\n", static_cast<long>(getpid()));
  if (ftruncate(fd, 0) != 0 || pwrite(fd, text, static_cast<size_t>(len), 0) != len) {
    // The pid only helps a second instance find this one.
  }
  g_lockFd = fd;  // held for the life of the process
  return 1;
}

// ---- the process --------------------------------------------------------

const char* Shell_UsageText() {
  return "usage: z9runtime [--root DIR] [--bind ADDR] [--realtime] [RUNTIME OPTIONS]\n"
         "       z9runtime --help | -h | --version\n"
         "  --root DIR    data root (default: $Z9_ROOT, else ./z9root)\n"
         "  --bind ADDR   local IPv4 address of every socket (default: all addresses;\n"
         "                the workbench protocol has no login: bind 127.0.0.1 unless\n"
         "                the network is trusted)\n"
         "  --realtime    real-time scheduling of the runtime's threads\n"
         "runtime options (unknown ones are ignored):\n"
         "  /port=N       workbench and Modbus TCP port (default 502)\n"
         "  /hot          hot restart from the hot-restart image\n"
         "  /wait         start no application\n"
         "  /cold         accepted; changes nothing\n"
         "  /comN:...     workbench serial port\n"
         "  ? or /?       this text, then end\n"
         "signals: SIGTERM, SIGINT, SIGHUP stop in order (exit 0, or 1 when the\n"
         "hot-restart image could not be written); SIGUSR2 prints the status lines\n"
         "again; exit codes 75 (reboot asked) and 76 (watchdog) ask for a restart\n";
}

namespace {

int Refuse(const char* format, ...) __attribute__((format(printf, 1, 2)));
int Refuse(const char* format, ...) {
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  HostLog(kHostLogError, "%s", text);
  std::fprintf(stderr, "usage: z9runtime [--root DIR] [--bind ADDR] [--realtime] [RUNTIME "
               "OPTIONS] (z9runtime --help tells more)\n");
  return 2;
}

}  // namespace

int Shell_Main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  const char* root = nullptr;
  const char* bind = nullptr;
  bool realtime = false;
  g_kernelArgs.argv.clear();
  g_kernelArgs.argv.push_back(argc > 0 ? argv[0] : "z9runtime");
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0) {
      std::printf("%s", Shell_UsageText());
      return 0;
    }
    if (std::strcmp(a, "--version") == 0) {
      std::printf("z9runtime %s\n", Shell_VersionText().c_str());
      return 0;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (std::strcmp(a, "--root") == 0 || std::strcmp(a, "--bind") == 0) {
      if (i + 1 >= argc || argv[i + 1][0] == 0) return Refuse("%s needs a value", a);
      (a[2] == 'r' ? root : bind) = argv[++i];
    } else if (std::strncmp(a, "--root=", 7) == 0) {
      root = a + 7;
    } else if (std::strncmp(a, "--bind=", 7) == 0) {
      bind = a + 7;
    } else if (std::strcmp(a, "--realtime") == 0) {
      realtime = true;
    } else if (std::strncmp(a, "--", 2) == 0) {
      return Refuse("unknown option %s", HostLog_Quote(a, std::strlen(a), 40).c_str());
    } else {
      g_kernelArgs.argv.push_back(a);
    }
  }
  if (root != nullptr && root[0] == 0) return Refuse("--root needs a value");
  if (bind != nullptr && bind[0] == 0) return Refuse("--bind needs a value");
  // "?" and "/?" end the program before anything is initialised, after the
  // usage.
  if (Main_ParseOptions(static_cast<int>(g_kernelArgs.argv.size()), g_kernelArgs.argv.data())
          .help) {
    std::printf("%s", Shell_UsageText());
    return 0;
  }
  if (bind && Z9Sock_SetBindAddress(bind) != 0)
    return Refuse("--bind %s is not an IPv4 address",
                  HostLog_Quote(bind, std::strlen(bind), 40).c_str());
  // Signals are taken by this thread alone, synchronously.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2, StatusWakeSignal()})
    sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  g_dialogThread = pthread_self();

  // The instance check comes before the host layer starts, so that a second
  // start touches nothing of the running one's.
  if (!HostPath_ChooseRoot(root)) return 1;
  if (!Shell_FindRunningInstance()) return 0;
  if (!Host_Start(root)) return 1;
  Thread_SetRealtime(realtime);

  // Dialog initialisation.
  {
    std::lock_guard<std::mutex> lock(g_dlgMutex);
    g_dialogExists = true;
  }
  ShowVersion();
  for (DlgLine l : {kLineStatus, kLineElapsed, kLineUserVersion, kLineUserInfo, kLineMotionInfo})
    SetLine(l, "");
  // The two timers keep their own periods and sleep in between.
  uint32_t timersStart = HostTime_TickMs();
  uint32_t elapsedDue = timersStart + kDlgElapsedTimerMs;
  uint32_t statusDue = timersStart + kDlgStatusTimerMs;
  uint32_t seenGeneration = g_statusGeneration.load();
  g_kernelArgs.argv.push_back(nullptr);
  g_kernelArgs.argv.pop_back();
  if (pthread_create(&g_kernelThread, nullptr, KernelThreadProc, nullptr) != 0) {
    HostLog(kHostLogError, "cannot start the kernel thread");
    return 1;
  }
  g_kernelThreadRunning = true;

  g_dialogWaiting.store(true);
  for (;;) {
    uint32_t now = HostTime_TickMs();
    int32_t left = std::min(static_cast<int32_t>(elapsedDue - now),
                            static_cast<int32_t>(statusDue - now));
    if (left < 0) left = 0;
    timespec wait{left / 1000, static_cast<long>(left % 1000) * 1000000};
    // A status change made before the wait is seen below without one.
    if (g_statusGeneration.load() != seenGeneration) wait = timespec{0, 0};
    int sig = sigtimedwait(&signals, nullptr, &wait);
    if (sig == SIGUSR2) ShowAllLines();
    if (sig == SIGUSR1) Main_PressExitKeys();
    // A closed terminal (SIGHUP) gets the same orderly stop, so the
    // hot-restart image is written.
    if (sig == SIGINT || sig == SIGTERM || sig == SIGHUP) {
      Main_PressExitKeys();
      JoinKernelThread();
      Dlg_SetStatusLine(Main_GetStatusLine().c_str());  // the shut-down's last word
      Terminate();
      break;
    }
    now = HostTime_TickMs();
    if (static_cast<int32_t>(now - elapsedDue) >= 0) {
      elapsedDue = NextExpiry(elapsedDue, now, kDlgElapsedTimerMs);
      Dlg_SetElapsedLine(Main_GetElapsedLine().c_str());
    }
    uint32_t generation = g_statusGeneration.load();
    bool statusTimer = static_cast<int32_t>(now - statusDue) >= 0;
    if (statusTimer || generation != seenGeneration) {
      if (statusTimer) statusDue = NextExpiry(statusDue, now, kDlgStatusTimerMs);
      seenGeneration = generation;
      Dlg_SetStatusLine(Main_GetStatusLine().c_str());
    }
  }
  g_dialogWaiting.store(false);
  Main_EndSystemThread();
  std::fflush(stdout);
  return Main_HotImageLost() ? 1 : 0;
}
