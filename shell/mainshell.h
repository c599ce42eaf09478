// The runtime's application object and main dialog, as a headless shell.
//
// There is no window: the dialog's lines (version, status, elapsed time and
// the three plug-in library lines) are printed when they change and kept
// current in ROOT/host/status.txt. A lock file in ROOT/host/ makes the
// instance single: a second start tells the running one to show its lines
// (the tray double-click) and exits 0. Signals stand in for the controls:
//   SIGINT, SIGTERM, SIGHUP  the exit chord's shut-down (the application is stopped,
//                    its hot-restart image written), then the End Driver
//                    steps; the process exits 0
//   SIGUSR1          the exit chord alone: the main loop ends and the
//                    application is stopped; the process stays
//   SIGUSR2          the tray double-click: all lines printed again
#pragma once

#include <cstdint>
#include <string>

#include "platform/host/usershare.h"

inline constexpr int kDriverVersionMajor = 1;
inline constexpr int kDriverVersionMinor = 3;
inline constexpr uint32_t kDlgElapsedTimerMs = 500;
inline constexpr uint32_t kDlgStatusTimerMs = 1000;

// Shared texts, written by the runtime main and the application control and
// read by the dialog's timers.
void Main_SetStatusText(const char* text);
void Main_SetElapsedText(const char* text);
std::string Main_GetStatusLine();
// Formats the elapsed seconds into the elapsed line text and answers it.
std::string Main_GetElapsedLine();
std::string Main_FormatElapsed(uint32_t seconds);

// Dialog lines; a null text is ignored, and so is any call while the dialog
// does not exist.
void Dlg_SetStatusLine(const char* text);
void Dlg_SetElapsedLine(const char* text);
void Dlg_SetUserLibVersion(const char* text);
void Dlg_SetUserLibInfo(const char* text);
void Dlg_SetMotionLibInfo(const char* text);

// "1.03".
std::string Shell_VersionText();
// The version line from the hardware id text (characters 2 and 4 name the
// model; a missing character shows as '?').
std::string Shell_VersionLine(const std::u16string& hwid);

// 1 when no other instance runs on this data root (this one now holds the
// lock), 0 when one runs and was told to show its lines.
int Shell_FindRunningInstance();

// The text of --help, -h, "?" and "/?".
const char* Shell_UsageText();

// The whole process: host options (--root DIR, --bind ADDR, --realtime),
// single-instance check, dialog, kernel thread, signal loop. Answers the exit
// code.
int Shell_Main(int argc, char** argv);
