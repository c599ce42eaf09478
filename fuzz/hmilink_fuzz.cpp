// HMI link session: any bytes as what the PC tool sends after the command
// frame, on a connection whose far end shuts for writing after them (an
// in-memory stream under the socket layer's stream table; the session's
// answers are taken and dropped), into a data root of its own that every
// input starts empty (its files held in memory, tests/support/memfiles.h).
// The install command (which starts the HMI program) is left out. The
// session does not close the connection, which stays the caller's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzzroot.h"
#include "platform/sockets.h"
#include "shell/hmilink.h"
#include "tests/support/memfiles.h"

namespace {

// The session's end of the connection: the input, then the end of the stream.
struct Stream {
  const uint8_t* data = nullptr;
  size_t left = 0;
};
Stream g_stream;
constexpr Z9Socket kSession = 0x7E000000u;  // a handle no descriptor can have

void Close(Z9Socket s) {
  if (s == kSession) std::abort();  // the caller's connection
  Z9Sock_SystemStreamOps().close(s);
}

uint16_t Send(Z9Socket s, uint16_t n, const uint8_t* bytes, int* broken) {
  if (s != kSession) return Z9Sock_SystemStreamOps().send(s, n, bytes, broken);
  *broken = 0;
  return n;
}

uint16_t Receive(Z9Socket s, uint16_t n, uint8_t* buffer, int* broken) {
  if (s != kSession) return Z9Sock_SystemStreamOps().receive(s, n, buffer, broken);
  *broken = n != 0 && g_stream.left == 0;
  if (n > g_stream.left) n = static_cast<uint16_t>(g_stream.left);
  std::memcpy(buffer, g_stream.data, n);
  g_stream.data += n;
  g_stream.left -= n;
  return n;
}

int Connect(const char* dotted, uint16_t port, Z9Socket* out, int* pending) {
  return Z9Sock_SystemStreamOps().connect(dotted, port, out, pending);
}

int IsConnected(Z9Socket s, int* failed) { return Z9Sock_SystemStreamOps().isConnected(s, failed); }

constexpr Z9SockStreamOps kStreamOps = {&Close, &Send, &Receive, &Connect, &IsConnected};

bool Setup() {
  if (FuzzRoot_UseMemory("hmilink").empty()) return false;
  MemFiles_Save();  // the empty root each input starts from
  Z9Sock_SetStreamOps(&kStreamOps);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = Setup();
  if (!ready) std::abort();
  if (size == 0 || size > 64 * 1024 || data[0] == 0x11) return 0;
  g_stream = Stream{data, size};
  HmiLink_RunSession(kSession);
  MemFiles_Restore();
  return 0;
}
