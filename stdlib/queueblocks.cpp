#include "stdlib/queueblocks.h"

#include <algorithm>
#include <cstring>

#include "kernel/vmstring.h"
#include "platform/host/vmmem.h"
#include "stdlib/strfn.h"

namespace {

// FIFO and LIFO (24 bytes): first index at 0 (read index or top), write
// index at 4, number held at 8, capacity at 12, array position at 16,
// previous PUSH at 20, previous POP at 21, "array moved" at 22.
// T 0, PUSH 1, POP 2, RST 3, IN 4, OUT 5, BUF 6 and 7 -> EMPTY 8, OFLO 9,
// NB 10, RD or TOP 11, WR 12.
constexpr int kQFirst = 0, kQWr = 4, kQNb = 8, kQCap = 12, kQAddr = 16, kQPush = 20, kQPop = 21,
              kQMoved = 22;

void ShowEmpty(const Z9BlkCall& c) {
  c.SetBool(8, true);
  c.SetDint(10, 0);
  c.SetDint(11, 0);
  c.SetDint(12, 0);
}

// The array of the call, its element width, and whether the queue may work
// on it: the first call records its position and capacity, a later call on
// an array at another position leaves the instance empty for good. The
// position is the array's offset in the database block + 1, so it stays the
// same when a hot start takes the database back at another address.
struct Buffer {
  uint8_t* data = nullptr;
  uint32_t width = 0;
  uint32_t cap = 0;
};
bool QueueBuffer(const Z9BlkCall& c, uint16_t type, Buffer* b) {
  int table = Z9Db_TypeTable(type);
  if (type == Z9TYPE_STRING || table < 0 || c.Byte(kQMoved)) return false;
  uint8_t w = 0;
  c.Typed(4, type, &w);
  if (w == 0) return false;
  Z9Str_Array a = Z9Str_ArrayOf(c.db, c.Op(6), c.Op(7), table, w);
  uint32_t pos = a.data ? VmMem_Addr(a.data) - VmMem_Addr(c.db) + 1 : 0;
  if (c.Word(kQAddr) == 0) {
    c.SetWord(kQAddr, pos);
    c.SetWord(kQCap, c.Op(7));
  } else if (c.Word(kQAddr) != pos) {
    c.Byte(kQMoved) = 1;
    return false;
  }
  b->data = a.data;
  b->width = w;
  // Only the elements that really lie in the table are used.
  b->cap = a.data ? std::min(c.Word(kQCap), a.count) : 0;
  return true;
}

template <bool kLifo>
void QueueRun(const Z9BlkCall& call) {
  Z9BlkCall c = call;
  c.ignoreLocks = true;  // the queue's outputs are never held
  uint16_t type = c.Op(0);
  c.SetBool(9, false);
  Buffer b;
  if (!QueueBuffer(c, type, &b)) {
    if (type == Z9TYPE_STRING) Z9VMStr_Clear(c.db, c.Op(5));
    ShowEmpty(c);
    return;
  }
  bool push = c.Bool(1), pop = c.Bool(2);
  uint32_t first = c.Word(kQFirst), wr = c.Word(kQWr), nb = c.Word(kQNb);
  // Indices kept from an earlier state must stay inside the array.
  uint32_t span = std::max(b.cap, 1u);
  bool bad = kLifo ? nb > b.cap || wr != nb || first >= span : nb > b.cap || first >= span || wr >= span;
  if (bad) first = wr = nb = 0;
  if (c.Bool(3)) {
    first = wr = nb = 0;
  } else if (pop && !c.Byte(kQPop) && nb != 0) {
    if constexpr (kLifo) {
      if (first != 0) --first;
      --wr;
    } else {
      first = first + 1 == b.cap ? 0 : first + 1;
    }
    --nb;
  } else if (push && !c.Byte(kQPush)) {
    if (nb >= b.cap) {
      c.SetBool(9, true);
    } else {
      uint8_t w = 0;
      const uint8_t* in = c.Typed(4, type, &w);
      if (in) std::memcpy(b.data + wr * b.width, in, b.width);
      if constexpr (kLifo) {
        if (nb != 0) ++first;
        ++wr;
      } else {
        wr = wr + 1 >= b.cap ? 0 : wr + 1;
      }
      ++nb;
    }
  }
  c.SetWord(kQFirst, first);
  c.SetWord(kQWr, wr);
  c.SetWord(kQNb, nb);
  c.Byte(kQPush) = push ? 1 : 0;
  c.Byte(kQPop) = pop ? 1 : 0;
  uint8_t w = 0;
  uint8_t* out = c.Typed(5, type, &w);
  if (out) {
    if (nb != 0) std::memcpy(out, b.data + first * b.width, b.width);
    else std::memset(out, 0, b.width);
  }
  c.SetBool(8, nb == 0);
  c.SetDint(10, static_cast<int32_t>(nb));
  c.SetDint(11, static_cast<int32_t>(first));
  c.SetDint(12, static_cast<int32_t>(wr));
}

// Alarms (1 byte): 0 idle, 1 active, 2 acknowledged. IN 0, ACK 1, RST 2
// (ALARM_M only), then Q and QACK.
void AlarmOut(const Z9BlkCall& c, int q) {
  c.SetBool(q, c.Byte(0) == 1);
  c.SetBool(q + 1, c.Byte(0) == 2);
}

void AlarmMRun(const Z9BlkCall& c) {
  uint8_t& s = c.Byte(0);
  bool in = c.Bool(0);
  if (s == 1) {
    if (c.Bool(1)) s = 2;
  } else if (s == 2) {
    if (!in && c.Bool(2)) s = 0;
  } else {
    s = in ? 1 : 0;
  }
  AlarmOut(c, 3);
}

void AlarmARun(const Z9BlkCall& c) {
  uint8_t& s = c.Byte(0);
  bool in = c.Bool(0);
  if (s == 1) {
    if (c.Bool(1)) s = in ? 2 : 0;
  } else if (s == 2) {
    if (!in) s = 0;
  } else {
    s = in ? 1 : 0;
  }
  AlarmOut(c, 2);
}

constexpr Z9BlkDef kFifo{31, 24, true, 13, &QueueRun<false>};
constexpr Z9BlkDef kLifo{32, 24, true, 13, &QueueRun<true>};
constexpr Z9BlkDef kAlarmM{33, 1, false, 5, &AlarmMRun};
constexpr Z9BlkDef kAlarmA{34, 1, false, 4, &AlarmARun};

}  // namespace

Z9BLK_HANDLER(Z9Blk_FIFO) { return Z9Blk_Dispatch(kFifo, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_LIFO) { return Z9Blk_Dispatch(kLifo, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_ALARM_M) { return Z9Blk_Dispatch(kAlarmM, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_ALARM_A) { return Z9Blk_Dispatch(kAlarmA, command, db, instance, operands); }
