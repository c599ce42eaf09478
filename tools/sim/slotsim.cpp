/*
 * Simulates I/O modules that talk in short ASCII commands ended by a carriage return.
 * SimModule_Receive collects bytes into a command, Answer works out the reply from the model's
 * table row and the module's state, Faulted may spoil it, and SimModule_Send hands it out in
 * pieces once its time has come. Time comes only from the nowMs arguments, so both calls must use
 * the same millisecond clock. The setters and getters let a test play the field side, and
 * SimModule_FromText builds a configured module from one line of text. The caller owns each module
 * and frees it with SimModule_Delete.
 */
#include "tools/sim/slotsim.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace {

// How a model answers, from its command formats.
enum class DigitalRead : uint8_t { kNone, kPair8, kPair16, kWord16, kWord32 };
// The values name the length of the "@00DI" reply: kNine has an extra 0 after the address, so
// "!000" + 4 digits + CR is 9 bytes, and kEight leaves it out.
enum class CombinedRead : uint8_t { kNone, kNine, kEight };

// One table row per model; Answer branches on these fields, not on the model text, so a new model
// with known formats needs only a row. A wideChannels value may not exceed the 20 entries of
// SimModule::raw and inRange.
struct ModelInfo {
  const char* model;
  uint8_t idLength;       // bytes of the identification reply
  uint8_t channels;       // analog input channels (narrow mode)
  uint8_t wideChannels;   // in wide mode (0: no mode)
  DigitalRead digital;
  CombinedRead combined;
  bool counters;          // 9144 single counter reads
  bool allCounters;       // 9145
  bool hart;
};

constexpr ModelInfo kModels[] = {
    {"9134", 9, 0, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9137", 9, 0, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9139", 9, 0, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9140", 9, 0, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9141", 9, 0, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9142", 9, 0, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9143", 9, 0, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9126", 9, 0, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9131", 9, 0, 0, DigitalRead::kWord16, CombinedRead::kNone, false, false, false},
    {"9125", 9, 0, 0, DigitalRead::kWord32, CombinedRead::kNone, false, false, false},
    {"9132", 9, 0, 0, DigitalRead::kPair8, CombinedRead::kNone, false, false, false},
    {"9133", 9, 0, 0, DigitalRead::kPair8, CombinedRead::kNone, false, false, false},
    {"9138", 9, 0, 0, DigitalRead::kPair8, CombinedRead::kNone, false, false, false},
    {"9127", 9, 0, 0, DigitalRead::kPair16, CombinedRead::kNone, false, false, false},
    {"9116", 9, 0, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9121", 10, 0, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9120", 10, 0, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9118", 10, 0, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9122", 10, 0, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9123", 10, 0, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9105", 9, 8, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9106", 11, 8, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9110", 9, 8, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9108", 11, 8, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9102", 9, 4, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9146", 9, 8, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, true},
    {"9104", 9, 2, 0, DigitalRead::kNone, CombinedRead::kNine, false, false, false},
    {"9144", 9, 0, 0, DigitalRead::kNone, CombinedRead::kNone, true, false, false},
    {"9145", 9, 0, 0, DigitalRead::kNone, CombinedRead::kNone, false, true, false},
    {"9119", 10, 6, 0, DigitalRead::kNone, CombinedRead::kEight, false, false, false},
    {"9109", 10, 10, 20, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9112", 10, 10, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9101", 9, 8, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9103", 9, 7, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9107", 10, 8, 16, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9115", 10, 10, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9114", 10, 8, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
    {"9111", 10, 8, 0, DigitalRead::kNone, CombinedRead::kNone, false, false, false},
};

// Exact match, nullptr for an unknown model. The pointer refers to the constant table, so modules
// may keep it for their whole life.
const ModelInfo* InfoOf(const std::string& model) {
  for (const ModelInfo& i : kModels)
    if (model == i.model) return &i;
  return nullptr;
}

}  // namespace

// Everything one simulated module remembers. Commands from the wire and the SimModule_ setters
// change the same fields, so a test can set a value and read it by command, or the other way
// round.
struct SimModule {
  const ModelInfo* info;
  std::string name;
  uint32_t latency = 2;
  uint32_t pieces = 2;
  SimFault fault = SimFault::kNone;
  char fwLetter = 'A';
  std::string fwVersion = "2.5";
  uint8_t cfgType = 0, cfgBaud = 0x06, cfgFormat = 0;
  uint8_t mode = 0;
  // Sized for the largest channel count in the table, 20 in wide mode.
  int16_t raw[20] = {};
  uint32_t inputs = 0;
  uint32_t outputs = 0;
  bool loop = false;             // outputs wired back to the inputs
  uint32_t counters[8] = {};
  double analogOut[8] = {};
  uint16_t analogCode[8] = {};
  uint8_t inRange[20] = {};
  uint8_t outRange[8] = {};
  std::string partial;           // command being received
  std::string reply;             // reply being sent
  uint32_t replyAt = 0;          // tick from which it may go out
  // Set together with each reply, so changing pieces affects the next reply and not the one going
  // out.
  uint32_t pieceSize = 0;
  std::vector<std::string> commands;
  // HART
  std::vector<uint8_t> hartPayload;
  uint32_t hartPreambles = 5;
  uint32_t hartPolls = 0;
  bool hartPending = false;
  int hartRefusal = 0;
  std::string hartRequest;
};

namespace {

// The width is a minimum: a value with more digits is printed in full and would lengthen the
// reply, which is why callers mask first. Hex(0x1FF, 2) gives "1FF", Hex(0x1FF & 0xFF, 2) gives
// "FF".
std::string Hex(uint32_t v, int digits) {
  char b[16];
  snprintf(b, sizeof b, "%0*X", digits, v);
  return b;
}

// Upper case only, so a command with lower-case digits is not taken as an output write.
bool IsHexText(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// Stops at the first character that is not a hex digit and gives 0 if there is none at the start;
// callers that need strict digits test IsHexText first.
uint32_t ParseHex(const std::string& s) { return static_cast<uint32_t>(strtoul(s.c_str(), nullptr, 16)); }

// With the loop on, outputs are ORed onto the set inputs, so inputs 0x01 and outputs 0x10 read as
// 0x11.
uint32_t Inputs(const SimModule* m) { return m->loop ? m->inputs | m->outputs : m->inputs; }

// Any mode other than 0 selects the wide count, but only on models that have one; the others keep
// their single count.
uint32_t Channels(const SimModule* m) {
  return m->info->wideChannels != 0 && m->mode != 0 ? m->info->wideChannels : m->info->channels;
}

const std::string kAck = "!00\r";
const std::string kRefused = "?00\r";

// With 5 preambles and a 3-byte payload there are 16 hex digits, so the reply is 1 + 4 + 16 + 1 =
// 22 bytes and L is 18, sent as "0012".
std::string HartLongReply(const SimModule* m) {
  std::string payload;
  for (uint32_t i = 0; i < m->hartPreambles; ++i) payload += "FF";
  for (uint8_t b : m->hartPayload) payload += Hex(b, 2);
  // '>', four hex digits L, the payload, CR: the whole reply is L + 4 bytes.
  uint32_t total = 1 + 4 + static_cast<uint32_t>(payload.size()) + 1;
  return ">" + Hex(total - 4, 4) + payload + "\r";
}

// The answer to one command (without its CR), "" for none.
std::string Answer(SimModule* m, const std::string& c) {
  // Comes before the address test, because c[0] and the two address characters must exist. A lone
  // CR is therefore refused rather than ignored.
  if (c.size() < 3) return kRefused;
  char lead = c[0];
  if (c.substr(1, 2) != "00") return "";  // another address: not for this module
  std::string rest = c.substr(3);
  const ModelInfo& info = *m->info;
  switch (lead) {
    case '$':
      if (rest == "M") return "!00" + m->name + "\r";
      if (rest == "2") return "!00" + Hex(m->cfgType, 2) + Hex(m->cfgBaud, 2) + Hex(m->cfgFormat, 2) + "\r";
      if (rest == "F") return std::string("!00") + m->fwLetter + m->fwVersion + "\r";
      if (rest == "B") {
        // The kEight models report their inputs here, the others the low eight outputs.
        uint32_t status = info.combined == CombinedRead::kEight ? (Inputs(m) & 0xFF) : (m->outputs & 0xFF);
        return "!00" + Hex(status, 2) + "\r";
      }
      // A bare "B" was answered above, so this takes only "B" with one more character; nothing is
      // stored.
      if (rest.size() == 2 && rest[0] == 'B') return kAck;  // counter mode
      if (rest.size() >= 5 && rest[0] == '7' && rest[1] == 'C') {
        size_t r = rest.find('R');
        if (r == std::string::npos) return kRefused;
        // The channel is the text between "7C" and "R", the range code all that follows: "7C3R08"
        // stores 8 for channel 3. A channel of 20 or more is acknowledged but not stored.
        uint32_t ch = ParseHex(rest.substr(2, r - 2));
        if (ch < 20) m->inRange[ch] = static_cast<uint8_t>(ParseHex(rest.substr(r + 1)));
        return kAck;
      }
      if (rest.size() >= 2 && rest[0] == '7' && (rest[1] == '+' || rest[1] == '-')) {
        // Starts at the sign so that it counts: "7-02.500" stores -2.5. This form has no channel
        // digit and sets channel 0.
        m->analogOut[0] = atof(rest.c_str() + 1);
        return kAck;
      }
      if (rest.size() == 4 && rest[0] == '9') {
        // One digit of channel and one of range; the last character is not used. "9230" stores
        // range 3 for channel 2.
        uint32_t ch = ParseHex(rest.substr(1, 1));
        if (ch < 8) m->outRange[ch] = static_cast<uint8_t>(ParseHex(rest.substr(2, 1)));
        return kAck;
      }
      if (rest.size() == 2 && rest[0] == '6') {
        uint32_t ch = ParseHex(rest.substr(1));
        if (ch < 8) m->counters[ch] = 0;
        return kAck;
      }
      // Acknowledged without any effect on the module's state. It stands after the forms that do
      // store something.
      if (rest.size() >= 3 && (rest[0] == '1' || rest[0] == '0' || rest[0] == '4' || rest[0] == '5')) return kAck;
      return kRefused;
    case '%':
      // The second "00" is the new address, so a command that would move the module elsewhere is
      // refused. "%0000080600" stores type 0x08, baud 0x06 and format 0x00.
      if (c.size() == 11 && c.substr(0, 5) == "%0000") {
        m->cfgType = static_cast<uint8_t>(ParseHex(c.substr(5, 2)));
        m->cfgBaud = static_cast<uint8_t>(ParseHex(c.substr(7, 2)));
        m->cfgFormat = static_cast<uint8_t>(ParseHex(c.substr(9, 2)));
        return kAck;
      }
      return kRefused;
    case '~':
      if (rest == "1" || rest.substr(0, 1) == "D") return kAck;
      return kRefused;
    case '@':
      if (rest.empty()) {
        switch (info.digital) {
          case DigitalRead::kPair8: return ">" + Hex(m->outputs & 0xFF, 2) + Hex(Inputs(m) & 0xFF, 2) + "\r";
          case DigitalRead::kPair16: return ">" + Hex(m->outputs & 0xFFFF, 4) + Hex(Inputs(m) & 0xFFFF, 4) + "\r";
          case DigitalRead::kWord16: return ">" + Hex(Inputs(m) & 0xFFFF, 4) + "\r";
          case DigitalRead::kWord32: return ">" + Hex(Inputs(m), 8) + "\r";
          default: return kRefused;
        }
      }
      if (rest == "S") return "!00" + Hex(m->mode & 0xF, 1) + "\r";
      if (rest == "OD") return "!00" + Hex(Inputs(m) & 0xF, 1) + "\r";
      if (rest == "DI") {
        if (info.combined == CombinedRead::kNine) return "!000" + Hex(m->outputs & 0xFF, 2) + Hex(Inputs(m) & 0xFF, 2) + "\r";
        if (info.combined == CombinedRead::kEight) return "!00" + Hex(m->outputs & 0xFF, 2) + Hex(Inputs(m) & 0xFF, 2) + "\r";
        return kRefused;
      }
      if (rest.size() == 4 && rest.substr(0, 2) == "DO") {
        // Replaces the whole output word, so "DO0F" also clears any outputs above bit 7.
        m->outputs = ParseHex(rest.substr(2));
        return kAck;
      }
      // Output words that read like a command letter pair are the output
      // writes of the modules that have no such command.
      if ((rest == "CA" || rest == "DA") && (info.combined != CombinedRead::kNone || info.counters)) return kAck;
      // Must stand before the output write below: "FA" with two hex digits is also valid hex text
      // and would otherwise change the outputs.
      if (info.allCounters && rest.size() == 4 &&
          (rest.substr(0, 2) == "FT" || rest.substr(0, 2) == "FA" || rest.substr(0, 2) == "FH" ||
           rest.substr(0, 2) == "SC"))
        return kAck;
      // The digits are the complete new output state, with no channel in them. The length test
      // allows 4, 8, 16 or 32 bits; "000F" switches on the lowest four and clears the rest.
      if (IsHexText(rest) && (rest.size() == 1 || rest.size() == 2 || rest.size() == 4 || rest.size() == 8)) {
        m->outputs = ParseHex(rest);
        return ">\r";
      }
      return kRefused;
    case '#': {
      if (rest.empty()) {
        if (info.allCounters) {
          std::string r = ">";
          for (uint32_t i = 0; i < 8; ++i) r += Hex(m->counters[i], 8);
          return r + "\r";
        }
        uint32_t n = Channels(m);
        if (n == 0) return kRefused;
        std::string r = ">";
        // The cast to 16 bits keeps each channel at four digits: -1 is sent as "FFFF", where sign
        // extension to 32 bits would give "FFFFFFFF".
        for (uint32_t i = 0; i < n; ++i) r += Hex(static_cast<uint16_t>(m->raw[i]), 4);
        return r + "\r";
      }
      if (info.hart && rest.substr(0, 3) == "HTA") {
        // The request text is kept as received and opens the way for "HTR" polls; without it they
        // are refused.
        m->hartRequest = rest.substr(3);
        m->hartPending = true;
        return ">00HT\r";  // 6 bytes: accepted
      }
      if (info.hart && rest.size() == 4 && rest.substr(0, 3) == "HTR") {
        // A set refusal is tested first, so it answers every poll, pending or not, and leaves the
        // pending request and the poll count alone.
        if (m->hartRefusal != 0) {
          char b[16];
          snprintf(b, sizeof b, "?00HT%02d\r", m->hartRefusal % 100);
          return b;
        }
        if (!m->hartPending) return kRefused;
        // Counts down across requests: with hartPolls 2, two polls get "N" and the third the
        // reply. Later requests are answered at the first poll until SimModule_SetHartReply sets
        // the count again.
        if (m->hartPolls > 0) {
          --m->hartPolls;
          return ">00N\r";  // 5 bytes: no reply yet
        }
        // The reply is given once; another poll needs a new "HTA" request.
        m->hartPending = false;
        return HartLongReply(m);
      }
      if (info.counters && rest.size() == 1) {
        // Channels 8 to F, and a character that is no hex digit, still get a well-formed reply:
        // the former read 0, the latter channel 0.
        uint32_t ch = ParseHex(rest);
        return ">" + Hex(ch < 8 ? m->counters[ch] : 0, 8) + "\r";
      }
      if (rest.size() >= 2 && (rest[1] == '+' || rest[1] == '-')) {
        uint32_t ch = ParseHex(rest.substr(0, 1));
        if (ch < 8) m->analogOut[ch] = atof(rest.c_str() + 1);
        return ">\r";
      }
      if (rest.size() == 5 && IsHexText(rest)) {
        // The first digit is the channel and the other four the code: "37FFF" stores 0x7FFF for
        // channel 3.
        uint32_t ch = ParseHex(rest.substr(0, 1));
        if (ch < 8) m->analogCode[ch] = static_cast<uint16_t>(ParseHex(rest.substr(1)));
        return ">\r";
      }
      return kRefused;
    }
    default:
      return kRefused;
  }
}

// Alters a finished answer, so the command has already taken effect even when the reply is lost or
// spoiled. A command that gets no answer stays unanswered under every fault. kLate passes through
// unchanged, because SimModule_Receive applies the delay. kNoCr and kWrongLead keep the reply's
// length, so only the content can give them away.
std::string Faulted(SimModule* m, std::string r) {
  if (r.empty()) return r;
  switch (m->fault) {
    case SimFault::kNoReply: return "";
    case SimFault::kRefuse: return kRefused;
    case SimFault::kGarbage: return std::string(r.size(), 'x');
    case SimFault::kTrailing: return r + "!00\r";
    case SimFault::kNoCr: r.back() = 'Z'; return r;
    case SimFault::kWrongLead: r[0] = r[0] == '>' ? '!' : '>'; return r;
    default: return r;
  }
}

}  // namespace

bool SimModule_KnownModel(const std::string& model) { return InfoOf(model) != nullptr; }

SimModule* SimModule_New(const std::string& model) {
  const ModelInfo* info = InfoOf(model);
  if (info == nullptr) return nullptr;
  SimModule* m = new SimModule();
  m->info = info;
  // The identification reply is "!00", the name and CR, so the name has idLength - 4 characters:
  // the four of the model and one to three letters. An idLength of 10 gives "9121AB". Table models
  // must therefore have four characters and an idLength of at least 8.
  m->name = model + std::string("ABC").substr(0, info->idLength - 4 - 4);
  return m;
}

void SimModule_Delete(SimModule* m) { delete m; }

// Bytes may arrive in any split, since an unfinished command waits in partial for its CR. One call
// can also complete several commands.
void SimModule_Receive(SimModule* m, const uint8_t* bytes, uint32_t n, uint32_t nowMs) {
  for (uint32_t i = 0; i < n; ++i) {
    char ch = static_cast<char>(bytes[i]);
    if (ch != '\r') {
      // Characters past 1024 are dropped, but the CR still ends the command, which is then
      // answered from its first 1024.
      if (m->partial.size() < 1024) m->partial += ch;
      continue;
    }
    std::string c = m->partial;
    m->partial.clear();
    // Logged before the address test and without the CR, so the log also holds refused commands
    // and those for other addresses.
    m->commands.push_back(c);
    std::string r = Faulted(m, Answer(m, c));
    // Leaves the earlier reply, if one is still waiting, as it is. A new answer replaces it.
    if (r.empty()) continue;
    m->reply = r;
    m->replyAt = nowMs + (m->fault == SimFault::kLate ? 100 : m->latency);
    uint32_t pieces = m->pieces < 1 ? 1 : m->pieces;
    // Rounded up so that the reply fits in the wanted number of pieces: 9 bytes in 2 pieces gives
    // (9 + 1) / 2 = 5, sent as 5 and 4. A reply is never empty here, so the size is at least 1.
    m->pieceSize = static_cast<uint32_t>((r.size() + pieces - 1) / pieces);
  }
}

uint32_t SimModule_Send(SimModule* m, uint8_t* out, uint32_t max, uint32_t nowMs) {
  // The signed difference keeps working when the millisecond counter wraps: with replyAt 2 and
  // nowMs 0xFFFFFFFF it is -3, so the reply still waits.
  if (m->reply.empty() || static_cast<int32_t>(nowMs - m->replyAt) < 0) return 0;
  uint32_t n = static_cast<uint32_t>(m->reply.size());
  // One piece at most per call, so the caller must call again for the rest; there is no further
  // delay between pieces. A small max makes more and shorter pieces.
  if (n > m->pieceSize) n = m->pieceSize;
  if (n > max) n = max;
  std::memcpy(out, m->reply.data(), n);
  m->reply.erase(0, n);
  return n;
}

// Drops only traffic in progress; settings, outputs, counters, the command log and a pending HART
// request survive.
void SimModule_Reset(SimModule* m) {
  m->partial.clear();
  m->reply.clear();
}

void SimModule_SetLatency(SimModule* m, uint32_t ms) { m->latency = ms; }
void SimModule_SetPieces(SimModule* m, uint32_t pieces) { m->pieces = pieces; }
void SimModule_SetFault(SimModule* m, SimFault f) { m->fault = f; }
void SimModule_SetName(SimModule* m, const std::string& name) { m->name = name; }
void SimModule_SetFirmware(SimModule* m, char letter, const std::string& version) {
  m->fwLetter = letter;
  m->fwVersion = version;
}
void SimModule_SetConfig(SimModule* m, uint8_t type, uint8_t baud, uint8_t format) {
  m->cfgType = type;
  m->cfgBaud = baud;
  m->cfgFormat = format;
}
void SimModule_Config(const SimModule* m, uint8_t* type, uint8_t* baud, uint8_t* format) {
  *type = m->cfgType;
  *baud = m->cfgBaud;
  *format = m->cfgFormat;
}
// Stored whole, but "@00S" shows only the low four bits.
void SimModule_SetMode(SimModule* m, uint8_t digit) { m->mode = digit; }
void SimModule_SetRaw(SimModule* m, uint32_t ch, int16_t raw) {
  if (ch < 20) m->raw[ch] = raw;
}
void SimModule_SetInputs(SimModule* m, uint32_t bits) { m->inputs = bits; }
void SimModule_SetLoop(SimModule* m, bool on) { m->loop = on; }
void SimModule_SetCounter(SimModule* m, uint32_t ch, uint32_t v) {
  if (ch < 8) m->counters[ch] = v;
}
// As in the other channel getters, a channel out of range reads as 0; the matching setters ignore
// it.
uint32_t SimModule_Counter(const SimModule* m, uint32_t ch) { return ch < 8 ? m->counters[ch] : 0; }
uint32_t SimModule_Outputs(const SimModule* m) { return m->outputs; }
double SimModule_AnalogOut(const SimModule* m, uint32_t ch) { return ch < 8 ? m->analogOut[ch] : 0; }
uint16_t SimModule_AnalogCode(const SimModule* m, uint32_t ch) { return ch < 8 ? m->analogCode[ch] : 0; }
uint8_t SimModule_InputRange(const SimModule* m, uint32_t ch) { return ch < 20 ? m->inRange[ch] : 0; }
uint8_t SimModule_OutputRange(const SimModule* m, uint32_t ch) { return ch < 8 ? m->outRange[ch] : 0; }

// Also lifts a refusal set earlier. It does not make a request pending: the "HTA" command must
// still come before the reply can be polled.
void SimModule_SetHartReply(SimModule* m, const std::vector<uint8_t>& payload, uint32_t preambles,
                            uint32_t polls) {
  m->hartPayload = payload;
  m->hartPreambles = preambles;
  m->hartPolls = polls;
  m->hartRefusal = 0;
}
// Sent as two decimal digits, so 7 answers "?00HT07"; 0 returns to normal replies.
void SimModule_SetHartRefusal(SimModule* m, int number) { m->hartRefusal = number; }
std::string SimModule_LastHartRequest(const SimModule* m) { return m->hartRequest; }
std::vector<std::string> SimModule_Commands(const SimModule* m) { return m->commands; }
void SimModule_ClearCommands(SimModule* m) { m->commands.clear(); }

// Sets one property from text and answers whether key and value were understood; on false the
// module is unchanged.
bool SimModule_SetKnob(SimModule* m, const std::string& key, const std::string& value) {
  char* end = nullptr;
  long v = strtol(value.c_str(), &end, 0);
  // The whole value must be a number. Base 0 accepts decimal, 0x hex and, with a leading 0, octal,
  // so "010" is 8.
  bool number = end != value.c_str() && *end == '\0';
  if (key == "latency" && number && v >= 0) return SimModule_SetLatency(m, static_cast<uint32_t>(v)), true;
  if (key == "pieces" && number && v >= 1) return SimModule_SetPieces(m, static_cast<uint32_t>(v)), true;
  if (key == "inputs" && number) return SimModule_SetInputs(m, static_cast<uint32_t>(v)), true;
  if (key == "loop" && number) return SimModule_SetLoop(m, v != 0), true;
  if (key == "mode" && number) return SimModule_SetMode(m, static_cast<uint8_t>(v)), true;
  if (key.rfind("raw", 0) == 0 && number) {
    // The channel is part of the key, in decimal: "raw12" with "0x4000" sets channel 12.
    long ch = strtol(key.c_str() + 3, nullptr, 10);
    if (ch < 0 || ch >= 20) return false;
    SimModule_SetRaw(m, static_cast<uint32_t>(ch), static_cast<int16_t>(v));
    return true;
  }
  if (key.rfind("counter", 0) == 0 && number) {
    long ch = strtol(key.c_str() + 7, nullptr, 10);
    if (ch < 0 || ch >= 8) return false;
    SimModule_SetCounter(m, static_cast<uint32_t>(ch), static_cast<uint32_t>(v));
    return true;
  }
  if (key == "fault") {
    static const struct {
      const char* name;
      SimFault f;
    } kFaults[] = {{"none", SimFault::kNone},       {"silent", SimFault::kNoReply},
                   {"refuse", SimFault::kRefuse},   {"garbage", SimFault::kGarbage},
                   {"late", SimFault::kLate},       {"trailing", SimFault::kTrailing},
                   {"nocr", SimFault::kNoCr},       {"lead", SimFault::kWrongLead}};
    for (const auto& f : kFaults)
      if (value == f.name) return SimModule_SetFault(m, f.f), true;
  }
  return false;
}

// The first word is the model, the rest are key=value settings in any order, as in "9105 latency=5
// raw0=0x4000"; a repeated key keeps its last value. Returns nullptr for empty text, an unknown
// model or any word that is not understood.
SimModule* SimModule_FromText(const std::string& text) {
  std::istringstream in(text);
  std::string model;
  if (!(in >> model)) return nullptr;
  SimModule* m = SimModule_New(model);
  if (m == nullptr) return nullptr;
  std::string word;
  while (in >> word) {
    size_t eq = word.find('=');
    if (eq == std::string::npos || !SimModule_SetKnob(m, word.substr(0, eq), word.substr(eq + 1))) {
      // All or nothing: the half-configured module is freed here, because the caller gets no
      // pointer to it.
      SimModule_Delete(m);
      return nullptr;
    }
  }
  return m;
}
