// Application control: download of the code and update files, cold start,
// hot start, on-line change and stop, with the status lines and stopwatch 6
// kept in step. Every operation runs in the kernel thread, one at a time.
//
// Results are 16-bit: 0 success, a kernel or code-store error code, 1 refusal.
// They are the status answered to the workbench.
#pragma once

#include <cstdint>

struct Z9Database;
struct Z9DownloadRequest;
struct Z9StartRequest;

inline constexpr const char* kAppRetainName = "z9.ret";

uint16_t Main_Download(uint8_t kind, const Z9DownloadRequest* request);
uint16_t Main_StartApp(const Z9StartRequest* start);
uint16_t Main_HotStartApp(const Z9StartRequest* start);
uint16_t Main_ChangeApp(const Z9StartRequest* start);
uint16_t Main_StopApp(bool tellRedundancy);
// True when the last stop that saved a hot-restart image could not write it
// (the reason was reported on stderr): the process then ends with exit code 1.
bool Main_HotImageLost();

bool Main_LoadCode(const char* name);
uint16_t Main_ReleaseCode();
uint16_t Main_ReleaseDb();
void Main_OnAppStarted(Z9Database* db);
void Main_OnAppStopped();

// Status record fields the shell shows.
uint32_t Main_StatusRunSeconds(const Z9Database* db);
