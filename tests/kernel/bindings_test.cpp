// The bindings client against partners played by the test on loopback
// sockets: connection states in the status variables, published values
// converted into the bound variables, the subscription frame after every
// frame, reconnection after 5 s, the time-stamp rule of a redundant pair,
// and hostile frames that must change no variable.
#include "kernel/bindings.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "kernel/life_fixture.h"
#include "tools/imagebuilder/imagebuilder.h"

namespace {

using z9img::Bytes;

constexpr uint16_t kRet = 68;

// A partner's event server: one listener, one accepted connection.
class Partner {
 public:
  Partner() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 4);
    socklen_t n = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~Partner() {
    CloseConnection();
    close(listener_);
  }
  uint16_t Port() const { return port_; }
  // Accepts the client's connection (waits up to 2 s).
  bool Accept() {
    pollfd p{listener_, POLLIN, 0};
    if (poll(&p, 1, 2000) != 1) return false;
    conn_ = accept(listener_, nullptr, nullptr);
    return conn_ >= 0;
  }
  void CloseConnection() {
    if (conn_ >= 0) close(conn_);
    conn_ = -1;
  }
  void Send(const Bytes& b) { ASSERT_EQ(send(conn_, b.data(), b.size(), MSG_NOSIGNAL), ssize_t(b.size())); }
  // What the client has sent so far.
  Bytes Received() {
    Bytes out;
    pollfd p{conn_, POLLIN, 0};
    while (poll(&p, 1, 0) == 1) {
      uint8_t buf[256];
      ssize_t n = recv(conn_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    return out;
  }

 private:
  int listener_ = -1, conn_ = -1;
  uint16_t port_ = 0;
};

void Be16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Be32(Bytes& b, uint32_t v) {
  Be16(b, v >> 16);
  Be16(b, v & 0xFFFF);
}

struct Record {
  uint8_t cls, sub;
  Bytes data;
  uint32_t date = 0x07E90C13, timeOfDay = 1000;
};

// An event frame of records; `announced` replaces the length field.
Bytes Frame(const std::vector<Record>& records, int announced = -1, int count = -1) {
  Bytes body{18, static_cast<uint8_t>(count >= 0 ? count : int(records.size()))};
  for (const Record& r : records) {
    body.push_back(r.cls);
    body.push_back(r.sub);
    body.push_back(static_cast<uint8_t>(r.data.size()));
    body.push_back(1);
    Be32(body, r.date);
    Be32(body, r.timeOfDay);
    body.insert(body.end(), r.data.begin(), r.data.end());
  }
  Bytes f{'Z', '9'};
  Be16(f, announced >= 0 ? uint32_t(announced) : uint32_t(body.size()));
  f.insert(f.end(), body.begin(), body.end());
  return f;
}

// A published value record: public ID, type code, index 0, the value bytes.
Record Value(uint16_t id, uint8_t type, const Bytes& value, uint32_t timeOfDay = 1000) {
  Record r{4, 255, {}, 0x07E90C13, timeOfDay};
  Be16(r.data, id);
  r.data.push_back(type);
  r.data.push_back(0);
  r.data.push_back(0);
  r.data.insert(r.data.end(), value.begin(), value.end());
  return r;
}
Bytes BeValue(uint64_t v, int n) {
  Bytes b;
  for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return b;
}

const Record kHello{8, 0, {8, 6, 6}};
const Bytes kSubscription{'Z', '9', 0, 10, 18, 0x45, 0, 0, 0, 0, 0, 0, 4, 0};

void Le16(Bytes& b, uint32_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

// A partner record of the code image.
Bytes PartnerRecord(uint16_t port, uint16_t flags, uint16_t first, uint16_t count) {
  return z9img::BindingPartnerRecord(port, flags, first, count);
}
Bytes VarRecord(uint8_t type, uint8_t kind, uint16_t index, uint16_t id) {
  Bytes r{type, kind};
  Le16(r, index);
  Le16(r, id);
  return r;
}

// An application with DINT x bound to public ID 100, LREAL y to 101, a DINT
// status, a status bit 2 on DINT bits and a BOOL status, for each of one or
// two partners (a pair when two).
struct BindApp {
  lifetest::App app;
  uint16_t x, status, bits, flag, statusB;
  uint16_t y;

  explicit BindApp(const std::vector<uint16_t>& ports) {
    z9img::ImageBuilder b;
    b.SetName("BIND");
    flag = b.AddBool();
    x = b.AddDint(-1);
    status = b.AddDint(-1);
    bits = b.AddDint(0);
    statusB = b.AddDint(-1);
    y = b.AddLreal();
    Bytes partners, vars;
    for (size_t k = 0; k < ports.size(); ++k) {
      uint16_t flags = ports.size() == 2 ? (k == 0 ? kZ9BindPairFirst : kZ9BindPairSecond) : 0;
      Bytes rec = PartnerRecord(ports[k], flags, static_cast<uint16_t>(5 * k), 5);
      partners.insert(partners.end(), rec.begin(), rec.end());
      uint16_t st = k == 0 ? status : statusB;
      for (const Bytes& v : {VarRecord(Z9TYPE_DINT, kZ9BindPartnerStatus, st, 0),
                             VarRecord(Z9TYPE_DINT, kZ9BindStatusBit + 16 * 3, bits, 0),
                             VarRecord(Z9TYPE_BOOL, kZ9BindPartnerStatus, flag, 0),
                             VarRecord(Z9TYPE_DINT, kZ9BindValue, x, 100),
                             VarRecord(Z9TYPE_LREAL, kZ9BindValue, y, 101)})
        vars.insert(vars.end(), v.begin(), v.end());
    }
    Le16(partners, 0);
    vars.push_back(0);
    b.SetBindingLists(partners, vars);
    b.SetCycleList({b.AddProgram({kRet})});
    EXPECT_EQ(app.Cold(b.Build()), 0);
  }
  ~BindApp() { app.Stop(); }
  void Cycle(uint32_t ms = 10) { app.Cycle(ms); }
  int32_t X() const { return app.Dint(x); }
  double Y() const {
    double v;
    std::memcpy(&v, Z9Db_Table(app.Db(), Z9DB_VAR64) + 8 * y, 8);
    return v;
  }
  int32_t Status() const { return app.Dint(status); }
  // Cycles until the status variable shows `want` (the sockets need a moment).
  bool CycleUntilStatus(int32_t want, uint32_t ms = 10) {
    for (int k = 0; k < 2000; ++k) {
      if (Status() == want) return true;
      Cycle(ms);
      usleep(2000);
    }
    return Status() == want;
  }
};

// Cycles (10 ms of cycle clock each) until `done` holds, or gives up after
// a generous wall-clock bound; the sockets need a moment between cycles.
template <typename F>
bool Pump(BindApp& a, F&& done) {
  for (int k = 0; k < 4000; ++k) {
    if (done()) return true;
    a.Cycle();
    usleep(1000);
  }
  return done();
}

// Cycles until the partner has received the subscription frame that
// acknowledges its last frame.
bool Acknowledged(BindApp& a, Partner& p) {
  Bytes got;
  return Pump(a, [&] {
    Bytes more = p.Received();
    got.insert(got.end(), more.begin(), more.end());
    return got.size() >= kSubscription.size();
  }) && got == kSubscription;
}

// Drives one partner from accept through its hello.
void Establish(BindApp& a, Partner& p) {
  a.Cycle();
  ASSERT_TRUE(p.Accept());
  ASSERT_TRUE(a.CycleUntilStatus(4)) << "connected, no values yet";
  p.Send(Frame({kHello}));
  EXPECT_TRUE(Acknowledged(a, p)) << "each frame is acknowledged by the subscription frame";
  EXPECT_EQ(a.Status(), 4) << "a hello brings no values";
}

TEST(Bindings, StatusFollowsTheConnectionAndValuesArriveConverted) {
  Partner p;
  BindApp a({p.Port()});
  Establish(a, p);
  EXPECT_EQ(a.app.Dint(a.bits) & 4, 4) << "bit 2 set while no values flow";
  p.Send(Frame({Value(100, Z9TYPE_INT, BeValue(0xFFFB, 2)), Value(101, Z9TYPE_REAL, BeValue(0x40200000, 4))}));
  ASSERT_TRUE(a.CycleUntilStatus(0));
  EXPECT_TRUE(Acknowledged(a, p));
  EXPECT_EQ(a.X(), -5) << "an INT into a DINT";
  EXPECT_DOUBLE_EQ(a.Y(), 2.5) << "a REAL into an LREAL";
  EXPECT_EQ(a.app.Dint(a.bits) & 4, 0) << "bit 2 cleared while values flow";
  EXPECT_EQ(a.app.Bool(a.flag), 0);

  p.Send(Frame({Record{1, 9, {}}}));  // the partner's application stopped
  ASSERT_TRUE(a.CycleUntilStatus(4));
  EXPECT_EQ(a.app.Bool(a.flag), 1);
}

TEST(Bindings, ALostPartnerIsRetriedEveryFiveSeconds) {
  Partner p;
  BindApp a({p.Port()});
  Establish(a, p);
  p.CloseConnection();
  ASSERT_TRUE(a.CycleUntilStatus(2)) << "not connected";
  a.Cycle();  // the wait starts
  a.Cycle(4990);
  EXPECT_EQ(a.Status(), 2) << "at 5 s";
  a.Cycle(20);
  EXPECT_EQ(a.Status(), 1) << "connecting again after 5 s";
  EXPECT_TRUE(p.Accept());
}

TEST(Bindings, APartnerSilentForFiveSecondsIsReconnected) {
  Partner p;
  BindApp a({p.Port()});
  Establish(a, p);
  a.Cycle();  // the wait for the next frame starts
  a.Cycle(5000);
  EXPECT_EQ(a.Status(), 4) << "5 s without a frame";
  a.Cycle();
  EXPECT_EQ(a.Status(), 3) << "more than 5 s without a frame";
  a.Cycle();
  EXPECT_EQ(a.Status(), 1) << "disconnected and connecting again";
  EXPECT_TRUE(p.Accept());
}

// Frames a partner may send that must change no variable: each either drops
// the connection or skips the record.
TEST(Bindings, HostileFramesChangeNoVariable) {
  struct Case {
    const char* name;
    Bytes frame;
    bool drops;
  };
  Record shortValue = Value(100, Z9TYPE_DINT, BeValue(7, 2));  // 2 bytes where 4 are needed
  Record stringValue = Value(100, Z9TYPE_STRING, Bytes{2, 'h', 'i'});
  Record unknownType = Value(100, 99, BeValue(7, 4));
  Bytes overlong = Frame({Value(100, Z9TYPE_DINT, BeValue(7, 4))});
  overlong[2] = 0x07;  // announces 2000 bytes
  overlong[3] = 0xD0;
  Bytes notZ9 = Frame({Value(100, Z9TYPE_DINT, BeValue(7, 4))});
  notZ9[0] = 'X';
  const Case cases[] = {
      {"a frame longer than the buffer", overlong, true},
      {"a header that is not Z9", notZ9, true},
      {"a record running past the frame", Frame({Value(100, Z9TYPE_DINT, BeValue(7, 4))}, 12), false},
      {"more records counted than sent", Frame({kHello}, -1, 5), false},
      {"a value shorter than its type", Frame({shortValue}), false},
      {"a STRING value", Frame({stringValue}), false},
      {"an unknown type code", Frame({unknownType}), false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Partner p;
    BindApp a({p.Port()});
    Establish(a, p);
    p.Send(k.frame);
    if (k.drops) EXPECT_TRUE(a.CycleUntilStatus(2));
    else EXPECT_TRUE(Acknowledged(a, p));
    EXPECT_EQ(a.X(), -1);
    EXPECT_NE(a.Status(), 0);
  }
}

TEST(Bindings, ARedundantPairTakesOnlyValuesNotOlderThanTheOthers) {
  Partner first, second;
  BindApp a({first.Port(), second.Port()});
  a.Cycle();
  ASSERT_TRUE(first.Accept());
  ASSERT_TRUE(second.Accept());
  first.Send(Frame({Value(100, Z9TYPE_DINT, BeValue(11, 4), 2000)}));
  ASSERT_TRUE(Pump(a, [&] { return a.X() == 11; }));
  EXPECT_TRUE(Acknowledged(a, first));
  second.Send(Frame({Value(100, Z9TYPE_DINT, BeValue(22, 4), 1500)}));
  EXPECT_TRUE(Acknowledged(a, second));
  EXPECT_EQ(a.X(), 11) << "older than the value taken from the first partner";
  EXPECT_EQ(a.app.Dint(a.status), 0x40) << "first: values flowing; second: no value taken yet";
  second.Send(Frame({Value(100, Z9TYPE_DINT, BeValue(33, 4), 2500)}));
  EXPECT_TRUE(Pump(a, [&] { return a.X() == 33; })) << "newer: taken";
  // The status byte of a pair: the first partner's status in the low
  // nibble, the second's in the high nibble, on both.
  EXPECT_EQ(a.app.Dint(a.status), 0);
  EXPECT_EQ(a.app.Dint(a.statusB), 0);
}

TEST(Bindings, LockedVariablesAreLeftAlone) {
  Partner p;
  BindApp a({p.Port()});
  Establish(a, p);
  Z9Db_Table(a.app.Db(), Z9DB_LOCKS)[a.x] |= Z9LOCK_32BIT;
  p.Send(Frame({Value(100, Z9TYPE_DINT, BeValue(9, 4))}));
  EXPECT_TRUE(Acknowledged(a, p));
  EXPECT_EQ(a.X(), -1);
}

}  // namespace
