/*
 * Turns the runtime's table of listeners into log lines and tells the service manager that
 * start-up is done. Shell_ReportListeners runs the sequence: an error line for each requested
 * listener that is closed, one summary line, then the notification. The text functions keep no
 * state between calls, so the caller's rows and the bind address decide what is logged.
 */
#include "shell/readiness.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/resultcodes.h"
#include "platform/host/hostlog.h"
#include "platform/sockets.h"

namespace {

std::string Dotted(uint32_t addr) {
  char text[INET_ADDRSTRLEN] = "0.0.0.0";
  in_addr a{};
  a.s_addr = addr;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

}  // namespace

std::string Shell_ReadinessLine(uint32_t bindAddr, const ShellListener* rows, int count) {
  std::string line = "ready:";
  std::string addr = Dotted(bindAddr);
  bool any = false;
  for (int i = 0; i < count; ++i) {
    if (!rows[i].open) continue;
    char part[160];
    // The comma depends on any, not on i, so a closed first row leaves no stray separator: closed,
    // open, open gives one comma.
    std::snprintf(part, sizeof part, "%s %s on %s %s:%u", any ? "," : "", rows[i].name,
                  rows[i].proto, addr.c_str(), static_cast<unsigned>(rows[i].port));
    line += part;
    any = true;
  }
  if (!any) line += " no listener is open";
  return line;
}

std::string Shell_ListenReason(int error) {
  switch (error) {
    case EADDRINUSE: return "the address is in use (another program listens there)";
    case EACCES:
    case EPERM: return "permission denied";
    case EADDRNOTAVAIL: return "the address is not one of this machine's";
    // strerror(0) would describe success, so a row without an errno gets its own text.
    default: return error != 0 ? std::strerror(error) : "unknown reason";
  }
}

void Shell_ReportListeners(const ShellListener* rows, int count) {
  std::string addr = Dotted(Z9Sock_BindAddress());
  for (int i = 0; i < count; ++i) {
    const ShellListener& r = rows[i];
    if (r.open || r.port == 0) continue;
    HostLog(kHostLogError, "%s: cannot open %s %s:%u: %s%s%s", r.name, r.proto, addr.c_str(),
            static_cast<unsigned>(r.port), Shell_ListenReason(r.error).c_str(),
            r.without ? "; " : "", r.without ? r.without : "");
  }
  HostLog(kHostLogInfo, "%s", Shell_ReadinessLine(Z9Sock_BindAddress(), rows, count).c_str());
  // Sent even when listeners failed, and its result is dropped: neither ends the start-up here.
  Shell_NotifyReady();
}

// Code 1 with detail "x" gives "code file refused: 1 (x)"; without a detail the code's meaning
// follows a comma instead. snprintf cuts the line at 399 characters.
std::string Shell_StartRefusalText(bool hot, uint16_t code, const char* detail) {
  bool hasDetail = detail != nullptr && detail[0] != 0;
  // Code 1 says only that the start was refused: a detail tells more.
  const char* meaning = code == 1 && hasDetail ? nullptr : Z9_ResultMeaning(code);
  char text[400];
  std::snprintf(text, sizeof text, "%s refused: %u%s%s%s%s%s",
                hot ? "hot restart image or code file" : "code file", static_cast<unsigned>(code),
                meaning ? ", " : "", meaning ? meaning : "", hasDetail ? " (" : "",
                hasDetail ? detail : "", hasDetail ? ")" : "");
  return text;
}

int Shell_NotifyReady() {
  const char* name = std::getenv("NOTIFY_SOCKET");
  if (name == nullptr || name[0] == 0) return 0;
  sockaddr_un to{};
  to.sun_family = AF_UNIX;
  size_t len = std::strlen(name);
  // The strict bound keeps a zero byte after the longest path, since the structure starts zeroed.
  if ((name[0] != '/' && name[0] != '@') || len >= sizeof to.sun_path) {
    HostLog(kHostLogWarning, "NOTIFY_SOCKET %s is not a socket path: readiness not sent",
            HostLog_Quote(name, len).c_str());
    return 1;
  }
  std::memcpy(to.sun_path, name, len);
  if (name[0] == '@') to.sun_path[0] = 0;  // abstract namespace
  // Every byte counted in an abstract name belongs to it, so the size stops at the name's end; the
  // full structure size would address another socket.
  socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  static const char kReady[] = "READY=1";
  bool sent = fd >= 0 && sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL,
                                reinterpret_cast<sockaddr*>(&to), size) ==
                             static_cast<ssize_t>(sizeof kReady - 1);
  // Saved before close, which may overwrite errno.
  int err = errno;
  if (fd >= 0) close(fd);
  if (sent) return 0;
  HostLog(kHostLogWarning, "cannot tell the service manager READY=1 at %s: %s",
          HostLog_Quote(name, len).c_str(), std::strerror(err));
  return 1;
}
