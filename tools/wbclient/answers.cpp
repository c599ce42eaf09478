/*
 * Turns numeric answers into readable text. Command statuses go through StatusLine, which picks
 * the success wording itself and asks StatusMeaning for refusals; that one looks up status 1 per
 * command and hands larger codes to the kernel's Z9_ResultMeaning. File transfer statuses and
 * debugger failures have their own numbering, so the same number can read differently in each.
 */
#include "tools/wbclient/answers.h"

#include <iterator>

#include "kernel/resultcodes.h"

namespace wb {

namespace {

struct Text {
  const char* command;
  const char* text;
};

// What status 0 means for each command.
const Text kDone[] = {
    {"check", "the runtime speaks this protocol"},
    {"download", "code file stored, the application runs"},
    {"update", "update file stored (change switches to it)"},
    {"start", "the application runs"},
    {"hotstart", "the application runs on from its last stop"},
    {"stop", "the application is stopped"},
    {"change", "the application runs the new code"},
};

// What a bare refusal (status 1) means for each command.
const Text kRefused[] = {
    {"check", "the runtime does not take this protocol check"},
    {"download", "an application runs (stop it first), or the image was refused"},
    {"update", "the update file cannot be stored (no transfer open, or a write failed)"},
    {"start", "an application runs already (stop it first) or none is stored"},
    {"hotstart", "an application runs already (stop it first) or no hot-restart image is stored"},
    {"stop", "no application runs"},
    {"change", "no application runs, or no update file fits"},
};

// Statuses of the upload file transfer; the same number means the same for
// every sub-command that answers it.
const char* FileMeaning(int status) {
  switch (status) {
    case 1: return "the runtime does not know this transfer request";
    case 2: return "the runtime refused the name or cannot create the upload file";
    case 3: return "no upload file is open for writing (another transfer took it over)";
    case 4: return "no upload file is open (another transfer took it over)";
    case 5: return "no upload file stored";
    case 6: return "no upload file is open for reading (another transfer took it over)";
    default: return "a transfer status this client does not know";
  }
}

// Compares whole command names, case included; a miss gives nullptr, which each caller replaces
// with a general word.
const char* Find(const Text* begin, const Text* end, const std::string& command) {
  for (const Text* t = begin; t != end; ++t) {
    if (command == t->command) return t->text;
  }
  return nullptr;
}

}  // namespace

const char* StatusMeaning(const std::string& command, int status) {
  // Status 1 says nothing more by itself, so the command decides the text and the kernel's
  // meanings are not asked.
  if (status == 1) {
    const char* t = Find(std::begin(kRefused), std::end(kRefused), command);
    return t != nullptr ? t : "refused";
  }
  // The range check comes before the narrowing: 65537 cast to 16 bits would become 1 and get
  // another code's meaning.
  if (status <= 0 || status > 0xFFFF) return nullptr;
  return Z9_ResultMeaning(static_cast<uint16_t>(status));
}

std::string StatusLine(const std::string& command, int status, bool stopped) {
  if (status == 0) {
    // Staying stopped overrides the table, whose "the application runs" would be untrue then; a
    // command absent from the table reads "done".
    const char* t = stopped ? "the application is loaded and stays stopped"
                            : Find(std::begin(kDone), std::end(kDone), command);
    return command + ": " + (t != nullptr ? t : "done");
  }
  const char* meaning = StatusMeaning(command, status);
  return command + ": refused, " + std::to_string(status) + ": " +
         (meaning != nullptr ? meaning : "a code this client does not know");
}

// Status 0 has no entry in FileMeaning and would read as an unknown status, so callers must deal
// with success first.
std::string FileStatusLine(const std::string& command, int status) {
  return command + ": " + FileMeaning(status) + " (" + std::to_string(status) + ")";
}

// nullptr leaves the wording of an unlisted code to the caller.
const char* DebugErrorMeaning(uint8_t code) {
  switch (code) {
    case 5: return "the one-shot code buffer is full until the next cycle has run it";
    case 6:
      return "the source is no table, the range does not lie within it, or the length is above "
             "1000";
    case 8: return "the runtime's code check refused the one-shot code";
    case 69: return "no application is loaded";
    case 70: return "the check value differs from the application's";
    default: return nullptr;
  }
}

std::string DebugRefusal(int status) {
  // Only status 1 has a text; 2, for instance, gives "refused, 2: a code this client does not
  // know".
  const char* meaning = status == 1 ? "the runtime is busy (its cycle lock was not had in 3 s)"
                                    : "a code this client does not know";
  return "refused, " + std::to_string(status) + ": " + meaning;
}

}  // namespace wb
