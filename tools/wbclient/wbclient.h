// Workbench client: talks to a runtime's communication server over TCP or
// over a serial line. On the line every frame is followed by its CRC-16
// (the Modbus polynomial, initial value 0xFFFF), high byte first, and so is
// every answer.
//
// Written from the wire protocol alone. A frame is 'Z','9', a big-endian
// count L of the bytes after byte 3, the kind byte and its data. Status
// answers are 'Z','9',0,3,kind,status (BE16). Debugger requests (kind 1)
// carry an identifier, a sub-request, a data length (BE16) and the data; their
// answers the identifier, a status (0 ok, 255 failed), a length and the data.
// Variables are written, locked and unlocked, breakpoints set and the run
// controlled by one-shot code that the runtime appends and runs with its next
// cycle.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wb {

using Bytes = std::vector<uint8_t>;

// Storage classes of variables, with their query item codes.
enum class VarClass : uint8_t { Bit8 = 9, Bit16 = 10, Bit32 = 11, Bit64 = 12, Time = 13, String = 14 };

// Parses a class or type name: bool sint usint int uint dint udint real lint
// ulint lreal time string, or 8 16 32 64. False when unknown.
bool ParseVarClass(const std::string& text, VarClass* out, bool* isReal = nullptr,
                   bool* isLreal = nullptr, bool* isSigned = nullptr);

struct VarValue {
  bool locked = false;
  uint64_t raw = 0;       // numeric classes, zero-extended
  std::string text;       // STRING
};

struct AppStatus {
  uint16_t state = 0;     // state flags
  bool held = false;      // 0x08: held at a breakpoint or in single-step
  uint16_t heldProgram = 0;
  uint16_t heldPosition = 0;
  std::string name;
};

struct ErrorEvent {
  int16_t code = 0;
  int16_t argument = 0;
  int32_t value = 0;
};

// Breakpoint kinds of the set-breakpoint instruction.
enum class BreakKind : uint16_t { Clear = 0, Break = 1, Once = 2, Event = 3 };

// One-shot code: instruction words sent to the runtime.
class Code {
 public:
  Code& Word(uint16_t w) { words_.push_back(w); return *this; }
  Code& Write(VarClass c, uint16_t index, uint64_t raw, const std::string& text = {});
  Code& Lock(VarClass c, uint16_t index);
  Code& Unlock(VarClass c, uint16_t index);
  Code& UnlockAll() { return Word(554); }
  Code& SetBreakpoint(int16_t program, int16_t position, BreakKind kind) {
    return Word(527).Word(static_cast<uint16_t>(program)).Word(static_cast<uint16_t>(position))
        .Word(static_cast<uint16_t>(kind));
  }
  Code& ClearBreakpoints() { return SetBreakpoint(0, 0, BreakKind::Clear); }
  Code& Run() { return Word(258); }
  Code& Pause() { return Word(257); }
  Code& OneCycle() { return Word(259); }
  Code& Step() { return Word(525); }
  const std::vector<uint16_t>& words() const { return words_; }

 private:
  std::vector<uint16_t> words_;
};

class Client {
 public:
  Client() = default;
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects within timeoutMs. `local` (optional) is the local address to bind.
  bool Connect(const std::string& address, uint16_t port, int timeoutMs = 3000,
               const std::string& local = {});
  // Opens a serial device (raw, 8N1 at baud) in place of a connection.
  bool OpenSerial(const std::string& device, int baud = 115200, int timeoutMs = 3000);
  void Close();
  bool connected() const { return fd_ >= 0; }
  void set_timeout(int ms) { timeoutMs_ = ms; }
  // What went wrong with the last request: a transport failure, or, when
  // answered() is true, what the runtime's refusal means.
  const std::string& error() const { return error_; }
  bool answered() const { return answered_; }
  // The failure byte of the last refused one-shot code (0: none).
  uint8_t codeError() const { return codeError_; }
  // Called after every piece of a download or of an upload file transfer with
  // the bytes moved so far and the total; none unless set.
  using ProgressFn = void (*)(void* context, uint64_t done, uint64_t total);
  void set_progress(ProgressFn fn, void* context) {
    progress_ = fn;
    progressContext_ = context;
  }
  int fd() const { return fd_; }
  // Sends bytes as they stand, within the time-out.
  bool SendRaw(const Bytes& b) { return SendAll(b); }

  // Sends one frame and reads the answer frame (whole, header included).
  bool Exchange(uint8_t kind, const Bytes& data, Bytes* answer);
  // A request answered by a status frame: the status, or -1 on a failure.
  int StatusRequest(uint8_t kind, const Bytes& data);

  int Check(uint16_t value = 1);                       // kind 21
  // Download of the code file (file 1) or the update file (file 3) in pieces.
  int DownloadOpen(uint8_t file);
  int DownloadWrite(uint8_t file, const uint8_t* bytes, size_t n);
  int DownloadClose(uint8_t file, const std::string& name);
  // Open, pieces of `piece` bytes, close; answers the first nonzero status.
  int Download(uint8_t file, const Bytes& image, size_t piece, const std::string& name);
  int Stop();
  int ColdStart(const std::string& name, bool stopped = false);
  int HotStart(const std::string& name);
  int Change(const std::string& name);

  // Upload file transfer (kind 19), one sub-command per request: -1 on a
  // transport failure or a malformed answer, else the answer's status, with
  // *answerData its data.
  int FileRequest(uint8_t sub, const Bytes& data, Bytes* answerData);
  // Stores content as the runtime's upload file in pieces of at most `piece`
  // bytes (create, writes, close); *checksum = the one the close answered.
  // Answers the first nonzero status (or -1).
  int UploadStore(const Bytes& content, size_t piece, uint32_t* checksum);
  // Reads the upload file back whole (open, reads to count 0, close).
  int UploadFetch(Bytes* content, uint32_t* checksum);

  // One debugger sub-request: false on a transport failure; *status and *data
  // are the answer's.
  bool Debug(uint8_t sub, const Bytes& data, uint8_t* status, Bytes* answerData);
  // Connection check (sub-request 1).
  bool DebugCheck(uint32_t value, uint8_t* status, Bytes* data);
  // Multi-item query; items are (code, parameter). *answer: the answer data.
  bool Query(const std::vector<std::pair<uint8_t, uint16_t>>& items, Bytes* answer);
  bool ReadVar(VarClass c, uint16_t index, VarValue* out);
  bool ReadStatus(AppStatus* out);
  bool PopError(ErrorEvent* out);
  // Identification item (query item 0).
  bool ReadIdent(uint16_t item, Bytes* out);
  // Appends one-shot code; false when refused (no room).
  bool RunCode(const Code& code);
  bool WriteVar(VarClass c, uint16_t index, uint64_t raw, const std::string& text = {}) {
    return RunCode(Code().Write(c, index, raw, text));
  }
  bool LockVar(VarClass c, uint16_t index) { return RunCode(Code().Lock(c, index)); }
  bool UnlockVar(VarClass c, uint16_t index) { return RunCode(Code().Unlock(c, index)); }
  // Variable subscription for an event-server client slot (1 to 32): the
  // runtime then sends the variable's values as events to that slot.
  // typeCode: 1 BOOL, 2 DINT, 3 REAL, 4 TIME, 5 STRING, 10 SINT, 11 INT,
  // 12 LINT, 13 LREAL, 14 USINT, 15 UINT, 16 UDINT, 17 ULINT. *refused: the
  // runtime's answer for the variable (0 subscribed).
  bool Subscribe(uint8_t typeCode, uint16_t index, uint16_t slot, uint8_t* refused);
  bool Unsubscribe(uint8_t typeCode, uint16_t index, uint16_t slot);
  // Raw read of a database table (0..39), the database (255) or the STRING
  // capacity list (254). The check value is fetched first. *err: 0 success,
  // else the runtime's error byte.
  bool ReadRaw(uint8_t source, uint32_t offset, uint16_t length, Bytes* out, uint8_t* err);

 private:
  bool SendAll(const Bytes& b);
  bool ReadExact(uint8_t* p, size_t n);
  // A refusal of the runtime: error() says what it means.
  bool Refused(const std::string& meaning) {
    error_ = meaning;
    answered_ = true;
    return false;
  }
  void Progress(uint64_t done, uint64_t total) {
    if (progress_ != nullptr) progress_(progressContext_, done, total);
  }
  int fd_ = -1;
  bool serial_ = false;
  int timeoutMs_ = 3000;
  uint8_t nextId_ = 1;
  std::string error_;
  bool answered_ = false;
  uint8_t codeError_ = 0;
  ProgressFn progress_ = nullptr;
  void* progressContext_ = nullptr;
};

// Transfer checksum of the upload file: reflected CRC-32, polynomial
// 0xA000A001, initial value 0xFFFFFFFF, no final inversion.
uint32_t UploadChecksum(const Bytes& bytes);

// Parses the data of item answers one by one (for Query callers).
// CRC-16 of the serial frames.
uint16_t Crc16(const uint8_t* bytes, size_t n);

class ItemReader {
 public:
  explicit ItemReader(const Bytes& data) : d_(data) {}
  bool Take(size_t n, const uint8_t** p);
  bool U8(uint8_t* v);
  bool BE16(uint16_t* v);
  bool BE32(uint32_t* v);
  bool BE64(uint64_t* v);
  size_t left() const { return d_.size() - pos_; }

 private:
  const Bytes& d_;
  size_t pos_ = 0;
};

}  // namespace wb
