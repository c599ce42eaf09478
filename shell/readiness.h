// The runtime's start-up report: what did not open and why, the readiness
// line naming every listening address, and the service manager's READY=1.
#pragma once

#include <cstdint>
#include <string>

// One listener of the runtime: its name, protocol, port and, when it did not
// open, the errno of the refusal (0 = open).
struct ShellListener {
  const char* name;   // "workbench and Modbus TCP"
  const char* proto;  // "tcp" or "udp"
  uint16_t port;      // 0: none asked for
  bool open;
  int error;
  const char* without;  // what still works when it did not open, or nullptr
};

// "ready: workbench and Modbus TCP on tcp 127.0.0.1:502, ..." for the open
// listeners at `bindAddr` (network order; INADDR_ANY shows as 0.0.0.0).
std::string Shell_ReadinessLine(uint32_t bindAddr, const ShellListener* rows, int count);

// Why a listener did not open, in the user's words.
std::string Shell_ListenReason(int error);

// Says each listener that did not open (one error line each), then the
// readiness line, then tells the service manager (Shell_NotifyReady).
void Shell_ReportListeners(const ShellListener* rows, int count);

// A boot start's refusal, with the code's meaning and the detail the check
// that refused it gave, when there is one: "code file refused: 80, the code
// image is invalid (the program list runs past the end of the image)".
// Answers the line (without the prefix).
std::string Shell_StartRefusalText(bool hot, uint16_t code, const char* detail = nullptr);

// Sends "READY=1" as one datagram to the socket named by NOTIFY_SOCKET (a
// path, or "@name" for the abstract namespace). 0 sent or no NOTIFY_SOCKET
// set; 1 the socket could not be reached (said once on stderr).
int Shell_NotifyReady();
