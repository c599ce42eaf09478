// z9wb: the workbench client command.
//
//   z9wb [--host ADDR] [--port N] [--local ADDR] [--timeout MS] [--wait S] COMMAND [ARGS]
//   z9wb help [COMMAND]
//   z9wb --serial DEVICE [--baud N] [--timeout MS] COMMAND [ARGS]
//
// Numbers are read strictly and checked before anything connects (exit 2);
// --wait retries the connection for up to S seconds. With --serial the
// frames go over the serial line (raw, 8N1, 115200 baud unless --baud says
// otherwise) with their CRC.
//
// Commands:
//   check                          protocol check (kind 21)
//   download FILE [PIECE] [NAME]   download a code image (starts it) in pieces
//   update FILE [PIECE]            download the update file of an on-line change
//   start [NAME] [--stopped]       cold start      hotstart [NAME]    hot start
//   stop                           stop            change [NAME]      on-line change
//   status                         application name and state flags
//   read TYPE INDEX                read a variable (TYPE: bool sint usint int uint
//                                  dint udint real lint ulint lreal time string)
//   write TYPE INDEX VALUE         write a variable
//   lock TYPE INDEX / unlock TYPE INDEX / unlockall
//   break PROGRAM POSITION [once|event] / unbreak PROGRAM POSITION / clearbreaks
//   run / pause / cycle / step     run control
//   errors                         pop and print the queued error events
//   ident ITEM                     identification item, as hex
//   raw SOURCE OFFSET LENGTH       raw table read, as hex
//   subscribe TYPE INDEX SLOT      values of a variable as events to an event
//                                  client's slot; unsubscribe TYPE INDEX SLOT
//   putupl FILE [PIECE]            store FILE as the runtime's upload file
//   getupl FILE                    read the upload file back into FILE
//                                  (both print the size and the checksum)
//   discover [ADDR] [--wait MS]    send "disc" to ADDR (default --host, may be a
//                                  broadcast address) and print "ADDR ANSWER"
//                                  per answer; exit 1 when none came
//   events [OPTIONS]               listen to the event server (port 9000 unless
//                                  --port is given), acknowledge and print each
//                                  event as a line; options: --mask M (default
//                                  0x0F), --id N, --limit N, --count N (stop after
//                                  N events), --until TEXT (stop after an event
//                                  whose line holds TEXT), --seconds S, --silent
//                                  (never answer), --hold-file PATH (while PATH
//                                  exists, answer with no acknowledgement).
//                                  Exit 3 when the runtime closes the connection.
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <vector>

#include "tools/wbclient/answers.h"
#include "tools/wbclient/discovery.h"
#include "tools/wbclient/evtlistener.h"
#include "tools/wbclient/progress.h"
#include "tools/wbclient/wbargs.h"
#include "tools/wbclient/wbclient.h"
#include "kernel/resultcodes.h"
#include <chrono>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char* const kCommands[][2] = {
    {"check", "protocol check"},
    {"download FILE [PIECE] [NAME]", "download a code image in pieces and start it (stop first)"},
    {"update FILE [PIECE]", "download the update file of an on-line change"},
    {"start [NAME] [--stopped]", "cold start"},
    {"hotstart [NAME]", "hot start from the hot-restart image"},
    {"stop", "stop the application"},
    {"change [NAME]", "on-line change to the downloaded update file"},
    {"status", "application name and state flags"},
    {"read TYPE INDEX", "read a variable (TYPE: bool sint usint int uint dint udint real lint "
                        "ulint lreal time string)"},
    {"write TYPE INDEX VALUE", "write a variable (takes effect at the next cycle)"},
    {"lock TYPE INDEX", "lock a variable at its value"},
    {"unlock TYPE INDEX", "unlock a variable"},
    {"unlockall", "unlock every variable"},
    {"break PROGRAM POSITION [once|event]", "set a breakpoint"},
    {"unbreak PROGRAM POSITION", "clear a breakpoint"},
    {"clearbreaks", "clear every breakpoint"},
    {"run", "run on after a hold"},
    {"pause", "hold the application"},
    {"cycle", "run one cycle"},
    {"step", "run one step"},
    {"errors", "pop and print the queued error events"},
    {"ident ITEM", "identification item, as hex"},
    {"raw SOURCE OFFSET LENGTH", "raw table read, as hex"},
    {"subscribe TYPE INDEX SLOT", "values of a variable as events to an event client's slot"},
    {"unsubscribe TYPE INDEX SLOT", "end such a subscription"},
    {"putupl FILE [PIECE]", "store FILE as the runtime's upload file"},
    {"getupl FILE", "read the upload file back into FILE"},
    {"discover [ADDR] [--wait MS]", "send the discovery datagram and print the answers"},
    {"events [--mask M] [--id N] [--limit N] [--count N] [--until TEXT] [--seconds S] "
     "[--silent] [--hold-file PATH]",
     "listen to the event server and print each event"},
    {"help [COMMAND]", "this text, or one command's"},
};

// The usage row of the command `name`, or nullptr when there is none.
const char* const* CommandRow(const char* name) {
  for (const auto& row : kCommands) {
    size_t n = std::strcspn(row[0], " ");
    if (std::strlen(name) == n && std::strncmp(row[0], name, n) == 0) return row;
  }
  return nullptr;
}

// How many arguments a command needs: the words of its usage before the
// first optional one ("read TYPE INDEX" needs 2).
size_t RequiredArgs(const char* usage) {
  size_t n = 0;
  for (const char* p = std::strchr(usage, ' '); p != nullptr && p[1] != '['; p = std::strchr(p + 1, ' '))
    ++n;
  return n;
}

void NoCommand(const char* name) {
  std::fprintf(stderr, "z9wb: no command %s (z9wb help lists them)\n", name);
}

void PrintRow(FILE* to, const char* const* row) { std::fprintf(to, "  %-36s %s\n", row[0], row[1]); }

// The usage and every command, or only the command `only`; false when there
// is no such command (said on stderr).
bool PrintUsage(FILE* to, const char* only) {
  if (only != nullptr) {
    const char* const* row = CommandRow(only);
    if (row == nullptr) {
      NoCommand(only);
      return false;
    }
    PrintRow(to, row);
    return true;
  }
  std::fprintf(to,
               "usage: z9wb [--host ADDR] [--port N] [--local ADDR] [--timeout MS] [--wait S] "
               "COMMAND [ARGS]\n"
               "       z9wb --serial DEVICE [--baud N] [--timeout MS] COMMAND [ARGS]\n"
               "  --wait S   wait up to S seconds for the runtime to accept connections\n"
               "commands:\n");
  for (const auto& row : kCommands) PrintRow(to, row);
  return true;
}

int Usage() {
  PrintUsage(stderr, nullptr);
  return 2;
}

// A refused argument: one line, exit 2, nothing sent.
int Refuse(const char* what, const char* text, const char* why) {
  std::fprintf(stderr, "z9wb: %s %s: %s\n", what, text ? text : "(missing)", why);
  return 2;
}

bool Number(const char* text, uint64_t min, uint64_t max, uint64_t* out) {
  return wb::ParseUnsigned(text, max, out) && *out >= min;
}

// The numbers and values of a command, checked before anything connects:
// 0, or 2 after the refusal's line.
int CheckArgs(const std::string& cmd, const std::vector<std::string>& args) {
  auto at = [&](size_t k) { return k < args.size() ? args[k].c_str() : nullptr; };
  uint64_t n = 0;
  bool variable = cmd == "read" || cmd == "write" || cmd == "lock" || cmd == "unlock";
  bool subscription = cmd == "subscribe" || cmd == "unsubscribe";
  if ((variable || subscription) && at(1) && !Number(at(1), 0, 65535, &n))
    return Refuse("index", at(1), "not a number from 0 to 65535");
  if (subscription && at(2) && !Number(at(2), 0, 65535, &n))
    return Refuse("slot", at(2), "not a number from 0 to 65535");
  if (cmd == "write" && at(2) && strcasecmp(at(0), "string") != 0) {
    std::string why;
    if (!wb::EncodeTypedValue(at(0), at(2), &n, &why)) return Refuse("value", at(2), why.c_str());
  }
  bool pieces = cmd == "download" || cmd == "update" || cmd == "putupl";
  if (pieces && at(1) && !Number(at(1), 1, 60000, &n))
    return Refuse("piece size", at(1), "not a number from 1 to 60000");
  if (cmd == "ident" && at(0) && !Number(at(0), 0, 65535, &n))
    return Refuse("item", at(0), "not a number from 0 to 65535");
  if (cmd == "raw") {
    if (at(0) && !Number(at(0), 0, 255, &n))
      return Refuse("source", at(0), "not a number from 0 to 255");
    if (at(1) && !Number(at(1), 0, 0xFFFFFFFF, &n))
      return Refuse("offset", at(1), "not a number from 0 to 4294967295");
    if (at(2) && !Number(at(2), 0, 65535, &n))
      return Refuse("length", at(2), "not a number from 0 to 65535");
  }
  if (cmd == "break" || cmd == "unbreak") {
    int64_t v = 0;
    for (size_t k = 0; k < 2; ++k) {
      if (at(k) && !wb::ParseSigned(at(k), -32768, 65535, &v))
        return Refuse(k == 0 ? "program" : "position", at(k), "not a number from -32768 to 65535");
    }
  }
  return 0;
}

// A number already checked by CheckArgs.
uint64_t Checked(const char* text) {
  uint64_t n = 0;
  wb::ParseUnsigned(text, ~uint64_t{0}, &n);
  return n;
}

int16_t CheckedWord(const char* text) {
  int64_t v = 0;
  wb::ParseSigned(text, -32768, 65535, &v);
  return static_cast<int16_t>(static_cast<uint16_t>(v));
}

// A request that did not succeed, exit 1: the runtime's refusal with its
// meaning on stdout (it is the answer), a transport failure on stderr.
int Fail(const wb::Client& c, const char* what) {
  if (c.answered()) {
    std::printf("%s: %s\n", what, c.error().c_str());
  } else {
    std::fprintf(stderr, "z9wb: %s: %s\n", what, c.error().c_str());
  }
  return 1;
}

int StatusResult(const wb::Client& c, const char* what, int st, bool stopped = false) {
  if (st < 0) return Fail(c, what);
  std::printf("%s\n", wb::StatusLine(what, st, stopped).c_str());
  return st == 0 ? 0 : 1;
}

// A variable named the way the user typed its type: "DINT 7", "32-bit 7".
std::string VariableName(const char* type, uint16_t index) {
  std::string name;
  for (const char* p = type; *p != 0; ++p) {
    name += static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
  }
  if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) name += "-bit";
  return name + " " + std::to_string(index);
}

// A refused request on one variable: says whether no application is loaded
// or the variable does not exist in it, asking the runtime when the refusal
// itself does not tell.
int VariableFailure(wb::Client& c, const char* what, wb::VarClass cls, const char* type,
                    uint16_t index) {
  if (!c.answered()) return Fail(c, what);
  std::string why = c.error();
  bool unsure = c.codeError() == 0 || c.codeError() == 8;  // a failed query, or the code check
  wb::Bytes size;
  wb::VarValue v;
  if (unsure && c.ReadIdent(11, &size)) {
    bool loaded = false;
    for (uint8_t b : size) loaded = loaded || b != 0;  // the database size, 0 without one
    if (!loaded) {
      why = "no application is loaded";
    } else if (!c.ReadVar(cls, index, &v) && c.answered()) {
      why = "no variable " + VariableName(type, index) + " in this application";
    }
  }
  std::printf("%s: %s\n", what, why.c_str());
  return 1;
}

// The whole file; false after a line saying why it cannot be read (a
// directory, no rights, a read error).
bool ReadFile(const std::string& path, wb::Bytes* out) {
  out->clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int err = fd < 0 ? errno : 0;
  uint8_t buf[65536];
  while (err == 0) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    else out->insert(out->end(), buf, buf + n);
  }
  if (fd >= 0) close(fd);
  if (err != 0) std::fprintf(stderr, "z9wb: cannot read %s: %s\n", path.c_str(), std::strerror(err));
  return err == 0;
}

// Writes the file whole (created or emptied); false after a line saying why not.
bool WriteFile(const std::string& path, const wb::Bytes& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = fd < 0 ? errno : 0;
  for (size_t at = 0; err == 0 && at < bytes.size();) {
    ssize_t n = write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    else at += static_cast<size_t>(n);
  }
  if (fd >= 0 && close(fd) != 0 && err == 0) err = errno;
  if (err != 0) std::fprintf(stderr, "z9wb: cannot write %s: %s\n", path.c_str(), std::strerror(err));
  return err == 0;
}

std::string Hex(const wb::Bytes& b) {
  std::string s;
  char t[4];
  for (uint8_t v : b) {
    std::snprintf(t, sizeof t, "%02x", v);
    s += t;
  }
  return s;
}

// The state flags by name; "stopped" for an application that neither runs
// nor was stopped by an error nor is held.
std::string StateWords(uint16_t state) {
  static const struct {
    uint16_t bit;
    const char* word;
  } kWords[] = {
      {0x0001, "running"},       {0x0002, "error-stop"},      {0x0008, "held"},
      {0x0010, "errors-queued"}, {0x0020, "degrees"},         {0x0040, "locks"},
      {0x0100, "one-cycle"},     {0x0200, "publishing-off"},  {0x1000, "instance-memory"},
      {0x2000, "breakpoints"},   {0x4000, "unresolved-blocks"},
  };
  std::string words;
  if (state != 0 && (state & 0x000B) == 0) words += " stopped";
  for (const auto& w : kWords) {
    if (state & w.bit) words += std::string(" ") + w.word;
  }
  return words;
}

struct TypeInfo {
  wb::VarClass cls;
  bool real = false, lreal = false, sign = false;
};

bool ParseType(const char* text, TypeInfo* t) {
  return wb::ParseVarClass(text, &t->cls, &t->real, &t->lreal, &t->sign);
}

void PrintValue(const TypeInfo& t, const wb::VarValue& v) {
  if (t.cls == wb::VarClass::String) {
    std::printf("%s%s\n", v.text.c_str(), v.locked ? " (locked)" : "");
    return;
  }
  if (t.real) {
    float f;
    uint32_t u = static_cast<uint32_t>(v.raw);
    std::memcpy(&f, &u, 4);
    std::printf("%g", f);
  } else if (t.lreal) {
    double d;
    std::memcpy(&d, &v.raw, 8);
    std::printf("%g", d);
  } else if (t.sign) {
    int64_t s;
    switch (t.cls) {
      case wb::VarClass::Bit8: s = static_cast<int8_t>(v.raw); break;
      case wb::VarClass::Bit16: s = static_cast<int16_t>(v.raw); break;
      case wb::VarClass::Bit32: s = static_cast<int32_t>(v.raw); break;
      default: s = static_cast<int64_t>(v.raw); break;
    }
    std::printf("%" PRId64, s);
  } else {
    std::printf("%" PRIu64, v.raw);
  }
  std::printf("%s\n", v.locked ? " (locked)" : "");
}

struct ListenOptions {
  uint8_t mask = 0x0F;
  uint32_t id = 0;
  int64_t limit = -1;
  long count = 0;
  double seconds = 0;
  bool silent = false;
  std::string until, holdFile;
};

int ParseListenOptions(const std::vector<std::string>& args, ListenOptions* o) {
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (a == "--silent") {
      o->silent = true;
      continue;
    }
    if (k + 1 >= args.size()) return Usage();
    const char* v = args[++k].c_str();
    uint64_t n = 0;
    bool number = a == "--mask" || a == "--id" || a == "--limit" || a == "--count";
    if (number && !Number(v, 0, a == "--mask" ? 255 : 0xFFFFFFFF, &n)) {
      return Refuse(a.c_str(), v, a == "--mask" ? "not a number from 0 to 255"
                                                : "not a number from 0 to 4294967295");
    }
    if (a == "--mask") o->mask = static_cast<uint8_t>(n);
    else if (a == "--id") o->id = static_cast<uint32_t>(n);
    else if (a == "--limit") o->limit = static_cast<int64_t>(n);
    else if (a == "--count") o->count = static_cast<long>(n);
    else if (a == "--seconds") {
      char* end = nullptr;
      o->seconds = std::strtod(v, &end);
      if (end == v || *end != 0 || !(o->seconds >= 0 && o->seconds <= 86400)) {
        return Refuse(a.c_str(), v, "not seconds from 0 to 86400");
      }
    } else if (a == "--until") o->until = v;
    else if (a == "--hold-file") o->holdFile = v;
    else return Usage();
  }
  return 0;
}

int Listen(const std::string& host, uint16_t port, int timeout, const std::string& local,
           const ListenOptions& o) {
  wb::EventListener l;
  if (!l.Connect(host, port, timeout, local)) {
    std::fprintf(stderr, "z9wb: connect to %s port %u: %s\n", host.c_str(),
                 static_cast<unsigned>(port), l.error().c_str());
    return 1;
  }
  l.Subscribe(o.mask, o.id, o.limit);
  std::printf("connected\n");
  std::fflush(stdout);
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(o.seconds * 1000));
  long printed = 0;
  for (;;) {
    if (o.seconds > 0 && std::chrono::steady_clock::now() >= end) return 0;
    wb::EventFrame f;
    int r = l.Receive(&f, 100);
    if (r < 0) {
      std::printf("closed: %s\n", l.error().c_str());
      std::fflush(stdout);
      return 3;
    }
    if (r == 0) continue;
    bool helloOnly = f.records.size() == 1 && f.records[0].cls == 8 && f.records[0].sub == 0;
    bool holding = !helloOnly && !o.holdFile.empty() && access(o.holdFile.c_str(), F_OK) == 0;
    bool done = false;
    if (!holding) {
      for (const wb::EventRecord& rec : f.records) {
        std::string line = wb::FormatEvent(rec);
        std::printf("%s\n", line.c_str());
        ++printed;
        done = done || (o.count > 0 && printed >= o.count) ||
               (!o.until.empty() && line.find(o.until) != std::string::npos);
      }
      std::fflush(stdout);
    }
    bool sent = true;
    if (o.silent) {
    } else if (holding) {
      sent = l.Decline();
    } else if (!(o.mask & 0x20)) {
      sent = l.Acknowledge();
    }
    if (!sent) {
      std::printf("closed: %s\n", l.error().c_str());
      return 3;
    }
    if (done) return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1", local, serial;
  int port = 502, timeout = 5000, baud = 115200;
  uint64_t waitSeconds = 0;
  bool portGiven = false;
  int i = 1;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
    std::string o = argv[i];
    if (o == "--help") {
      PrintUsage(stdout, nullptr);
      return 0;
    }
    if (i + 1 >= argc) return Refuse("option", o.c_str(), "needs a value");
    const char* v = argv[++i];
    uint64_t n = 0;
    if (o == "--host") host = v;
    else if (o == "--local") local = v;
    else if (o == "--serial") serial = v;
    else if (o == "--port") {
      if (!Number(v, 1, 65535, &n)) return Refuse("--port", v, "not a port from 1 to 65535");
      port = static_cast<int>(n);
      portGiven = true;
    } else if (o == "--timeout") {
      if (!Number(v, 1, 3600000, &n)) return Refuse("--timeout", v, "not milliseconds from 1 to 3600000");
      timeout = static_cast<int>(n);
    } else if (o == "--baud") {
      if (!Number(v, 50, 4000000, &n)) return Refuse("--baud", v, "not a baud rate");
      baud = static_cast<int>(n);
    } else if (o == "--wait") {
      if (!Number(v, 0, 3600, &waitSeconds)) return Refuse("--wait", v, "not seconds from 0 to 3600");
    } else {
      return Refuse("option", o.c_str(), "unknown");
    }
  }
  if (i >= argc) return Usage();
  std::string cmd = argv[i++];
  std::vector<std::string> args(argv + i, argv + argc);
  auto arg = [&](size_t k, const char* dflt = nullptr) -> const char* {
    return k < args.size() ? args[k].c_str() : dflt;
  };
  if (cmd == "help") return PrintUsage(stdout, arg(0)) ? 0 : 2;
  // An unknown command or one short of its arguments is refused before
  // anything connects.
  const char* const* row = CommandRow(cmd.c_str());
  if (row == nullptr) {
    NoCommand(cmd.c_str());
    return 2;
  }
  if (args.size() < RequiredArgs(row[0])) {
    std::fprintf(stderr, "z9wb: %s needs more arguments:\n", cmd.c_str());
    PrintRow(stderr, row);
    return 2;
  }

  if (cmd == "events") {
    ListenOptions lo;
    if (int refused = ParseListenOptions(args, &lo)) return refused;
    return Listen(host, static_cast<uint16_t>(portGiven ? port : wb::kEventPort), timeout, local, lo);
  }

  if (cmd == "discover") {
    std::string to = host;
    int wait = 1000;
    for (size_t k = 0; k < args.size(); ++k) {
      uint64_t ms = 0;
      if (args[k] == "--wait" && k + 1 < args.size()) {
        if (!Number(args[++k].c_str(), 0, 600000, &ms))
          return Refuse("--wait", args[k].c_str(), "not milliseconds from 0 to 600000");
        wait = static_cast<int>(ms);
      } else {
        to = args[k];
      }
    }
    std::vector<wb::DiscoveryAnswer> found;
    std::string error;
    if (!wb::Discover(to, local, wait, &found, &error)) {
      std::fprintf(stderr, "z9wb: discover: %s\n", error.c_str());
      return 1;
    }
    for (const wb::DiscoveryAnswer& a : found) std::printf("%s %s\n", a.from.c_str(), a.text.c_str());
    if (found.empty()) {
      std::fprintf(stderr, "z9wb: discover: no answer to %s within %d ms\n", to.c_str(), wait);
      return 1;
    }
    return 0;
  }

  if (int refused = CheckArgs(cmd, args)) return refused;
  wb::Client c;
  if (!serial.empty()) {
    if (!c.OpenSerial(serial, baud, timeout)) return Fail(c, "serial line");
  } else {
    // --wait: the runtime may still be starting; try until it accepts.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
    while (!c.Connect(host, static_cast<uint16_t>(port), timeout, local)) {
      if (std::chrono::steady_clock::now() >= until) {
        std::fprintf(stderr, "z9wb: connect to %s port %d: %s\n", host.c_str(), port,
                     c.error().c_str());
        return 1;
      }
      usleep(100 * 1000);
    }
  }

  if (cmd == "check") return StatusResult(c, "check", c.Check());
  if (cmd == "download" || cmd == "update") {
    wb::Bytes image;
    if (!arg(0)) return Usage();
    if (!ReadFile(args[0], &image)) return 1;
    uint64_t piece = 0;
    if (!Number(arg(1, "1000"), 1, 60000, &piece))
      return Refuse("piece size", arg(1), "not a number from 1 to 60000");
    uint8_t file = cmd == "download" ? 1 : 3;
    wb::ProgressShow show;
    wb::ProgressShow_Begin(&show, cmd.c_str(), STDERR_FILENO);
    c.set_progress(wb::ProgressShow_Step, &show);
    int st = c.Download(file, image, static_cast<size_t>(piece), arg(2, "z9"));
    if (show.done == image.size()) {
      wb::ProgressShow_End(&show);  // every byte went, whatever the start answers
    } else {
      wb::ProgressShow_Abandon(&show);
    }
    return StatusResult(c, cmd.c_str(), st);
  }
  if (cmd == "putupl" || cmd == "getupl") {
    if (!arg(0)) return Usage();
    wb::Bytes content;
    uint32_t sum = 0;
    int st;
    wb::ProgressShow show;
    wb::ProgressShow_Begin(&show, cmd.c_str(), STDERR_FILENO);
    c.set_progress(wb::ProgressShow_Step, &show);
    if (cmd == "putupl") {
      if (!ReadFile(args[0], &content)) return 1;
      uint64_t piece = 0;
      if (!Number(arg(1, "1000"), 1, 60000, &piece))
        return Refuse("piece size", arg(1), "not a number from 1 to 60000");
      st = c.UploadStore(content, static_cast<size_t>(piece), &sum);
    } else {
      st = c.UploadFetch(&content, &sum);
      if (st == 0 && !WriteFile(args[0], content)) {
        wb::ProgressShow_Abandon(&show);
        return 1;
      }
    }
    if (st != 0) wb::ProgressShow_Abandon(&show);
    if (st < 0) return Fail(c, cmd.c_str());
    if (st != 0) {
      std::printf("%s\n", wb::FileStatusLine(cmd, st).c_str());
      return 1;
    }
    wb::ProgressShow_End(&show);
    const uint32_t own = wb::UploadChecksum(content);
    std::printf("%s: %zu bytes, checksum %08x%s\n", cmd.c_str(), content.size(), sum,
                own == sum ? "" : " (differs from the bytes)");
    return own == sum ? 0 : 1;
  }
  if (cmd == "start") {
    bool stopped = false;
    std::string name = "z9";
    for (const std::string& a : args) {
      if (a == "--stopped") stopped = true;
      else name = a;
    }
    return StatusResult(c, "start", c.ColdStart(name, stopped), stopped);
  }
  if (cmd == "hotstart") return StatusResult(c, "hotstart", c.HotStart(arg(0, "z9")));
  if (cmd == "stop") return StatusResult(c, "stop", c.Stop());
  if (cmd == "change") return StatusResult(c, "change", c.Change(arg(0, "z9")));
  if (cmd == "status") {
    wb::AppStatus s;
    if (!c.ReadStatus(&s)) return Fail(c, "status");
    std::printf("application: %s\nstate: 0x%04x%s\n", s.name.empty() ? "(none)" : s.name.c_str(),
                s.state, StateWords(s.state).c_str());
    if (s.held) std::printf("held: program %u position %u\n", s.heldProgram, s.heldPosition);
    return 0;
  }
  if (cmd == "read" || cmd == "write" || cmd == "lock" || cmd == "unlock") {
    TypeInfo t;
    if (!arg(1) || !ParseType(arg(0), &t)) return Usage();
    uint64_t n = 0;
    if (!Number(arg(1), 0, 65535, &n)) return Refuse("index", arg(1), "not a number from 0 to 65535");
    uint16_t index = static_cast<uint16_t>(n);
    if (cmd == "read") {
      wb::VarValue v;
      if (!c.ReadVar(t.cls, index, &v)) return VariableFailure(c, "read", t.cls, arg(0), index);
      PrintValue(t, v);
      return 0;
    }
    if (cmd == "write") {
      if (!arg(2)) return Usage();
      uint64_t raw = 0;
      std::string why;
      if (t.cls != wb::VarClass::String && !wb::EncodeTypedValue(arg(0), arg(2), &raw, &why))
        return Refuse("value", arg(2), why.c_str());
      if (c.WriteVar(t.cls, index, raw, arg(2))) return 0;
      return VariableFailure(c, "write", t.cls, arg(0), index);
    }
    bool ok = cmd == "lock" ? c.LockVar(t.cls, index) : c.UnlockVar(t.cls, index);
    return ok ? 0 : VariableFailure(c, cmd.c_str(), t.cls, arg(0), index);
  }
  if (cmd == "unlockall") return c.RunCode(wb::Code().UnlockAll()) ? 0 : Fail(c, "unlockall");
  if (cmd == "break" || cmd == "unbreak") {
    if (!arg(1)) return Usage();
    wb::BreakKind k = wb::BreakKind::Break;
    if (cmd == "unbreak") k = wb::BreakKind::Clear;
    else if (arg(2) && !std::strcmp(arg(2), "once")) k = wb::BreakKind::Once;
    else if (arg(2) && !std::strcmp(arg(2), "event")) k = wb::BreakKind::Event;
    wb::Code code;
    code.SetBreakpoint(CheckedWord(arg(0)), CheckedWord(arg(1)), k);
    return c.RunCode(code) ? 0 : Fail(c, cmd.c_str());
  }
  if (cmd == "clearbreaks") return c.RunCode(wb::Code().ClearBreakpoints()) ? 0 : Fail(c, cmd.c_str());
  if (cmd == "run") return c.RunCode(wb::Code().Run()) ? 0 : Fail(c, "run");
  if (cmd == "pause") return c.RunCode(wb::Code().Pause()) ? 0 : Fail(c, "pause");
  if (cmd == "cycle") return c.RunCode(wb::Code().OneCycle()) ? 0 : Fail(c, "cycle");
  if (cmd == "step") return c.RunCode(wb::Code().Step()) ? 0 : Fail(c, "step");
  if (cmd == "subscribe" || cmd == "unsubscribe") {
    static const std::pair<const char*, uint8_t> kCodes[] = {
        {"bool", 1}, {"dint", 2}, {"real", 3},  {"time", 4},  {"string", 5}, {"sint", 10}, {"int", 11},
        {"lint", 12}, {"lreal", 13}, {"usint", 14}, {"uint", 15}, {"udint", 16}, {"ulint", 17}};
    if (!arg(2)) return Usage();
    uint8_t code = 0;
    for (const auto& [name, value] : kCodes) {
      if (strcasecmp(name, arg(0)) == 0) code = value;
    }
    if (code == 0) return Usage();
    uint64_t index = 0, slot = 0;
    if (!Number(arg(1), 0, 65535, &index)) return Refuse("index", arg(1), "not a number from 0 to 65535");
    if (!Number(arg(2), 0, 65535, &slot)) return Refuse("slot", arg(2), "not a number from 0 to 65535");
    if (cmd == "unsubscribe") return c.Unsubscribe(code, static_cast<uint16_t>(index), static_cast<uint16_t>(slot)) ? 0 : Fail(c, "unsubscribe");
    uint8_t refused = 0;
    if (!c.Subscribe(code, static_cast<uint16_t>(index), static_cast<uint16_t>(slot), &refused)) return Fail(c, "subscribe");
    if (refused == 0) {
      std::printf("subscribed\n");
      return 0;
    }
    wb::VarClass cls;
    wb::VarValue v;
    if (wb::ParseVarClass(arg(0), &cls) && !c.ReadVar(cls, static_cast<uint16_t>(index), &v) &&
        c.answered()) {
      std::printf("subscribe: no variable %s in this application\n",
                  VariableName(arg(0), static_cast<uint16_t>(index)).c_str());
    } else {
      std::printf("subscribe: refused: slot %u holds no event client, the variable is subscribed "
                  "there already, or the subscription table is full\n",
                  static_cast<unsigned>(slot));
    }
    return 1;
  }
  if (cmd == "errors") {
    for (int n = 0; n < 16; ++n) {
      wb::ErrorEvent e;
      if (!c.PopError(&e)) return Fail(c, "errors");
      if (e.code == 0) break;
      const char* meaning = Z9_ErrorEventMeaning(e.code);
      std::printf("error %d argument %d value %d%s%s\n", e.code, e.argument, e.value,
                  meaning != nullptr ? ": " : "", meaning != nullptr ? meaning : "");
    }
    return 0;
  }
  if (cmd == "ident") {
    wb::Bytes b;
    if (!arg(0)) return Usage();
    if (!c.ReadIdent(static_cast<uint16_t>(Checked(arg(0))), &b)) return Fail(c, "ident");
    std::printf("%s\n", Hex(b).c_str());
    return 0;
  }
  if (cmd == "raw") {
    if (!arg(2)) return Usage();
    wb::Bytes b;
    uint8_t err = 0;
    if (!c.ReadRaw(static_cast<uint8_t>(Checked(arg(0))), static_cast<uint32_t>(Checked(arg(1))),
                   static_cast<uint16_t>(Checked(arg(2))), &b, &err)) {
      return Fail(c, "raw");
    }
    if (err != 0) {
      const char* meaning = wb::DebugErrorMeaning(err);
      std::printf("raw: %s (%u)\n", meaning != nullptr ? meaning : "refused", err);
      return 1;
    }
    std::printf("%s\n", Hex(b).c_str());
    return 0;
  }
  return Usage();
}
