// Byte sequences, several frames on one connection, through the
// communication server's frame collector and into the request decoders and
// the debugger service (in process, no sockets).
//
// Input: byte 0 picks the options (bit 0: an application is loaded, a small
// database that every such input finds as it was built; bits 1-7: the step
// size in which bytes arrive, 0 = all at once); the rest is the
// connection's byte stream. Built without the runtime's wiring: the code
// under test calls none of its entry points.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzzroot.h"
#include "kernel/commfile.h"
#include "kernel/commsrv.h"
#include "kernel/database.h"
#include "kernel/debugger.h"
#include "tests/support/smalldb.h"

namespace {

// The upload file of kind-19 requests goes to a data root of the run's own,
// held in memory.
bool SetupRoot() { return !FuzzRoot_UseMemory("commsrv").empty(); }

// The database of the inputs with an application loaded, built once; each
// such input starts from it as built (subscriptions and one-shot code an
// input leaves would change what the next one does). It is a few kilobytes:
// copied back whole.
struct TestDb {
  Z9Database* db = nullptr;
  std::vector<uint8_t> built;

  TestDb() {
    db = z9test::NewSmallDb(40);
    if (db == nullptr) return;
    Z9Status* st = Z9Db_Status(db);
    st->state = 0x8401 | Z9ST_INSTMEM;
    uint8_t* buf = Z9Db_Table(db, Z9DB_STRBUF);
    buf[0] = 10, buf[1] = 3;
    std::memcpy(buf + 2, "abc", 4);
    std::memcpy(Z9Db_Table(db, Z9DB_STRPTRS) + 4, &db->table[Z9DB_STRBUF].data, 4);
    const auto* bytes = reinterpret_cast<const uint8_t*>(db);
    built.assign(bytes, bytes + Z9Db_TotalSize(db->table));
  }
  Z9Database* Fresh() {
    std::memcpy(db, built.data(), built.size());
    return db;
  }
};

// The answer "leaves" at once, so the next request can be handed out.
void SendAnswer(Z9CommServer* server, uint16_t slot) {
  Z9CommSlot& s = server->slots[slot - 1];
  if (s.answerLength > kZ9CommMaxAnswer) __builtin_trap();
  s.flags &= static_cast<uint16_t>(~(kZ9SlotAnswer | kZ9SlotPartSent));
  s.answerLeft = s.answerLength = 0;
}

void ServeAll(Z9CommServer* server, Z9Database* db) {
  uint16_t slot = 0;
  for (uint8_t kind; (kind = Z9Comm_NextRequest(server, &slot)) != 0;) {
    uint16_t len = 0;
    const uint8_t* frame = Z9Comm_GetRequest(server, slot, &len);
    if (frame == nullptr || len > kZ9CommBufferSize) __builtin_trap();
    Z9DownloadRequest dl;
    if (Z9Comm_GetDownload(server, slot, &dl)) {
      // The decoded parts lie inside the frame.
      if (dl.data < frame || dl.data + dl.length > frame + len) __builtin_trap();
      volatile size_t n = std::strlen(dl.name);
      (void)n;
    }
    Z9StartRequest sr;
    if (Z9Comm_GetStartRequest(server, slot, &sr)) {
      volatile size_t n = std::strlen(sr.name);
      (void)n;
    }
    uint16_t klen = 0;
    const uint8_t* kreq = Z9Comm_GetKernelRequest(server, slot, &klen);
    uint8_t* kans = Z9Comm_GetKernelAnswer(server, slot);
    if (kreq != nullptr && kans != nullptr) {
      uint16_t n = Z9Dbg_Serve(db, kreq, klen, kans, slot);
      if (n > kZ9CommKernelAnswerRoom) __builtin_trap();
      Z9Comm_AnswerKernel(server, slot, n);
    } else {
      Z9Comm_AnswerStatus(server, slot, 1);
    }
    Z9Comm_ReleaseRequest(server, slot);
    SendAnswer(server, slot);
  }
}

// A fresh server with slot 1 in use, its scans limited to that slot as a
// running server's are once its waits know the slots in use. Only slot 1
// ever takes bytes, so the byte buffers of the other slots (most of the
// record) are left as they were made: clear, and never put in use, which
// each input checks.
void Reset(Z9CommServer* server) {
  for (int i = 1; i < kZ9CommSlots; ++i)
    if (server->slots[i].flags != 0 || server->slots[i].received != 0) __builtin_trap();
  auto* bytes = reinterpret_cast<uint8_t*>(server);
  const size_t head = offsetof(Z9CommServer, slots) + sizeof(Z9CommSlot);
  const size_t tail = offsetof(Z9CommServer, slots) + sizeof server->slots;
  std::memset(bytes, 0, head);
  std::memset(bytes + tail, 0, sizeof *server - tail);
  for (Z9CommSlot& s : server->slots) s.socket = kZ9NoSocket;
  server->listenSocket = server->discoverySocket = kZ9NoSocket;
  server->slots[0].flags = kZ9SlotInUse | kZ9SlotTcp;
  server->slots[0].number = 1;
  server->waitHints.slotsKnown = true;
  server->waitHints.slotsUsed = 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const bool rooted = SetupRoot();
  if (!rooted) __builtin_trap();
  static auto server = std::make_unique<Z9CommServer>();  // cleared
  static TestDb testDb;
  if (testDb.db == nullptr) __builtin_trap();
  Reset(server.get());
  Z9Database* db = (data[0] & 1) ? testDb.Fresh() : nullptr;
  size_t step = data[0] >> 1;
  ++data, --size;
  while (size > 0) {
    uint16_t n = static_cast<uint16_t>(step == 0 || step > size ? (size > 4096 ? 4096 : size) : step);
    uint16_t taken = Z9Comm_CollectBytes(server.get(), 0, data, n);
    data += taken, size -= taken;
    ServeAll(server.get(), db);
    SendAnswer(server.get(), 1);  // answers the server gave itself (kinds 0, 19, 21)
  }
  // An upload file the input left open is closed with the input, so that
  // what its transfer allocated is given back within the run (the fuzzer
  // runs an input that ends holding more memory again, to look for a leak).
  Z9Comm_CloseFileTransfer(server.get());
  return 0;
}
