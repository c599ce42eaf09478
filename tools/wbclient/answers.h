// What the runtime's answers mean, as the lines z9wb prints for them:
//   start: the application runs
//   start: refused, 80: the code image is invalid
//   getupl: no upload file stored (5)
#pragma once

#include <cstdint>
#include <string>

namespace wb {

// The line for a status answer of a request kind (check, download, update,
// start, hotstart, stop, change): its meaning at status 0, else "refused",
// the code and its meaning. `stopped`: a cold start told to stay stopped.
std::string StatusLine(const std::string& command, int status, bool stopped = false);

// The meaning of status 1 for a command, or of a kernel result code;
// nullptr when none is known.
const char* StatusMeaning(const std::string& command, int status);

// The line for a nonzero status of the upload file transfer (putupl, getupl).
std::string FileStatusLine(const std::string& command, int status);

// The meaning of the failure byte of one-shot code or of a raw read
// ("no application is loaded"), or nullptr.
const char* DebugErrorMeaning(uint8_t code);

// "the runtime is busy ..." and the like: a debugger request answered with a
// status frame instead of its answer.
std::string DebugRefusal(int status);

}  // namespace wb
