// File transfer and UDP discovery (see commfile.h).
#include "kernel/commfile.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/codestore.h"
#include "kernel/commsrv.h"
#include "platform/bytes.h"
#include "platform/host/atomicfile.h"
#include "platform/host/hostfs.h"

namespace {

constexpr uint16_t kHeader = 8;       // answer bytes before the data
constexpr uint16_t kNameLimit = 256;  // a read name: at most 255 characters + NUL

// One request's frame, and the answer being built for it.
struct FileCall {
  Z9CommServer* server;
  const uint8_t* frame;
  uint16_t length;   // frame bytes
  uint8_t* data;     // answer data (answer byte 8)
  uint16_t n;        // answer data bytes
};

// The servers holding the upload file open, so that a code download, which
// deletes the file, can end their transfers first. g_uploadLock also guards
// each server's file while a sub-command uses it.
std::mutex g_uploadLock;
std::vector<Z9CommServer*> g_holders;

std::FILE* OpenFile(Z9CommServer* server) { return static_cast<std::FILE*>(server->uploadFile); }

// Closes the server's file; false when buffered bytes could not be written.
bool CloseOpenFile(Z9CommServer* server) {
  std::FILE* file = OpenFile(server);
  if (file == nullptr) return true;
  server->uploadFile = nullptr;
  g_holders.erase(std::remove(g_holders.begin(), g_holders.end(), server), g_holders.end());
  return std::fclose(file) == 0;
}

void Hold(Z9CommServer* server, std::FILE* file) {
  server->uploadFile = file;
  if (file != nullptr) g_holders.push_back(server);
}

// The NUL-terminated name at byte `at`: null when no NUL lies within the
// frame and the first `limit` bytes from there.
const char* NameAt(const FileCall& c, uint16_t at, uint16_t limit) {
  if (c.length <= at) return nullptr;
  uint16_t room = static_cast<uint16_t>(c.length - at);
  if (room > limit) room = limit;
  return std::memchr(c.frame + at, 0, room) != nullptr
             ? reinterpret_cast<const char*>(c.frame + at)
             : nullptr;
}

bool IsUploadName(const char* name) {
  return name != nullptr && std::strchr(name, '\\') == nullptr &&
         std::strchr(name, '/') == nullptr && std::strcmp(name, kZ9UploadFileName) == 0;
}

void PutChecksum(FileCall* c) {
  z9::StoreBE32(c->data, c->server->uploadChecksum);
  c->n = 4;
}

// Sub-command 1: size (BE32, unused) at byte 6, name from byte 10.
uint16_t Create(FileCall* c) {
  const char* name = NameAt(*c, 10, c->length);
  if (name == nullptr) return kZ9FileBadRequest;
  CloseOpenFile(c->server);
  c->server->uploadChecksum = kZ9FileChecksumStart;
  Hold(c->server, Z9Comm_UploadOpenWrite(name));
  return c->server->uploadFile != nullptr ? kZ9FileOk : kZ9FileCreateRefused;
}

// Sub-command 2: count (BE16) at byte 6, the bytes from byte 8.
uint16_t Write(FileCall* c) {
  if (c->length < 8) return kZ9FileBadRequest;
  const uint16_t count = z9::LoadBE16(c->frame + 6);
  if (count > c->length - 8) return kZ9FileBadRequest;
  std::FILE* file = OpenFile(c->server);
  if (file == nullptr) return kZ9FileNoWriteFile;
  // A failed write ends the transfer: the file is closed, this write and the
  // close answer that no file is open, so the file is never taken as sent.
  if (Z9Comm_UploadWrite(file, count, c->frame + 8) == 0) {
    CloseOpenFile(c->server);
    return kZ9FileNoWriteFile;
  }
  Z9Comm_UpdateFileChecksum(count, c->frame + 8, &c->server->uploadChecksum);
  return kZ9FileOk;
}

// Sub-commands 3 and 6. A close that cannot write out what was buffered
// answers no checksum.
uint16_t Close(FileCall* c) {
  if (OpenFile(c->server) == nullptr) return kZ9FileNoFileToClose;
  if (!CloseOpenFile(c->server)) return kZ9FileNoFileToClose;
  PutChecksum(c);
  return kZ9FileOk;
}

// Sub-command 4: name from byte 6.
uint16_t OpenRead(FileCall* c) {
  const char* name = NameAt(*c, 6, c->length);
  if (name == nullptr) return kZ9FileBadRequest;
  CloseOpenFile(c->server);
  c->server->uploadChecksum = kZ9FileChecksumStart;
  if (std::strlen(name) >= kNameLimit) return kZ9FileOpenRefused;
  uint32_t size = 0;
  Hold(c->server, Z9Comm_UploadOpenRead(name, &size));
  if (c->server->uploadFile == nullptr) return kZ9FileOpenRefused;
  z9::StoreBE32(c->data, size);
  c->n = 4;
  return kZ9FileOk;
}

// Sub-command 5: count (BE16), then at most 800 bytes.
uint16_t Read(FileCall* c) {
  std::FILE* file = OpenFile(c->server);
  if (file == nullptr) return kZ9FileNoReadFile;
  const uint32_t got = Z9Comm_UploadRead(file, kZ9FileReadPiece, c->data + 2);
  Z9Comm_UpdateFileChecksum(got, c->data + 2, &c->server->uploadChecksum);
  z9::StoreBE16(c->data, static_cast<uint16_t>(got));
  c->n = static_cast<uint16_t>(2 + got);
  return kZ9FileOk;
}

uint16_t Run(FileCall* c, uint8_t sub) {
  switch (sub) {
    case kZ9FileCreate: return Create(c);
    case kZ9FileWrite: return Write(c);
    case kZ9FileCloseWrite:
    case kZ9FileCloseRead: return Close(c);
    case kZ9FileOpenRead: return OpenRead(c);
    case kZ9FileRead: return Read(c);
    case kZ9FileListOpen: return kZ9FileNoListing;
    case kZ9FileListNext: return kZ9FileNoListEntry;
    case kZ9FileListClose: return kZ9FileNoListClose;
    case kZ9FileOther:
      CloseOpenFile(c->server);
      return kZ9FileUnsupported;
    default: return kZ9FileBadRequest;
  }
}

}  // namespace

void Z9Comm_ServeFileRequest(Z9CommServer* server, uint16_t slot) {
  uint16_t length = 0;
  const uint8_t* frame = Z9Comm_GetRequest(server, slot, &length);
  if (frame == nullptr) return;
  // A frame too short to hold the sub-command is refused like an unknown one.
  const uint8_t sub = length > 5 ? frame[5] : 0;
  uint8_t answer[kHeader + 2 + kZ9FileReadPiece];
  FileCall call{server, frame, length, answer + kHeader, 0};
  uint16_t status;
  {
    std::lock_guard<std::mutex> hold(g_uploadLock);
    status = Run(&call, sub);
  }
  answer[0] = 'Z';
  answer[1] = '9';
  z9::StoreBE16(answer + 2, static_cast<uint16_t>(call.n + 4));
  answer[4] = kZ9KindFile;
  z9::StoreBE16(answer + 5, status);
  answer[7] = sub;
  // The sub-command has run; its answer is dropped when the slot is still
  // sending an earlier one.
  uint8_t* out = Z9Comm_GetAnswer(server, slot);
  if (out != nullptr) {
    std::memcpy(out, answer, kHeader + call.n);
    Z9Comm_QueueAnswer(server, slot, static_cast<uint16_t>(call.n + kHeader));
  }
  Z9Comm_ReleaseRequest(server, slot);
}

void Z9Comm_CloseFileTransfer(Z9CommServer* server) {
  std::lock_guard<std::mutex> hold(g_uploadLock);
  CloseOpenFile(server);
}

void Z9Comm_EndUploadTransfers() {
  std::lock_guard<std::mutex> hold(g_uploadLock);
  while (!g_holders.empty()) CloseOpenFile(g_holders.back());
}

void Z9Comm_UpdateFileChecksum(uint32_t count, const uint8_t* bytes, uint32_t* checksum) {
  uint32_t c = *checksum;
  for (uint32_t i = 0; i < count; ++i) {
    c ^= bytes[i];
    for (int bit = 0; bit < 8; ++bit) c = (c & 1u) ? (c >> 1) ^ kZ9FileChecksumPoly : c >> 1;
  }
  *checksum = c;
}

std::FILE* Z9Comm_UploadOpenWrite(const char* name) {
  if (!IsUploadName(name)) return nullptr;
  const std::string path = Z9Mem_UploadFilePath();
  if (path.empty() || !Z9Mem_EnsureFolder(path)) return nullptr;
  std::FILE* file = HostFs()->fopen(path.c_str(), "wb");
  if (file == nullptr) HostWrite_Failed(path, errno);
  return file;
}

std::FILE* Z9Comm_UploadOpenRead(const char* name, uint32_t* size) {
  if (!IsUploadName(name)) return nullptr;
  const std::string path = Z9Mem_UploadFilePath();
  struct stat st;
  if (path.empty() || HostFs()->stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  std::FILE* file = HostFs()->fopen(path.c_str(), "rb");
  if (file != nullptr) *size = static_cast<uint32_t>(st.st_size);
  return file;
}

int Z9Comm_UploadWrite(std::FILE* file, uint32_t count, const uint8_t* bytes) {
  if (file == nullptr) return 0;
  if (count == 0) return 1;
  // Flushed at once, so that a full disk shows at this write, not at the close.
  if (std::fwrite(bytes, 1, count, file) == count && std::fflush(file) == 0) return 1;
  HostWrite_Failed(Z9Mem_UploadFilePath(), errno);
  return 0;
}

uint32_t Z9Comm_UploadRead(std::FILE* file, uint32_t count, uint8_t* buffer) {
  if (file == nullptr || count == 0) return 0;
  return static_cast<uint32_t>(std::fread(buffer, 1, count, file));
}

void Z9Comm_UploadClose(std::FILE* file) {
  if (file != nullptr && std::fclose(file) != 0) HostWrite_Failed(Z9Mem_UploadFilePath(), errno);
}

uint16_t Z9Comm_DiscoveryAnswer(uint16_t tcpPort, char* out, uint16_t size) {
  const int n = std::snprintf(out, size, "disc:%ld,%u,Z9", static_cast<long>(tcpPort),
                              static_cast<unsigned>(kZ9CommEventPort));
  return n > 0 && n < size ? static_cast<uint16_t>(n) : 0;
}

void Z9Comm_AnswerDiscovery(Z9Socket discovery, uint16_t tcpPort) {
  uint8_t datagram[kZ9DiscoveryMaxDatagram];
  Z9SockAddr from{};
  const uint16_t got = Z9Sock_ReceiveFrom(discovery, datagram, sizeof datagram, &from);
  if (got != 4 || std::memcmp(datagram, "disc", 4) != 0) return;
  char text[32];
  const uint16_t n = Z9Comm_DiscoveryAnswer(tcpPort, text, sizeof text);
  if (n != 0) Z9Sock_SendTo(discovery, &from, reinterpret_cast<const uint8_t*>(text), n);
}
