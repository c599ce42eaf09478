// Linked into every program of this folder: the runtime wired as at start
// (kernel entry points, blocks and standard functions) before main runs.
#include "shell/wiring.h"

namespace {
[[maybe_unused]] const bool kWired = (Shell_WireSubsystems(), true);
}  // namespace
