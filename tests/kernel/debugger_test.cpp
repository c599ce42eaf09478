// Debugger service over a hand-built database: the sub-requests, their
// answers and the malformed-request table (short frames, counts beyond the
// data, indexes and offsets out of range), each answered with its refusal.
#include "kernel/debugger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/database.h"
#include "kernel/errlog.h"
#include "kernel/fbreg.h"
#include "kernel/sfc.h"
#include "kernel/verifier.h"
#include "platform/bytes.h"
#include "support/sampleimages.h"
#include "support/smalldb.h"
#include "support/vmimage.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kVars = z9test::kSmallDbVars;

class DbgTest : public ::testing::Test {
 protected:
  void SetUp() override { Build(0); }
  void TearDown() override { Free(); }

  void Build(uint32_t instMem) {
    Free();
    db_ = z9test::NewSmallDb(instMem);
    ASSERT_NE(db_, nullptr);
    addr_ = Z9Db_Addr(db_);
    st()->state = 0x8401;
    st()->appWord14 = 0xC0FFEE;
    std::strcpy(st()->appName, "counter");
    // STRING 1: capacity 10, "hello".
    uint8_t* buf = Z9Db_Table(db_, Z9DB_STRBUF);
    buf[0] = 10, buf[1] = 5;
    std::memcpy(buf + 2, "hello", 6);
    z9::StoreLE32(Z9Db_Table(db_, Z9DB_STRPTRS) + 4, db_->table[Z9DB_STRBUF].data);
  }
  void Free() {
    if (addr_ != 0) VmMem_Free(addr_);
    addr_ = 0;
    db_ = nullptr;
  }
  Z9Status* st() { return Z9Db_Status(db_); }

  struct Answer {
    uint8_t id = 0, status = 0;
    Bytes data;
    uint16_t n = 0;
  };
  // Serves sub-request `sub` with data; `extra` appends bytes the data
  // length does not count (or, negative, claims more than there are).
  Answer Serve(uint8_t sub, const Bytes& data, Z9Database* db, int lengthDelta = 0) {
    Bytes req = {0x42, sub, 0, 0};
    z9::StoreBE16(req.data() + 2, static_cast<uint16_t>(data.size() + lengthDelta));
    req.insert(req.end(), data.begin(), data.end());
    return Raw(req, db);
  }
  Answer Raw(const Bytes& req, Z9Database* db) {
    std::vector<uint8_t> ans(kZ9DbgMaxAnswer, 0xEE);
    Answer a;
    a.n = Z9Dbg_Serve(db, req.data(), static_cast<uint16_t>(req.size()), ans.data(), 3);
    EXPECT_LE(a.n, kZ9DbgMaxAnswer);
    EXPECT_GE(a.n, 4);
    a.id = ans[0];
    a.status = ans[1];
    uint16_t len = z9::LoadBE16(ans.data() + 2);
    EXPECT_EQ(len + 4, a.n);
    a.data.assign(ans.begin() + 4, ans.begin() + a.n);
    return a;
  }
  Answer Query(const Bytes& items, Z9Database* db) {
    return Serve(kZ9DbgQuery, items, db);
  }

  VmAddr addr_ = 0;
  Z9Database* db_ = nullptr;
};

Bytes Item(uint8_t code, uint16_t p) { return {code, static_cast<uint8_t>(p >> 8), static_cast<uint8_t>(p)}; }
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes r;
  for (const Bytes& b : parts) r.insert(r.end(), b.begin(), b.end());
  return r;
}

TEST_F(DbgTest, HeadChecks) {
  // Shorter than the head, or a data length past the request: failure.
  for (const Bytes& req : {Bytes{}, Bytes{7}, Bytes{7, 2, 0}}) {
    Answer a = Raw(req, db_);
    EXPECT_EQ(a.status, kZ9DbgFailed);
    EXPECT_EQ(a.n, 4);
  }
  Answer a = Serve(kZ9DbgQuery, Cat({{1}, Item(3, 0)}), db_, 1);
  EXPECT_EQ(a.status, kZ9DbgFailed);
  EXPECT_TRUE(a.data.empty());
  EXPECT_EQ(a.id, 0x42);
  EXPECT_EQ(Serve(9, {}, db_).status, kZ9DbgFailed);
  EXPECT_EQ(Serve(0, {}, db_).status, kZ9DbgFailed);
}

TEST_F(DbgTest, ConnectionCheck) {
  Bytes six = {0x23, 0x28, 0, 0, 0, 0};
  Answer a = Serve(kZ9DbgCheck, {}, db_);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data, six);
  auto* ctx = Z9Db_Table<Z9ExecContext>(db_, Z9DB_EXEC);
  ctx->extension1 = 0x1234;
  a = Serve(kZ9DbgCheck, {}, db_);  // fewer than 4 bytes: compared with 0
  EXPECT_EQ(a.status, kZ9DbgFailed);
  EXPECT_EQ(a.data, six);
  EXPECT_EQ(Serve(kZ9DbgCheck, {0, 0, 0x12, 0x34}, db_).status, 0);
  EXPECT_EQ(Serve(kZ9DbgCheck, {0, 0, 0x12, 0x35}, db_).status, kZ9DbgFailed);
  EXPECT_EQ(Serve(kZ9DbgCheck, {}, nullptr).status, 0);
}

TEST_F(DbgTest, NameAndStateWithoutApplication) {
  Answer a = Query(Cat({{2}, Item(1, 0), Item(2, 0)}), nullptr);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data, (Bytes{2, 1, 0, 0, 0, 0, 2, 0, 0, 0, 0}));
  a = Query(Cat({{1}, Item(1, 0)}), db_);
  EXPECT_EQ(a.data, (Bytes{1, 1, 0, 0, 7, 'c', 'o', 'u', 'n', 't', 'e', 'r', 0}));
  // Items that need an application fail without one.
  EXPECT_EQ(Query(Cat({{1}, Item(11, 1)}), nullptr).status, kZ9DbgFailed);
}

TEST_F(DbgTest, VariablesAndLocks) {
  Z9Db_Table(db_, Z9DB_VAR8)[2] = 0x7F;
  z9::StoreLE16(Z9Db_Table(db_, Z9DB_VAR16) + 2 * 3, 0xBEEF);
  z9::StoreLE32(Z9Db_Table(db_, Z9DB_VAR32) + 4 * 5, 0x01020304);
  z9::StoreLE64(Z9Db_Table(db_, Z9DB_VAR64) + 8 * 15, 0x1122334455667788ull);
  z9::StoreLE32(Z9Db_Table(db_, Z9DB_TIME) + 4 * 1, 1500);
  Z9Db_Table(db_, Z9DB_LOCKS)[5] = Z9LOCK_32BIT | Z9LOCK_8BIT;
  Answer a = Query(Cat({{6}, Item(9, 2), Item(10, 3), Item(11, 5), Item(12, 15), Item(13, 1),
                        Item(14, 1)}),
                   db_);
  ASSERT_EQ(a.status, 0);
  Bytes want = Cat({{6},
                    Item(9, 2), {0, 0x7F},
                    Item(10, 3), {0, 0xBE, 0xEF},
                    Item(11, 5), {1, 1, 2, 3, 4},
                    Item(12, 15), {0, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88},
                    Item(13, 1), {0, 0, 0, 0x05, 0xDC},
                    Item(14, 1), {0, 5, 'h', 'e', 'l', 'l', 'o', 0}});
  EXPECT_EQ(a.data, want);
}

// Malformed queries: each fails as a whole, nothing read out of bounds.
TEST_F(DbgTest, MalformedQueryTable) {
  struct Case {
    const char* what;
    Bytes data;
  } cases[] = {
      {"no count byte", {}},
      {"count larger than the items", Cat({{3}, Item(1, 0), Item(2, 0)})},
      {"item cut short", {1, 11, 0}},
      {"variable index at the capacity", Cat({{1}, Item(11, kVars)})},
      {"variable index 0xFFFF", Cat({{1}, Item(12, 0xFFFF)})},
      {"STRING index beyond its table", Cat({{1}, Item(14, 4)})},
      {"STRING without a buffer slot", Cat({{1}, Item(14, 2)})},
      {"program beyond the table", Cat({{1}, Item(15, 4)})},
      {"SFC step beyond the table", Cat({{1}, Item(18, 4)})},
      {"transition beyond the table", Cat({{1}, Item(19, 9)})},
      {"unknown item as third", Cat({{3}, Item(1, 0), Item(2, 0), Item(8, 0)})},
      {"prefix without instance memory", {1, 31, 11, 0, 0, 0, 0}},
      {"two trace data items", Cat({{2}, Item(27, 0), Item(27, 0)})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Answer a = Query(c.data, db_);
    EXPECT_EQ(a.status, kZ9DbgFailed);
    EXPECT_TRUE(a.data.empty());
  }
  Answer a = Query(Cat({{1}, Item(27, 0)}), db_);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data.size(), 1u + 3 + 922);
}

TEST_F(DbgTest, BudgetLimitsTheAnswer) {
  // 30 (256 bytes of 0xFF) fits three times in 1022, not four.
  EXPECT_EQ(Query(Cat({{3}, Item(30, 0), Item(30, 0), Item(30, 0)}), db_).status, 0);
  EXPECT_EQ(Query(Cat({{4}, Item(30, 0), Item(30, 0), Item(30, 0), Item(30, 0)}), db_).status,
            kZ9DbgFailed);
  // 255 small items: the answer stays within 1023 bytes or the query fails.
  Bytes many = {255};
  for (int i = 0; i < 255; ++i) many.insert(many.end(), {3, 0, 0});
  Answer a = Query(many, db_);
  EXPECT_EQ(a.status, kZ9DbgFailed);  // 255 x 7 > 1022
  Bytes fit = {100};
  for (int i = 0; i < 100; ++i) fit.insert(fit.end(), {3, 0, 0});
  a = Query(fit, db_);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data.size(), 1u + 700);
}

TEST_F(DbgTest, InstanceMemoryPrefix) {
  Build(64);
  st()->state |= Z9ST_INSTMEM;
  z9::StoreLE32(Z9Db_Table(db_, Z9DB_INSTMEM) + 60, 0xA1B2C3D4);
  Answer a = Query({1, 31, 11, 0, 0, 0, 60}, db_);
  ASSERT_EQ(a.status, 0);
  EXPECT_EQ(a.data, (Bytes{1, 11, 0, 0, 0, 0xA1, 0xB2, 0xC3, 0xD4}));
  for (uint32_t bad : {61u, 64u, 0xFFFFFFFFu}) {
    Bytes q = {1, 31, 11, 0, 0, 0, 0};
    z9::StoreBE32(q.data() + 3, bad);
    EXPECT_EQ(Query(q, db_).status, kZ9DbgFailed) << bad;
  }
  EXPECT_EQ(Query({1, 31, 11, 0, 0}, db_).status, kZ9DbgFailed);  // prefix cut short
  EXPECT_EQ(Query({1, 31, 3, 0, 0, 0, 0}, db_).status, kZ9DbgFailed);  // not a variable item
}

TEST_F(DbgTest, HeldStateAndCallStackItems) {
  st()->state |= Z9ST_HELD;
  st()->heldProgram = 2;
  st()->heldOffset = 0x40;
  Answer a = Query(Cat({{1}, Item(2, 0)}), db_);
  EXPECT_EQ(a.data, (Bytes{1, 2, 0, 0, 0x84, 0x09, 0, 2, 0, 0x40}));
  // With a call depth the held program is the entry at the depth.
  auto* cs = Z9Db_Table<Z9CallFrame>(db_, Z9DB_CALLSTACK);
  cs[0] = {1, 20};
  cs[1] = {3, 0};
  db_->table[Z9DB_CALLSTACK].used = 1;
  a = Query(Cat({{1}, Item(2, 0)}), db_);
  EXPECT_EQ(a.data, (Bytes{1, 2, 0, 0, 0x84, 0x09, 0, 3, 0, 0x40}));
  // Item 29: call-stack entries, breakpoints (a one-shot breakpoint too).
  st()->breakpoints[0] = {2, 0x10, 2, 0};
  st()->breakpoints[1] = {1, 0x22, 3, 0};
  a = Query(Cat({{4}, Item(29, 1), Item(29, 128), Item(29, 129), Item(29, 2)}), db_);
  EXPECT_EQ(a.data, Cat({{4}, Item(29, 1), {0, 1, 0, 18}, Item(29, 128), {0, 2, 0, 0x10},
                         Item(29, 129), {0x80, 1, 0, 0x22}, Item(29, 2), {0, 0, 0, 0}}));
}

TEST_F(DbgTest, ErrorEventItemPops) {
  Z9Log_PushError(db_, 32, 7, 0x00100002);
  Answer a = Query(Cat({{2}, Item(16, 0), Item(16, 0)}), db_);
  EXPECT_EQ(a.data, Cat({{2}, Item(16, 0), {0, 32, 0, 7, 0, 0x10, 0, 2}, Item(16, 0),
                         {0, 0, 0, 0, 0, 0, 0, 0}}));
  EXPECT_EQ(Query(Cat({{1}, Item(16, 0)}), nullptr).data,
            Cat({{1}, Item(16, 0), {0, 0, 0, 0, 0, 0, 0, 0}}));
}

TEST_F(DbgTest, IdentificationItems) {
  auto ident = [&](uint16_t p, Z9Database* db) {
    Answer a = Query(Cat({{1}, Item(0, p)}), db);
    EXPECT_EQ(a.status, 0);
    return Bytes(a.data.begin() + 4, a.data.end());
  };
  EXPECT_EQ(ident(1, nullptr), (Bytes{4, 0x80, 0, 0, 0}));
  EXPECT_EQ(ident(4, db_), (Bytes{4, 0, 8, 6, 6}));
  Bytes maker = ident(8, db_);
  EXPECT_EQ(std::string(maker.begin() + 1, maker.end()), std::string("Norvik", 7));
  EXPECT_EQ(ident(16, db_), (Bytes{0}));
  EXPECT_EQ(ident(10, nullptr), (Bytes{4, 0, 0, 0, 0}));
  // Item 10: lock count, then (index, lock byte) triples and 0xFF 0xFF.
  st()->lockCount = 2;
  Z9Db_Table(db_, Z9DB_LOCKS)[3] = 0x04;
  Z9Db_Table(db_, Z9DB_LOCKS)[9] = 0x21;
  EXPECT_EQ(ident(10, db_), (Bytes{12, 0, 0, 0, 2, 0, 3, 4, 0, 9, 0x21, 0xFF, 0xFF}));
  // Block names: item 5 starts with the custom block table's first row.
  EXPECT_EQ(ident(5, db_), (Bytes{4, 'P', 'I', 'D', 0}));
}

TEST_F(DbgTest, NameList) {
  Z9Log_AddName(db_, "MYBLOCK");
  Z9Log_AddName(db_, "OTHER");
  Answer a = Query(Cat({{1}, Item(17, 0)}), db_);
  Bytes want = Cat({{1}, Item(17, 0), {14}});
  for (char ch : std::string(" MYBLOCK,OTHER")) want.push_back(static_cast<uint8_t>(ch));
  want.push_back(0);
  EXPECT_EQ(a.data, want);
}

TEST_F(DbgTest, AppendOneShotCode) {
  Answer a = Serve(kZ9DbgAppendCode, {0x01, 0x11, 0x00, 0x02}, db_);  // lock 32-bit index 2
  EXPECT_EQ(a.status, 0);
  EXPECT_TRUE(a.data.empty());
  const uint8_t* code = Z9Db_Table(db_, Z9DB_ONESHOT);
  EXPECT_EQ(st()->oneShotLength, 4);
  EXPECT_EQ(z9::LoadLE16(code), 273);
  EXPECT_EQ(z9::LoadLE16(code + 2), 2);
  EXPECT_EQ(z9::LoadLE16(code + 4), 68);  // end mark
  a = Serve(kZ9DbgAppendCode, {0x01, 0x02}, db_);  // run (258)
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(st()->oneShotLength, 6);
  EXPECT_EQ(z9::LoadLE16(code + 4), 258);  // the end mark was overwritten
  EXPECT_EQ(z9::LoadLE16(code + 6), 68);
}

TEST_F(DbgTest, AppendOneShotCodeRefusals) {
  struct Case {
    const char* what;
    Bytes data;
    Z9Database* db;
    uint16_t pending;
    uint8_t err;
  } cases[] = {
      {"no application", {0x01, 0x02}, nullptr, 0, kZ9DbgErrNoApp},
      {"odd byte count", {0x01, 0x02, 0x00}, db_, 0, kZ9DbgErrBadCode},
      {"no room at 1020 with n = 4", {0x01, 0x02, 0x01, 0x02}, db_, 1020, kZ9DbgErrNoRoom},
      {"invalid opcode", {0x00, 0x0F}, db_, 0, kZ9DbgErrBadCode},
      {"variable index beyond its table", {0x01, 0x11, 0x00, 0x40}, db_, 0, kZ9DbgErrBadCode},
      {"instruction cut short", {0x01, 0x0F}, db_, 0, kZ9DbgErrBadCode},
  };
  const uint8_t bad[] = {15, 0};
  bool verifying = Z9Verify_Code(db_, bad, 2).fault != Z9VerifyFault::None;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.err == kZ9DbgErrBadCode && c.data.size() % 2 == 0 && !verifying) continue;
    // A pending code of `pending` bytes of "nothing" instructions (526).
    uint8_t* buf = Z9Db_Table(db_, Z9DB_ONESHOT);
    for (uint16_t i = 0; i < c.pending; i += 2) z9::StoreLE16(buf + i, 526);
    st()->oneShotLength = c.pending;
    Answer a = Serve(kZ9DbgAppendCode, c.data, c.db);
    EXPECT_EQ(a.status, kZ9DbgFailed);
    EXPECT_EQ(a.data, (Bytes{c.err}));
    EXPECT_EQ(st()->oneShotLength, c.pending);
  }
}

TEST_F(DbgTest, RawRead) {
  Z9Db_Table(db_, Z9DB_LOCKS)[0] = 0x3C;
  auto read = [&](uint8_t source, uint32_t offset, uint16_t len, uint32_t check,
                  Z9Database* db) {
    Bytes d = {source, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    z9::StoreBE32(d.data() + 1, offset);
    z9::StoreBE16(d.data() + 5, len);
    z9::StoreBE32(d.data() + 7, check);
    Answer a = Serve(kZ9DbgReadMemory, d, db);
    EXPECT_EQ(a.status, 0);
    return a.data;
  };
  Bytes ok = read(Z9DB_LOCKS, 0, 2, 0xC0FFEE, db_);
  EXPECT_EQ(ok, (Bytes{0, Z9DB_LOCKS, 0, 0, 0, 0, 0, 2, 0x3C, 0}));
  struct Case {
    const char* what;
    uint8_t source;
    uint32_t offset;
    uint16_t len;
    uint32_t check;
    bool app;
    uint8_t err;
  } cases[] = {
      {"no application", 5, 0, 1, 0xC0FFEE, false, kZ9DbgErrNoApp},
      {"length 1001", 5, 0, 1001, 0xC0FFEE, true, kZ9DbgErrRange},
      {"length 1001, wrong check", 5, 0, 1001, 1, true, kZ9DbgErrRange},
      {"wrong check", 5, 0, 1, 1, true, kZ9DbgErrCheck},
      {"source 40", 40, 0, 1, 0xC0FFEE, true, kZ9DbgErrRange},
      {"source 253", 253, 0, 1, 0xC0FFEE, true, kZ9DbgErrRange},
      {"past the table's end", 5, 15, 2, 0xC0FFEE, true, kZ9DbgErrRange},
      {"offset + length wraps 32 bits", 5, 0xFFFFFFF0u, 0x20, 0xC0FFEE, true, kZ9DbgErrRange},
      {"empty table", 26, 0, 1, 0xC0FFEE, true, kZ9DbgErrRange},
      {"database past its end", 255, 0xFFFFFF00u, 0x200, 0xC0FFEE, true, kZ9DbgErrRange},
      {"no code image for source 254", 254, 0, 1, 0xC0FFEE, true, kZ9DbgErrRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.source, c.offset, c.len, c.check, c.app ? db_ : nullptr), (Bytes{c.err}));
  }
  // A request shorter than its fields.
  EXPECT_EQ(Serve(kZ9DbgReadMemory, {5, 0, 0}, db_).data, (Bytes{kZ9DbgErrRange}));
  // Source 255: the descriptors first.
  Bytes head = read(255, 0, 16, 0xC0FFEE, db_);
  ASSERT_EQ(head.size(), 8u + 16);
  EXPECT_EQ(z9::LoadLE32(head.data() + 8), db_->table[0].data);
}

TEST_F(DbgTest, SubscriptionLists) {
  // Count larger than the entries: refused as a whole.
  EXPECT_EQ(Serve(kZ9DbgSubscribe, {2, 2, 0, 1, 0, 1, 0}, db_).status, kZ9DbgFailed);
  // Word count k running past the data.
  EXPECT_EQ(Serve(kZ9DbgSubscribe, {1, 2, 0, 1, 0, 1, 5, 0, 0}, db_).status, kZ9DbgFailed);
  // Client slot 0 (the application's own), slot 33 and an index out of
  // range fail per variable; a well-formed list answers one record per
  // variable, and a second subscription of the same client is refused.
  Answer a = Serve(kZ9DbgSubscribe,
                   {5, 2, 0, 1, 0, 0, 0, 2, 0, 99, 0, 1, 0, 2, 0, 1, 0, 33, 0, 2, 0, 1, 0, 7, 2,
                    0xAA, 0xAA, 0xBB, 0xBB, 2, 0, 1, 0, 7, 0},
                   db_);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data, (Bytes{5, 2, 0, 1, 1, 2, 0, 99, 1, 2, 0, 1, 1, 2, 0, 1, 0, 2, 0, 1, 1}));
  EXPECT_EQ(db_->table[Z9DB_PUBVARS].used, 1);
  // Another client shares the entry; unsubscribing both removes it.
  EXPECT_EQ(Serve(kZ9DbgSubscribe, {1, 2, 0, 1, 0, 8, 0}, db_).data, (Bytes{1, 2, 0, 1, 0}));
  EXPECT_EQ(db_->table[Z9DB_PUBVARS].used, 1);
  EXPECT_EQ(Serve(kZ9DbgUnsubscribe, {2, 2, 0, 1, 0, 7, 2, 0, 1, 0, 8}, db_).status, 0);
  EXPECT_EQ(db_->table[Z9DB_PUBVARS].used, 0);
  EXPECT_EQ(Serve(kZ9DbgSubscribe, {0}, nullptr).status, kZ9DbgFailed);
  // At an offset: 8 bytes per variable.
  // At an offset: 8 bytes per variable; no instance memory here.
  a = Serve(kZ9DbgSubscribeAt, {1, 2, 0, 0, 0, 0, 0, 4, 0, 1, 0}, db_);
  EXPECT_EQ(a.status, 0);
  EXPECT_EQ(a.data, (Bytes{1, 2, 0, 0, 0, 0, 0, 4, 1}));
  Build(64);
  a = Serve(kZ9DbgSubscribeAt, {2, 2, 0, 0, 0, 0, 0, 4, 0, 1, 0, 2, 0, 0, 0, 0, 0, 62, 0, 1, 0}, db_);
  EXPECT_EQ(a.data, (Bytes{2, 2, 0, 0, 0, 0, 0, 4, 0, 2, 0, 0, 0, 0, 0, 62, 1}));
  // Unsubscribe never fails, also without an application; a list that runs
  // past the data is refused.
  EXPECT_EQ(Serve(kZ9DbgUnsubscribe, {1, 2, 0, 1, 0, 1}, nullptr).status, 0);
  EXPECT_EQ(Serve(kZ9DbgUnsubscribeAt, {1, 2, 0, 1, 0, 0, 0, 0, 0, 1}, db_).status, 0);
  EXPECT_EQ(Serve(kZ9DbgUnsubscribe, {2, 2, 0, 1, 0, 1}, db_).status, kZ9DbgFailed);
}

// Items 5 and 6: every custom block name once, in table order, then an empty
// item; each client slot has a cursor of its own.
TEST(DbgBlockNames, EnumerationPerClient) {
  std::vector<std::string> table;
  for (int row = CustomBlockTable_First(); row >= 0; row = CustomBlockTable_Next(row)) {
    table.push_back(CustomBlockTable_Name(row));
  }
  ASSERT_FALSE(table.empty());
  auto next = [](uint16_t item, uint16_t client) {
    uint8_t out[256];
    uint16_t n = Z9Dbg_EnumBlockNames(item, out, client);
    return n == 0 ? std::string("<end>") : std::string(reinterpret_cast<char*>(out), n - 1);
  };
  for (int round = 0; round < 2; ++round) {
    std::vector<std::string> a, b;
    a.push_back(next(5, 3));
    b.push_back(next(5, 4));
    for (size_t i = 1; i < table.size(); ++i) {
      a.push_back(next(6, 3));
      if (i % 2 == 0) b.push_back(next(6, 4));  // client 4 lags behind
    }
    EXPECT_EQ(a, table);
    EXPECT_EQ(next(6, 3), "<end>");
    EXPECT_EQ(next(6, 3), table[0]) << "the cursor restarts after the end";
    EXPECT_EQ(b, std::vector<std::string>(table.begin(), table.begin() + b.size()));
  }
  EXPECT_EQ(table[0], "PID");
}

// Items and reads that reach into the running code image.
TEST(DbgImage, CodeBlocksAndCapacityList) {
  z9test::VmImage img(z9test::RichImage());
  z9test::VmDatabase vdb(img.Code());
  ASSERT_EQ(vdb.Result(), 0);
  Z9Database* db = vdb.Db();
  auto* ctx = Z9Db_Table<Z9ExecContext>(db, Z9DB_EXEC);
  ctx->code = img.Addr();
  ctx->tag = Z9EXEC_TAG;
  Z9Status* st = Z9Db_Status(db);
  st->state = 0x8401 | Z9ST_INSTMEM;
  st->appWord14 = 77;
  auto serve = [&](uint8_t sub, const Bytes& data) {
    Bytes req = {1, sub, 0, static_cast<uint8_t>(data.size())};
    req.insert(req.end(), data.begin(), data.end());
    Bytes ans(kZ9DbgMaxAnswer);
    uint16_t n = Z9Dbg_Serve(db, req.data(), static_cast<uint16_t>(req.size()), ans.data());
    return Bytes(ans.begin() + 4, ans.begin() + n);
  };
  // Piece 0 of the code blocks section (8 bytes with its size word), piece 1 empty.
  EXPECT_EQ(serve(kZ9DbgQuery, Cat({{2}, Item(32, 0), Item(32, 1)})),
            Cat({{2}, Item(32, 0), {0, 0, 0, 8, 0, 8, 0, 0, 8, 0, 0, 0, 0xAB, 0xCD, 0xEF, 0x01},
                 Item(32, 1), {0, 0, 0, 8, 0, 0, 0, 0}}));
  // Without instance memory the section counts as absent.
  st->state &= ~Z9ST_INSTMEM;
  EXPECT_EQ(serve(kZ9DbgQuery, Cat({{1}, Item(32, 0)})),
            Cat({{1}, Item(32, 0), {0, 0, 0, 0, 0, 0, 0, 0}}));
  // Source 254: the STRING capacity list with its 0, and nothing past it.
  const uint8_t* caps = Z9Code_InitValues(img.Code(), 6);
  uint32_t len = static_cast<uint32_t>(std::strlen(reinterpret_cast<const char*>(caps))) + 1;
  Bytes raw = {254, 0, 0, 0, 0, 0, static_cast<uint8_t>(len), 0, 0, 0, 77};
  Bytes got = serve(kZ9DbgReadMemory, raw);
  ASSERT_EQ(got.size(), 8u + len);
  EXPECT_EQ(Bytes(got.begin() + 8, got.end()), Bytes(caps, caps + len));
  raw[6] = static_cast<uint8_t>(len + 1);
  EXPECT_EQ(serve(kZ9DbgReadMemory, raw), (Bytes{kZ9DbgErrRange}));
}

}  // namespace
