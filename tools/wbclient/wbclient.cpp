// Workbench client (see wbclient.h).
#include "tools/wbclient/wbclient.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include "tools/wbclient/answers.h"

namespace wb {

namespace {

constexpr uint8_t kDebugKind = 1;
constexpr uint8_t kSubCheck = 1, kSubQuery = 2, kSubCode = 3, kSubRaw = 8;
constexpr uint8_t kFileKind = 19;
constexpr uint8_t kFileCreate = 1, kFileWrite = 2, kFileCloseWrite = 3, kFileOpenRead = 4,
                  kFileRead = 5, kFileCloseRead = 6;

// High byte first, whatever the host's byte order: 0x1234 is appended as 12 34. The casts drop the
// upper bits on purpose.
void PutBE16(Bytes* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v >> 8));
  b->push_back(static_cast<uint8_t>(v));
}
void PutBE32(Bytes* b, uint32_t v) {
  PutBE16(b, static_cast<uint16_t>(v >> 16));
  PutBE16(b, static_cast<uint16_t>(v));
}
uint16_t GetBE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// Download request body: file selector, data length, name and its NUL, data.
Bytes DownloadBody(uint8_t file, const std::string& name, const uint8_t* data, size_t n) {
  Bytes b{file};
  PutBE32(&b, static_cast<uint32_t>(n));
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  if (n != 0) b.insert(b.end(), data, data + n);
  return b;
}

// Body shared by the stop, start and change requests: a leading byte, the option as 0 or 1, then
// the name with its NUL. An empty name still leaves the NUL, so Stop sends three zero bytes.
Bytes StartBody(uint8_t first, bool option, const std::string& name) {
  Bytes b{first, static_cast<uint8_t>(option ? 1 : 0)};
  b.insert(b.end(), name.begin(), name.end());
  b.push_back(0);
  return b;
}

// Opcodes of the immediate loads, locks and unlocks per storage class.
struct ClassOps {
  uint16_t load, lock, unlock;
};
ClassOps OpsOf(VarClass c) {
  switch (c) {
    case VarClass::Bit8: return {404, 265, 266};
    case VarClass::Bit16: return {267, 269, 270};
    case VarClass::Bit32: return {271, 273, 274};
    case VarClass::Bit64: return {316, 318, 319};
    case VarClass::Time: return {279, 281, 282};
    case VarClass::String: return {408, 410, 411};
  }
  // Reached only for a value outside the enumeration.
  return {0, 0, 0};
}

}  // namespace

// Matches the name without regard to case. The three flag pointers may be null, but out may not.
// On an unknown name nothing is written, so the caller's values stand.
bool ParseVarClass(const std::string& t, VarClass* out, bool* isReal, bool* isLreal,
                   bool* isSigned) {
  struct Row {
    const char* name;
    VarClass c;
    bool real, lreal, sign;
  } rows[] = {
      {"bool", VarClass::Bit8, false, false, false},  {"8", VarClass::Bit8, false, false, false},
      {"sint", VarClass::Bit8, false, false, true},   {"usint", VarClass::Bit8, false, false, false},
      {"int", VarClass::Bit16, false, false, true},   {"uint", VarClass::Bit16, false, false, false},
      {"16", VarClass::Bit16, false, false, false},   {"dint", VarClass::Bit32, false, false, true},
      {"udint", VarClass::Bit32, false, false, false}, {"32", VarClass::Bit32, false, false, true},
      {"real", VarClass::Bit32, true, false, true},   {"lint", VarClass::Bit64, false, false, true},
      {"ulint", VarClass::Bit64, false, false, false}, {"64", VarClass::Bit64, false, false, true},
      {"lreal", VarClass::Bit64, false, true, true},  {"time", VarClass::Time, false, false, false},
      {"string", VarClass::String, false, false, false},
  };
  for (const Row& r : rows) {
    if (strcasecmp(t.c_str(), r.name) == 0) {
      *out = r.c;
      if (isReal) *isReal = r.real;
      if (isLreal) *isLreal = r.lreal;
      if (isSigned) *isSigned = r.sign;
      return true;
    }
  }
  return false;
}

// Appends one load instruction: opcode, variable index, then the value as 16-bit words. How many
// value words follow depends on the class, so the stream can be split up only by knowing each
// opcode. text matters for strings alone, raw for the other classes.
Code& Code::Write(VarClass c, uint16_t index, uint64_t raw, const std::string& text) {
  Word(OpsOf(c).load).Word(index);
  switch (c) {
    case VarClass::Bit8: return Word(static_cast<uint16_t>(raw & 0xFF));
    case VarClass::Bit16: return Word(static_cast<uint16_t>(raw));
    case VarClass::Bit32:
    case VarClass::Time:
      // High word first: 0x12345678 becomes 0x1234, 0x5678.
      return Word(static_cast<uint16_t>(raw >> 16)).Word(static_cast<uint16_t>(raw));
    case VarClass::Bit64:
      // The shifts run 48, 32, 16, 0, which again puts the highest word first.
      for (int s = 48; s >= 0; s -= 16) Word(static_cast<uint16_t>(raw >> s));
      return *this;
    case VarClass::String: {
      // Strings are cut at 255 characters without an error. Each character takes a whole word, so
      // "AB" adds 2, 65, 66 after the index.
      size_t n = text.size() > 255 ? 255 : text.size();
      Word(static_cast<uint16_t>(n));
      for (size_t i = 0; i < n; ++i) Word(static_cast<uint8_t>(text[i]));
      return *this;
    }
  }
  return *this;
}

Code& Code::Lock(VarClass c, uint16_t index) { return Word(OpsOf(c).lock).Word(index); }
Code& Code::Unlock(VarClass c, uint16_t index) { return Word(OpsOf(c).unlock).Word(index); }

// Bitwise CRC with the register starting at 0xFFFF and shifting right, the same calculation as the
// Modbus CRC-16. With n zero it returns 0xFFFF. Exchange sends the result high byte first, unlike
// Modbus.
uint16_t Crc16(const uint8_t* bytes, size_t n) {
  uint16_t crc = 0xFFFF;
  for (size_t i = 0; i < n; ++i) {
    crc ^= bytes[i];
    for (int b = 0; b < 8; ++b) crc = (crc & 1) ? static_cast<uint16_t>(crc >> 1 ^ 0xA001) : crc >> 1;
  }
  return crc;
}

Client::~Client() { Close(); }

// May be called repeatedly, or with nothing open. OpenSerial and Connect call it first, so a
// client holds one descriptor at most, and clearing serial_ lets Connect start in socket mode.
void Client::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
  serial_ = false;
}

bool Client::OpenSerial(const std::string& device, int baud, int timeoutMs) {
  Close();
  timeoutMs_ = timeoutMs;
  static const struct {
    int rate;
    speed_t speed;
  } kBauds[] = {{300, B300},     {600, B600},     {1200, B1200},   {2400, B2400},
                {4800, B4800},   {9600, B9600},   {19200, B19200}, {38400, B38400},
                {57600, B57600}, {115200, B115200}};
  // Zero stands for "not found"; it is the value of B0, which the table leaves out.
  speed_t speed = 0;
  for (const auto& b : kBauds) {
    if (b.rate == baud) speed = b.speed;
  }
  if (speed == 0) {
    error_ = "unsupported baud rate " + std::to_string(baud);
    return false;
  }
  // O_NONBLOCK keeps open from waiting for a carrier and lets SendAll and ReadExact do their own
  // waiting with poll. O_NOCTTY stops the line from becoming the controlling terminal.
  int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    error_ = device + ": " + std::strerror(errno);
    return false;
  }
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    error_ = device + ": not a serial device";
    close(fd);
    return false;
  }
  cfmakeraw(&t);
  // CLOCAL ignores the modem control lines, so a cable without carrier detect works; CREAD turns
  // the receiver on.
  t.c_cflag |= CLOCAL | CREAD;
  // With both at zero, read returns at once, giving 0 when no byte has arrived. ReadExact relies
  // on this to tell a quiet line from an error.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  tcsetattr(fd, TCSANOW, &t);
  tcflush(fd, TCIOFLUSH);
  // Stored only once the line is set up, so a failed open leaves the client closed and Exchange
  // answers "not connected".
  fd_ = fd;
  serial_ = true;
  return true;
}

bool Client::Connect(const std::string& address, uint16_t port, int timeoutMs,
                     const std::string& local) {
  Close();
  timeoutMs_ = timeoutMs;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (inet_pton(AF_INET, address.c_str(), &to.sin_addr) != 1) {
    error_ = "not an IPv4 address: " + address;
    return false;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error_ = std::strerror(errno);
    return false;
  }
  // A local address picks the interface the connection leaves from. The port stays 0, so the
  // system chooses one.
  if (!local.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (inet_pton(AF_INET, local.c_str(), &from.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      error_ = "cannot bind local address " + local;
      close(fd);
      return false;
    }
  }
  // Set before connect so that the call returns with EINPROGRESS and the wait below is bounded by
  // timeoutMs. The socket stays non-blocking for the later transfers.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS) {
    error_ = std::strerror(errno);
    close(fd);
    return false;
  }
  pollfd p{fd, POLLOUT, 0};
  int err = 0;
  socklen_t len = sizeof err;
  // A socket turns writable when the attempt ends, whether it succeeded or not, so SO_ERROR has to
  // be asked for the outcome. On a timeout err is still 0, which selects the other message.
  if (poll(&p, 1, timeoutMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 ||
      err != 0) {
    error_ = err != 0 ? std::strerror(err) : "connect timed out";
    close(fd);
    return false;
  }
  int one = 1;
  // Requests are small and each waits for its answer, so they should leave at once rather than be
  // held back to fill a packet.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fd_ = fd;
  return true;
}

bool Client::SendAll(const Bytes& b) {
  size_t done = 0;
  // One deadline covers the whole buffer. Partial writes do not extend it.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
  while (done < b.size()) {
    // MSG_NOSIGNAL turns a closed connection into an EPIPE error instead of a signal that would
    // end the process. A serial device is no socket and needs write.
    ssize_t r = serial_ ? write(fd_, b.data() + done, b.size() - done)
                        : send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      error_ = std::string("send: ") + std::strerror(errno);
      return false;
    }
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now()).count());
    pollfd p{fd_, POLLOUT, 0};
    if (left <= 0 || poll(&p, 1, left) != 1) {
      error_ = "send timed out";
      return false;
    }
  }
  return true;
}

// Fills p completely or fails. The deadline is set anew on each call, so Exchange grants the full
// timeout separately to the header, the body and the CRC.
bool Client::ReadExact(uint8_t* p, size_t n) {
  size_t done = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs_);
  while (done < n) {
    ssize_t r = serial_ ? read(fd_, p + done, n - done) : recv(fd_, p + done, n - done, 0);
    if (r > 0) {
      done += static_cast<size_t>(r);
      continue;
    }
    // A read that returns 0 does not set errno, so without this line the test below would look at
    // an old value.
    if (r == 0 && serial_) errno = EAGAIN;  // nothing yet on the line
    if (r == 0 && !serial_) {
      error_ = "connection closed by the runtime";
      return false;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      error_ = std::string("receive: ") + std::strerror(errno);
      return false;
    }
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    end - std::chrono::steady_clock::now()).count());
    pollfd q{fd_, POLLIN, 0};
    if (left <= 0 || poll(&q, 1, left) != 1) {
      error_ = "no answer in time";
      return false;
    }
  }
  return true;
}

// Sends one frame and waits for its answer. A frame is 'Z' '9', a 16-bit length, the kind and the
// data, followed on a serial line by a CRC. The length counts the kind byte: Check(0x1234) sends
// 5A 39 00 03 15 12 34. On success the answer keeps its header but not the CRC, so the kind is at
// offset 4 and callers read from offset 5.
bool Client::Exchange(uint8_t kind, const Bytes& data, Bytes* answer) {
  // Cleared before the first way out, so that a failure here does not leave the flag set from an
  // earlier exchange.
  answered_ = false;
  if (fd_ < 0) {
    error_ = "not connected";
    return false;
  }
  // The extra 1 is the kind byte, which leaves 1023 bytes for data.
  if (data.size() + 1 > 1024) {
    error_ = "request too long";
    return false;
  }
  Bytes f{'Z', '9'};
  PutBE16(&f, static_cast<uint16_t>(data.size() + 1));
  f.push_back(kind);
  f.insert(f.end(), data.begin(), data.end());
  if (serial_) {
    // The CRC covers the frame from the 'Z' onwards and is computed before its own two bytes are
    // appended.
    PutBE16(&f, Crc16(f.data(), f.size()));
    tcflush(fd_, TCIFLUSH);  // nothing left over from an earlier exchange
  }
  if (!SendAll(f)) return false;
  uint8_t h[4];
  if (!ReadExact(h, 4)) return false;
  if (h[0] != 'Z' || h[1] != '9') {
    error_ = "answer without the Z9 header";
    return false;
  }
  uint16_t len = GetBE16(h + 2);
  // Tested before the buffer is sized from it, so that a garbled length fails at once instead of
  // leading to a wait for bytes that will not come.
  if (len > 1024) {
    error_ = "answer longer than a frame";
    return false;
  }
  answer->assign(h, h + 4);
  answer->resize(4 + len);
  if (!ReadExact(answer->data() + 4, len)) return false;
  if (serial_) {
    uint8_t crc[2];
    if (!ReadExact(crc, 2)) return false;
    if (GetBE16(crc) != Crc16(answer->data(), answer->size())) {
      error_ = "answer with a wrong CRC";
      return false;
    }
  }
  // The length is tested first because an empty body has no byte at offset 4.
  if (len == 0 || (*answer)[4] != kind) {
    error_ = "answer of another kind";
    return false;
  }
  return true;
}

// Returns the runtime's status, 0 to 65535, or -1 with error_ set when there was no proper answer.
// The two ranges do not overlap, so callers can tell a refusal from a failed exchange.
int Client::StatusRequest(uint8_t kind, const Bytes& data) {
  Bytes a;
  if (!Exchange(kind, data, &a)) return -1;
  // Four header bytes, the kind and a 16-bit status.
  if (a.size() != 7) {
    error_ = "not a status answer";
    return -1;
  }
  return GetBE16(a.data() + 5);
}

int Client::Check(uint16_t value) {
  Bytes d;
  PutBE16(&d, value);
  return StatusRequest(21, d);
}

int Client::DownloadOpen(uint8_t file) { return StatusRequest(2, DownloadBody(file, "", nullptr, 0)); }

int Client::DownloadWrite(uint8_t file, const uint8_t* bytes, size_t n) {
  return StatusRequest(3, DownloadBody(file, "", bytes, n));
}

int Client::DownloadClose(uint8_t file, const std::string& name) {
  return StatusRequest(4, DownloadBody(file, name, nullptr, 0));
}

// Opens, writes the pieces in order, then closes. The first non-zero status ends the sequence and
// is returned, so the close, which carries the name, goes out only after the pieces were accepted.
// An empty image is opened and closed with no write between.
int Client::Download(uint8_t file, const Bytes& image, size_t piece, const std::string& name) {
  // The body adds 6 bytes (selector, length, the empty name's NUL) to the
  // piece inside a frame of at most 1024 bytes after the header.
  if (piece == 0 || piece > 1017) piece = 1017;
  int st = DownloadOpen(file);
  if (st != 0) return st;
  for (size_t at = 0; at < image.size(); at += piece) {
    // The last piece may be shorter: 2500 bytes go as 1017, 1017 and 466.
    size_t n = image.size() - at < piece ? image.size() - at : piece;
    st = DownloadWrite(file, image.data() + at, n);
    if (st != 0) return st;
    Progress(at + n, image.size());
  }
  return DownloadClose(file, name);
}

// Puts the sub-command before the data and expects it back. In the answer the status is at offset
// 5, the sub-command at 7 and the data from 8. Returns the status, or -1 with error_ set;
// answerData is written only when the answer has that form.
int Client::FileRequest(uint8_t sub, const Bytes& data, Bytes* answerData) {
  Bytes body{sub};
  body.insert(body.end(), data.begin(), data.end());
  Bytes a;
  if (!Exchange(kFileKind, body, &a)) return -1;
  if (a.size() < 8 || a[7] != sub) {
    error_ = "not a file transfer answer";
    return -1;
  }
  answerData->assign(a.begin() + 8, a.end());
  return GetBE16(a.data() + 5);
}

namespace {

// The BE32 answer of an open or a close.
int Word32Answer(int st, const Bytes& data, uint32_t* out, std::string* error) {
  // A refusal or failed exchange passes straight through, leaving *out untouched.
  if (st != 0) return st;
  if (data.size() != 4) {
    *error = "answer without its 32-bit value";
    return -1;
  }
  *out = static_cast<uint32_t>(GetBE16(data.data())) << 16 | GetBE16(data.data() + 2);
  return 0;
}

}  // namespace

// Announces the total size and the name, writes the pieces, and gets the checksum from the answer
// to the close. The loop stops at the first non-zero status, which is then returned without a
// close.
int Client::UploadStore(const Bytes& content, size_t piece, uint32_t* checksum) {
  // Sub-command and count take 3 bytes of the 1023 after the kind.
  if (piece == 0 || piece > 1020) piece = 1020;
  Bytes create;
  PutBE32(&create, static_cast<uint32_t>(content.size()));
  for (char ch : std::string("z9.upl")) create.push_back(static_cast<uint8_t>(ch));
  create.push_back(0);
  Bytes data;
  int st = FileRequest(kFileCreate, create, &data);
  for (size_t at = 0; st == 0 && at < content.size(); at += piece) {
    const size_t n = content.size() - at < piece ? content.size() - at : piece;
    Bytes w;
    PutBE16(&w, static_cast<uint16_t>(n));
    w.insert(w.end(), content.begin() + static_cast<long>(at), content.begin() + static_cast<long>(at + n));
    st = FileRequest(kFileWrite, w, &data);
    if (st == 0) Progress(at + n, content.size());
  }
  if (st != 0) return st;
  // data is taken by reference, so Word32Answer looks at it after FileRequest has filled it, in
  // whatever order the arguments are evaluated.
  return Word32Answer(FileRequest(kFileCloseWrite, {}, &data), data, checksum, &error_);
}

// Reads back the file that UploadStore writes. The open answers the size, the reads go on until a
// piece with count 0, and the close answers the checksum. The checksum is handed over as received;
// comparing it is left to the caller. After a failure *content may hold part of the file.
int Client::UploadFetch(Bytes* content, uint32_t* checksum) {
  const std::string name = "z9.upl";
  Bytes open(name.begin(), name.end());
  open.push_back(0);
  Bytes data;
  uint32_t size = 0;
  int st = Word32Answer(FileRequest(kFileOpenRead, open, &data), data, &size, &error_);
  if (st != 0) return st;
  content->clear();
  for (;;) {
    st = FileRequest(kFileRead, {}, &data);
    if (st != 0) return st;
    // A piece starts with its own 16-bit count, which has to match the bytes that came. The size
    // test comes first so that the count can be read.
    if (data.size() < 2 || data.size() != 2u + GetBE16(data.data())) {
      error_ = "read answer with a wrong count";
      return -1;
    }
    if (data.size() == 2) break;
    // Never more than the open announced: a runtime that goes on sending
    // cannot make the client grow without end.
    if (data.size() - 2 > size - content->size()) {
      error_ = "read back more than the size the open answered";
      return -1;
    }
    content->insert(content->end(), data.begin() + 2, data.end());
    Progress(content->size(), size);
  }
  st = Word32Answer(FileRequest(kFileCloseRead, {}, &data), data, checksum, &error_);
  // Catches the opposite case, an empty piece that came before the announced size was reached.
  if (st == 0 && content->size() != size) {
    error_ = "read back a size other than the open answered";
    return -1;
  }
  return st;
}

// Works like Crc16 but with a 32-bit register and another polynomial, and without a final
// inversion, so zlib's crc32 gives different values. Empty input returns 0xFFFFFFFF.
uint32_t UploadChecksum(const Bytes& bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) {
    c ^= b;
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ 0xA000A001u : c >> 1;
  }
  return c;
}

int Client::Stop() { return StatusRequest(5, StartBody(0, false, "")); }
// The leading byte is 1 here and 0 in the other three requests; stopped travels in the option
// byte.
int Client::ColdStart(const std::string& name, bool stopped) {
  return StatusRequest(6, StartBody(1, stopped, name));
}
int Client::HotStart(const std::string& name) { return StatusRequest(7, StartBody(0, false, name)); }
int Client::Change(const std::string& name) { return StatusRequest(8, StartBody(0, false, name)); }

// Wraps a sub-command in a debugger request of id, sub-command, 16-bit length and data. In the
// answer the id is at offset 5, the status at 6, the length at 7 and the data from 9. True means
// that a well-formed answer came, not that the runtime agreed: callers still have to look at
// *status.
bool Client::Debug(uint8_t sub, const Bytes& data, uint8_t* status, Bytes* answerData) {
  uint8_t id = nextId_++;
  Bytes req{id, sub};
  PutBE16(&req, static_cast<uint16_t>(data.size()));
  req.insert(req.end(), data.begin(), data.end());
  Bytes a;
  if (!Exchange(kDebugKind, req, &a)) return false;
  // Seven bytes is the size of a plain status answer, used here for a refusal. It must be tested
  // before the minimum of 9, which would report it as a short answer.
  if (a.size() == 7) return Refused(DebugRefusal(GetBE16(a.data() + 5)));
  if (a.size() < 9) {
    error_ = "short debugger answer";
    return false;
  }
  // The id is one byte and wraps after 255, which is enough to tell an answer from that of the
  // request before it.
  if (a[5] != id) {
    error_ = "debugger answer for another request";
    return false;
  }
  uint16_t n = GetBE16(a.data() + 7);
  if (static_cast<size_t>(n) + 9 != a.size()) {
    error_ = "debugger answer length does not match its frame";
    return false;
  }
  *status = a[6];
  answerData->assign(a.begin() + 9, a.end());
  return true;
}

namespace {
constexpr uint8_t kSubSubscribe = 4, kSubUnsubscribe = 5;

// One-variable list of a subscription request.
Bytes SubscriptionList(uint8_t typeCode, uint16_t index, uint16_t slot, bool subscribe) {
  Bytes d{1, typeCode};
  PutBE16(&d, index);
  PutBE16(&d, slot);
  if (subscribe) d.push_back(0);  // no further words
  return d;
}
}  // namespace

// True means the subscription was answered, and *refused then holds the runtime's byte for this
// variable, so a caller has to test both. On false *refused is not written.
bool Client::Subscribe(uint8_t typeCode, uint16_t index, uint16_t slot, uint8_t* refused) {
  uint8_t status = 0;
  Bytes a;
  if (!Debug(kSubSubscribe, SubscriptionList(typeCode, index, slot, true), &status, &a)) return false;
  if (status != 0) return Refused("no application is loaded");
  if (a.size() != 5 || a[0] != 1) {
    error_ = "malformed subscription answer";
    return false;
  }
  *refused = a[4];
  return true;
}

bool Client::Unsubscribe(uint8_t typeCode, uint16_t index, uint16_t slot) {
  uint8_t status = 0;
  Bytes a;
  if (!Debug(kSubUnsubscribe, SubscriptionList(typeCode, index, slot, false), &status, &a)) return false;
  return status == 0 || Refused("refused (" + std::to_string(status) + ")");
}

bool Client::DebugCheck(uint32_t value, uint8_t* status, Bytes* data) {
  Bytes d;
  PutBE32(&d, value);
  return Debug(kSubCheck, d, status, data);
}

bool Client::Query(const std::vector<std::pair<uint8_t, uint16_t>>& items, Bytes* answer) {
  // The count travels in one byte, so a list can hold at most 255 items. Each item adds three
  // bytes, a code and a 16-bit parameter.
  Bytes d{static_cast<uint8_t>(items.size())};
  for (const auto& [code, p] : items) {
    d.push_back(code);
    PutBE16(&d, p);
  }
  uint8_t st = 0;
  if (!Debug(kSubQuery, d, &st, answer)) return false;
  if (st != 0) return Refused("the runtime could not answer the query");
  // The answer opens with the number of items. The callers read past it with an ItemReader and
  // rely on this check.
  if (answer->empty() || (*answer)[0] != items.size()) {
    error_ = "query answered another item count";
    return false;
  }
  return true;
}

bool Client::ReadVar(VarClass c, uint16_t index, VarValue* out) {
  Bytes a;
  // The class's numeric value doubles as the item code, so changing the enumerators would change
  // the request.
  if (!Query({{static_cast<uint8_t>(c), index}}, &a)) return false;
  ItemReader r(a);
  uint8_t count, code, lock;
  uint16_t p;
  // An item repeats its code and index, then gives the lock byte; the value comes after that in a
  // size set by the class.
  if (!r.U8(&count) || !r.U8(&code) || !r.BE16(&p) || !r.U8(&lock)) {
    error_ = "short item answer";
    return false;
  }
  out->locked = lock != 0;
  out->raw = 0;
  out->text.clear();
  bool ok = true;
  switch (c) {
    case VarClass::Bit8: {
      uint8_t v = 0;
      ok = r.U8(&v);
      out->raw = v;
      break;
    }
    case VarClass::Bit16: {
      uint16_t v = 0;
      ok = r.BE16(&v);
      out->raw = v;
      break;
    }
    case VarClass::Bit32:
    case VarClass::Time: {
      uint32_t v = 0;
      ok = r.BE32(&v);
      out->raw = v;
      break;
    }
    case VarClass::Bit64:
      ok = r.BE64(&out->raw);
      break;
    case VarClass::String: {
      uint8_t n;
      const uint8_t* s;
      // The length byte has to be read before Take can use it, which && guarantees. s points into
      // the reader's data, so the characters are copied out before the function returns.
      ok = r.U8(&n) && r.Take(n, &s);
      if (ok) out->text.assign(reinterpret_cast<const char*>(s), n);
      break;
    }
  }
  if (!ok) error_ = "short item answer";
  return ok;
}

bool Client::ReadStatus(AppStatus* out) {
  Bytes a;
  // Two items in one query, answered in the same order: first the name, then the state word.
  if (!Query({{1, 0}, {2, 0}}, &a)) return false;
  ItemReader r(a);
  uint8_t count, code, n;
  uint16_t p;
  const uint8_t *s, *nul;
  // The length n leaves out the terminating NUL, so one more byte is taken to reach the next item.
  if (!r.U8(&count) || !r.U8(&code) || !r.BE16(&p) || !r.U8(&n) || !r.Take(n, &s) ||
      !r.Take(1, &nul)) {
    error_ = "short status answer";
    return false;
  }
  out->name.assign(reinterpret_cast<const char*>(s), n);
  if (!r.U8(&code) || !r.BE16(&p) || !r.BE16(&out->state)) {
    error_ = "short status answer";
    return false;
  }
  // Bit 0x08 of the state says that two more words follow. For state 0x0009 the program and
  // position are read; for 0x0001 they are not there and both fields stay 0.
  out->held = (out->state & 0x08) != 0;
  out->heldProgram = out->heldPosition = 0;
  if (out->held && (!r.BE16(&out->heldProgram) || !r.BE16(&out->heldPosition))) {
    error_ = "short status answer";
    return false;
  }
  return true;
}

bool Client::PopError(ErrorEvent* out) {
  Bytes a;
  if (!Query({{16, 0}}, &a)) return false;
  ItemReader r(a);
  uint8_t count, code;
  uint16_t p, c, arg;
  uint32_t v;
  if (!r.U8(&count) || !r.U8(&code) || !r.BE16(&p) || !r.BE16(&c) || !r.BE16(&arg) ||
      !r.BE32(&v)) {
    error_ = "short error answer";
    return false;
  }
  // The fields arrive as unsigned words and are reinterpreted as signed: 0xFFFF becomes -1.
  out->code = static_cast<int16_t>(c);
  out->argument = static_cast<int16_t>(arg);
  out->value = static_cast<int32_t>(v);
  return true;
}

bool Client::ReadIdent(uint16_t item, Bytes* out) {
  Bytes a;
  // The wanted identification item goes in the parameter field, with item code 0.
  if (!Query({{0, item}}, &a)) return false;
  ItemReader r(a);
  uint8_t count, code, n;
  uint16_t p;
  const uint8_t* s;
  if (!r.U8(&count) || !r.U8(&code) || !r.BE16(&p) || !r.U8(&n) || !r.Take(n, &s)) {
    error_ = "short identification answer";
    return false;
  }
  out->assign(s, s + n);
  return true;
}

bool Client::RunCode(const Code& code) {
  Bytes d;
  for (uint16_t w : code.words()) PutBE16(&d, w);
  uint8_t st = 0;
  Bytes a;
  // Reset before the request, so that an exchange that fails does not leave the number of an
  // earlier run.
  codeError_ = 0;
  if (!Debug(kSubCode, d, &st, &a)) return false;
  if (st == 0) return true;
  // A refusal may carry one byte with the error number. Data of another length counts as number 0.
  codeError_ = a.size() == 1 ? a[0] : 0;
  const char* meaning = DebugErrorMeaning(codeError_);
  if (meaning == nullptr) return Refused("the runtime refused the one-shot code");
  return Refused(std::string(meaning) + " (" + std::to_string(codeError_) + ")");
}

// Has two kinds of success. *err zero means that *out holds the bytes; otherwise *err is the
// runtime's error number and *out is empty. False means that no usable answer came.
bool Client::ReadRaw(uint8_t source, uint32_t offset, uint16_t length, Bytes* out, uint8_t* err) {
  Bytes a;
  uint32_t check = 0;
  // Item 6 yields a 32-bit value that is sent back with the read request. If the query fails, the
  // request still goes out, with 0 in its place.
  if (Query({{6, 0}}, &a)) {
    ItemReader r(a);
    uint8_t count, code;
    uint16_t p;
    if (!r.U8(&count) || !r.U8(&code) || !r.BE16(&p) || !r.BE32(&check)) check = 0;
  }
  Bytes d{source};
  PutBE32(&d, offset);
  PutBE16(&d, length);
  PutBE32(&d, check);
  uint8_t st = 0;
  if (!Debug(kSubRaw, d, &st, &a)) return false;
  if (a.size() == 1) {
    *err = a[0];
    out->clear();
    return true;
  }
  // Eight bytes come before the data: a zero first and the data's length in the last two. The
  // total must match that length exactly.
  if (a.size() < 8 || a[0] != 0 || a.size() != 8u + GetBE16(a.data() + 6)) {
    error_ = "malformed raw read answer";
    return false;
  }
  *err = 0;
  out->assign(a.begin() + 8, a.end());
  return true;
}

// Hands out a pointer into the reader's data without copying, so it must not outlive that data.
// When too few bytes are left, neither the position nor *p changes. The other readers are built on
// this one bounds check.
bool ItemReader::Take(size_t n, const uint8_t** p) {
  if (left() < n) return false;
  *p = d_.data() + pos_;
  pos_ += n;
  return true;
}
bool ItemReader::U8(uint8_t* v) {
  const uint8_t* p;
  if (!Take(1, &p)) return false;
  *v = *p;
  return true;
}
bool ItemReader::BE16(uint16_t* v) {
  const uint8_t* p;
  if (!Take(2, &p)) return false;
  *v = GetBE16(p);
  return true;
}
// If the second half is missing, the first is already consumed although *v is untouched. A reader
// that has failed once should not be read further, and the callers stop there.
bool ItemReader::BE32(uint32_t* v) {
  uint16_t h, l;
  if (!BE16(&h) || !BE16(&l)) return false;
  *v = static_cast<uint32_t>(h) << 16 | l;
  return true;
}
// Two BE32 reads, high half first. The cast comes before the shift because shifting a 32-bit value
// by 32 is undefined.
bool ItemReader::BE64(uint64_t* v) {
  uint32_t h, l;
  if (!BE32(&h) || !BE32(&l)) return false;
  *v = static_cast<uint64_t>(h) << 32 | l;
  return true;
}

}  // namespace wb
