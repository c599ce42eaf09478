/*
 * Moves values between application variables and the request buffers, one mapping after the other.
 * ForEachMapping decodes a mapping's record into a Map, and ExchangeOne picks the action by kind
 * and holds data back while a transaction may be using the buffer. Writes compare old and new
 * contents, so that a change can arm a send-on-change request. In slave coil and holding-register
 * areas the written marks choose the direction: marked data goes to the variable, unmarked data is
 * refreshed from it. The marks are cleared after the whole pass, since several mappings may look
 * at the same ones.
 */
#include "modbus/mbexchange.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "kernel/database.h"
#include "kernel/kclock.h"
#include "kernel/vmstring.h"
#include "modbus/mbcodec.h"
#include "modbus/mbconfig.h"
#include "modbus/mbslave.h"
#include "platform/bytes.h"

namespace {

using namespace z9mbrec;

// One mapping decoded for the length of a single exchange. `data` can be null when the request has
// no buffer, so ExchangeOne tests it before the data kinds run.
struct Map {
  Z9MbMapping* m;
  Z9MbRequest* q;
  const uint8_t* rec;
  uint8_t* data;
  uint16_t type;
  bool scaled;
  bool wide;  // 32-bit value in two registers
  bool lowFirst;
  // The buffer value is variable * gain + offset, and reading inverts it. Both stay 0 when
  // `scaled` is false.
  float gain, offset;
};

// A lock holds back writes into the variable; the pure out kinds do not ask for it. Masks 0 and
// 0x80 and a missing flag byte mean unlocked.
bool Locked(const Map& x) {
  if (x.m->lockMask == 0x80 || x.m->lockMask == 0 || x.m->lockFlag == 0) return false;
  return (*VmMem_As<uint8_t>(x.m->lockFlag) & x.m->lockMask) != 0;
}

// Coils and holding registers are the slave areas that a remote master can write, so they alone
// carry marks.
bool IsMarkedArea(const Z9MbRequest* q) {
  uint16_t k = Z9MB_RequestKind(q);
  return q->slave && (k == Z9MB_AREA_COILS || k == Z9MB_AREA_HOLDING);
}

// The mark block lies right behind the data and mirrors it byte for byte: with 100 data bytes, the
// marks of offset 4 start at byte 104.
uint8_t* MarksOf(const Z9MbRequest* q) { return Z9MB_RequestData(q) + Z9MB_RecWord(q->config, kReqDataSize); }

float F32(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}
uint32_t Bits(float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  return v;
}

// The variable as a number (for scaling) and as raw integer bits.
double VarNumber(const Map& x) {
  const void* p = VmMem_Ptr(x.m->variable);
  switch (x.type) {
    case Z9TYPE_BOOL:
    case Z9TYPE_USINT: return *static_cast<const uint8_t*>(p);
    case Z9TYPE_SINT: return static_cast<int8_t>(*static_cast<const uint8_t*>(p));
    case Z9TYPE_INT: return static_cast<int16_t>(z9::LoadLE16(p));
    case Z9TYPE_UINT: return z9::LoadLE16(p);
    case Z9TYPE_DINT: return static_cast<int32_t>(z9::LoadLE32(p));
    case Z9TYPE_UDINT:
    case Z9TYPE_TIME: return z9::LoadLE32(p);
    case Z9TYPE_REAL: return F32(z9::LoadLE32(p));
    // A double holds integers exactly up to 2^53, so larger LINT and ULINT values are rounded
    // before the gain is applied.
    case Z9TYPE_LINT: return static_cast<double>(static_cast<int64_t>(z9::LoadLE64(p)));
    case Z9TYPE_ULINT: return static_cast<double>(z9::LoadLE64(p));
    case Z9TYPE_LREAL: {
      uint64_t v = z9::LoadLE64(p);
      double d;
      std::memcpy(&d, &v, 8);
      return d;
    }
    default: return 0;
  }
}

// Float to integer with the fraction dropped, held inside the target range.
uint32_t ToU32(double v) {
  // Written as a negated comparison so that NaN gives 0 too. Limits are tested before the cast
  // because converting an out-of-range double is undefined.
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}
int64_t ToI64(double v) {
  if (std::isnan(v)) return 0;
  // The limit lies a little below 2^63, which a double cannot tell from INT64_MAX; anything from
  // 9.2e18 on becomes INT64_MAX and the cast below stays in range.
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// The variable as 16 or 32 bits for the buffer.
uint32_t VarRaw(const Map& x, bool wide) {
  const void* p = VmMem_Ptr(x.m->variable);
  switch (x.type) {
    case Z9TYPE_BOOL: return *static_cast<const uint8_t*>(p) != 0;
    // The byte is widened without its sign: SINT -1 becomes 0x00FF.
    case Z9TYPE_SINT:
    case Z9TYPE_USINT: return *static_cast<const uint8_t*>(p);
    case Z9TYPE_INT:
    case Z9TYPE_UINT: return z9::LoadLE16(p);
    case Z9TYPE_DINT:
    case Z9TYPE_UDINT:
    case Z9TYPE_TIME: return z9::LoadLE32(p);
    case Z9TYPE_LINT: return static_cast<uint32_t>(z9::LoadLE64(p));
    // A wide mapping carries the float's bit pattern. A single register gets the whole number
    // instead: 12.9 gives 12, negative values give 0.
    case Z9TYPE_REAL: return wide ? z9::LoadLE32(p) : ToU32(F32(z9::LoadLE32(p)));
    case Z9TYPE_LREAL: {
      double d = VarNumber(x);
      // Unlike the REAL case, a negative value keeps its two's complement bits in a single
      // register: -3.7 becomes -3, which is 0xFFFFFFFD before the mask is applied.
      return wide ? Bits(static_cast<float>(d)) : static_cast<uint32_t>(ToI64(d));
    }
    default: return 0;
  }
}

// Stores a value in the variable by its type. Integers arrive as their bit
// pattern (`raw`, unsigned); floating point values through `number`, with
// conversions to integers held inside the target range.
void StoreInt(const Map& x, uint64_t raw) {
  void* p = VmMem_Ptr(x.m->variable);
  switch (x.type) {
    case Z9TYPE_BOOL: *static_cast<uint8_t*>(p) = raw != 0 ? 1 : 0; break;
    case Z9TYPE_USINT:
    // Higher bits are cut, not saturated: 0x1FF stores 0xFF.
    case Z9TYPE_SINT: *static_cast<uint8_t*>(p) = static_cast<uint8_t>(raw); break;
    case Z9TYPE_INT:
    case Z9TYPE_UINT: z9::StoreLE16(p, static_cast<uint16_t>(raw)); break;
    case Z9TYPE_DINT:
    case Z9TYPE_UDINT:
    case Z9TYPE_TIME: z9::StoreLE32(p, static_cast<uint32_t>(raw)); break;
    case Z9TYPE_LINT:
    case Z9TYPE_ULINT: z9::StoreLE64(p, raw); break;
    // The pattern counts as unsigned here, so a register holding 0xFFFF becomes 65535.0 and not
    // -1.0.
    case Z9TYPE_REAL: z9::StoreLE32(p, Bits(static_cast<float>(raw))); break;
    case Z9TYPE_LREAL: {
      double d = static_cast<double>(raw);
      uint64_t v;
      std::memcpy(&v, &d, 8);
      z9::StoreLE64(p, v);
      break;
    }
    default: break;
  }
}

// Floating point targets need the sign kept; through StoreInt a -1 would arrive as about 1.8e19.
// Integer targets take the low bits of the pattern as usual.
void StoreSigned(const Map& x, int64_t v) {
  if (x.type == Z9TYPE_REAL || x.type == Z9TYPE_LREAL) {
    void* p = VmMem_Ptr(x.m->variable);
    double d = static_cast<double>(v);
    if (x.type == Z9TYPE_REAL) {
      z9::StoreLE32(p, Bits(static_cast<float>(d)));
    } else {
      uint64_t b;
      std::memcpy(&b, &d, 8);
      z9::StoreLE64(p, b);
    }
    return;
  }
  StoreInt(x, static_cast<uint64_t>(v));
}

// A floating point value into the variable: integers saturate at their range
// (NaN gives 0), unsigned types at 0.
void StoreNumber(const Map& x, double v) {
  void* p = VmMem_Ptr(x.m->variable);
  // Both ends are compared before the cast, so 300.0 gives 127 in a SINT and -5.0 gives 0 in a
  // USINT.
  auto clamp = [](double d, double lo, double hi) -> int64_t {
    if (std::isnan(d)) return 0;
    if (d <= lo) return static_cast<int64_t>(lo);
    if (d >= hi) return static_cast<int64_t>(hi);
    return static_cast<int64_t>(d);
  };
  switch (x.type) {
    case Z9TYPE_BOOL: *static_cast<uint8_t*>(p) = v != 0 ? 1 : 0; break;
    case Z9TYPE_SINT: *static_cast<uint8_t*>(p) = static_cast<uint8_t>(clamp(v, -128, 127)); break;
    case Z9TYPE_USINT: *static_cast<uint8_t*>(p) = static_cast<uint8_t>(clamp(v, 0, 255)); break;
    case Z9TYPE_INT: z9::StoreLE16(p, static_cast<uint16_t>(clamp(v, -32768, 32767))); break;
    case Z9TYPE_UINT: z9::StoreLE16(p, static_cast<uint16_t>(clamp(v, 0, 65535))); break;
    case Z9TYPE_DINT: z9::StoreLE32(p, static_cast<uint32_t>(clamp(v, -2147483648.0, 2147483647.0))); break;
    case Z9TYPE_UDINT:
    case Z9TYPE_TIME: z9::StoreLE32(p, ToU32(v)); break;
    case Z9TYPE_LINT: z9::StoreLE64(p, static_cast<uint64_t>(ToI64(v))); break;
    case Z9TYPE_ULINT: {
      // The literal rounds to 2^64 as a double, so every value that passes the test fits the cast.
      uint64_t u = !(v > 0) ? 0 : v >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(v);
      z9::StoreLE64(p, u);
      break;
    }
    case Z9TYPE_REAL: z9::StoreLE32(p, Bits(static_cast<float>(v))); break;
    case Z9TYPE_LREAL: {
      uint64_t b;
      std::memcpy(&b, &v, 8);
      z9::StoreLE64(p, b);
      break;
    }
    default: break;
  }
}

// Storage size in bytes by type; 0 marks the types that ClearVariable leaves alone.
uint32_t LockWidth(uint16_t type) {
  switch (type) {
    case Z9TYPE_BOOL:
    case Z9TYPE_SINT:
    case Z9TYPE_USINT: return 1;
    case Z9TYPE_INT:
    case Z9TYPE_UINT: return 2;
    case Z9TYPE_DINT:
    case Z9TYPE_REAL:
    case Z9TYPE_UDINT:
    case Z9TYPE_TIME: return 4;
    case Z9TYPE_LINT:
    case Z9TYPE_ULINT:
    case Z9TYPE_LREAL: return 8;
    default: return 0;
  }
}

// Register k counted from the mapping's byte offset, low byte first in the buffer: offset 6 with k
// = 1 reads bytes 8 and 9.
uint16_t Reg(const Map& x, uint32_t k) { return z9::LoadLE16(x.data + x.m->byteOffset + 2 * k); }

// A bit mapping looks at its own mark bit. For registers a nonzero mark word is enough, and a wide
// value counts as written when either half was.
bool Marked(const Map& x) {
  const uint8_t* mk = MarksOf(x.q);
  if (x.m->bitFlag) return (mk[x.m->byteOffset] & x.m->mask) != 0;
  if (z9::LoadLE16(mk + x.m->byteOffset) != 0) return true;
  return x.wide && z9::LoadLE16(mk + x.m->byteOffset + 2) != 0;
}

// Called after the buffer contents really changed; in mode 3 that is what arms the request.
void SendOnChange(const Map& x) {
  if (Z9MB_RecWord(x.q->config, kReqMode) == 3) x.q->send = 1;
}

// Variable into the buffer (kind 1 and the slave write-back of kind 0).
void WriteOut(const Map& x) {
  uint8_t* at = x.data + x.m->byteOffset;
  if (x.m->bitFlag) {
    auto mask = static_cast<uint8_t>(x.m->mask);
    uint8_t old = *at;
    // The number is cut to an integer before the test, so a REAL of 0.5 switches the bit off.
    bool on = x.scaled ? ToU32(VarNumber(x) * x.gain + x.offset) != 0 : VarRaw(x, false) != 0;
    *at = on ? static_cast<uint8_t>(old | mask) : static_cast<uint8_t>(old & ~mask);
    if (*at != old) SendOnChange(x);
    return;
  }
  if (x.wide) {
    uint32_t a;
    if (x.scaled) {
      double v = VarNumber(x) * x.gain + x.offset;
      // Floating point variables travel as float bits, others as an unsigned number, so a negative
      // scaled result is sent as 0.
      a = (x.type == Z9TYPE_REAL || x.type == Z9TYPE_LREAL) ? Bits(static_cast<float>(v)) : ToU32(v);
    } else {
      a = VarRaw(x, true);
    }
    // For 0x12345678 the low-first order gives 0x5678 then 0x1234, the other order 0x1234 then
    // 0x5678.
    uint16_t first = x.lowFirst ? static_cast<uint16_t>(a) : static_cast<uint16_t>(a >> 16);
    uint16_t second = x.lowFirst ? static_cast<uint16_t>(a >> 16) : static_cast<uint16_t>(a);
    if (Reg(x, 0) != first || Reg(x, 1) != second) {
      z9::StoreLE16(at, first);
      z9::StoreLE16(at + 2, second);
      SendOnChange(x);
    }
    return;
  }
  uint32_t a = x.scaled ? ToU32(VarNumber(x) * x.gain + x.offset) : VarRaw(x, false);
  uint16_t mask = x.m->mask;
  // TRUE has to fill every bit of a partial mask: with mask 0x0010 a plain 1 would be masked away.
  // With the full mask the register gets 1.
  if (x.type == Z9TYPE_BOOL && a != 0 && mask != 0xFFFF) a = 0xFFFF;
  uint16_t old = Reg(x, 0);
  // Bits outside the mask belong to other mappings and are kept: old 0x1234, mask 0x00FF and value
  // 0x56 give 0x1256.
  auto v = static_cast<uint16_t>((old & ~mask) | (a & mask));
  if (v != old) {
    z9::StoreLE16(at, v);
    SendOnChange(x);
  }
}

// BOOL to ULINT := 0; LREAL, STRING and other types stay as they are.
void ClearVariable(const Map& x) {
  void* p = VmMem_Ptr(x.m->variable);
  switch (x.type == Z9TYPE_LREAL ? 0 : LockWidth(x.type)) {
    case 1: *static_cast<uint8_t*>(p) = 0; break;
    case 2: z9::StoreLE16(p, 0); break;
    case 4: z9::StoreLE32(p, 0); break;
    case 8: z9::StoreLE64(p, 0); break;
    default: break;
  }
}

// Trigger (3), one-shot trigger (5) and counter reset (8).
void WriteControl(const Map& x) {
  // Just the low 16 bits count, so a DINT of 65536 reads as off.
  bool on = (VarRaw(x, false) & 0xFFFF) != 0;
  switch (x.m->kind) {
    case 3:
      if (on) x.q->send = 1;
      break;
    case 5:
      // One-shot cycle: `trigger` goes from 0 to 1 when the request is armed, the master sets 255
      // when it has finished or failed, and the next pass clears the variable and returns to 0. A
      // variable left on therefore sends once.
      if (on && x.q->trigger == 0) {
        x.q->send = 1;
        x.q->trigger = 1;
      } else if (x.q->trigger == 255) {
        x.q->trigger = 0;
        ClearVariable(x);
      }
      break;
    case 8:
      if (on) {
        x.q->good = 0;
        x.q->bad = 0;
        ClearVariable(x);
      }
      break;
    default: break;
  }
}

bool IsFc101Entry(const Map& x) {
  return !x.q->slave && Z9MB_RequestKind(x.q) == 101 && x.m->byteOffset != 0 && !x.m->bitFlag;
}

// Buffer or request status into the variable (kinds 0, 2, 4, 6, 7, 9, 10).
void ReadIn(const Map& x) {
  if (Locked(x)) return;
  // An area nobody wrote since the last pass takes the variable's value, so a remote master reads
  // current data. This comes before the noData test, which guards the read direction alone.
  if (x.m->kind == 0 && IsMarkedArea(x.q) && !Marked(x)) {
    WriteOut(x);
    return;
  }
  if (x.q->noData) return;
  uint32_t d;
  switch (x.m->kind) {
    case 0:
      if (IsFc101Entry(x)) {
        // Entry index - 1 of the change list: {u32 value, u16 number}.
        const uint8_t* e = x.data + 2 + kZ9MbFc101EntrySize * (x.m->byteOffset / 2u - 1u);
        // The number goes above bit 31: value 7 with number 5 gives 21474836487. A LINT receives
        // both parts, a DINT the value alone.
        StoreSigned(x, static_cast<int64_t>(z9::LoadLE32(e) | uint64_t{z9::LoadLE16(e + 4)} << 32));
        return;
      }
      d = x.m->bitFlag ? (x.data[x.m->byteOffset] & x.m->mask) : (Reg(x, 0) & x.m->mask);
      break;
    case 2:
    case 10:
      // Kind 10 keeps the last error: a later success does not overwrite it, as it does for kind
      // 2.
      if (x.m->kind == 10 && x.q->error == 0) return;
      d = static_cast<uint16_t>(x.q->error);
      break;
    case 4: d = x.q->retries; break;
    case 6: d = x.q->good; break;
    case 7: d = x.q->bad; break;
    case 9: d = (x.q->state == 3 || x.q->state == 5) ? 1 : 0; break;
    default: return;
  }
  bool haveF = x.m->kind == 0 && x.wide && !x.m->bitFlag;
  uint32_t f = 0;
  if (haveF) {
    f = x.lowFirst ? (Reg(x, 0) | uint32_t{Reg(x, 1)} << 16) : (uint32_t{Reg(x, 0)} << 16 | Reg(x, 1));
  }
  bool isReal = x.type == Z9TYPE_REAL || x.type == Z9TYPE_LREAL;
  if (!x.scaled) {
    if (x.type == Z9TYPE_STRING) return;
    // The two registers already hold a float's bits, so they must not pass through StoreInt, which
    // would convert them as an integer.
    if (haveF && isReal) {
      StoreNumber(x, F32(f));
      return;
    }
    StoreInt(x, haveF ? f : d);
    return;
  }
  double raw = !haveF ? static_cast<double>(d) : isReal ? static_cast<double>(F32(f)) : static_cast<double>(f);
  // With gain 10 and offset 50, a raw 250 gives 20. A gain of 0 would divide by zero, so the raw
  // value is passed on without the offset.
  double v = x.gain != 0 ? (raw - x.offset) / x.gain : raw;
  // The result is narrowed to float even for integer targets, so 16777217 arrives as 16777216.
  StoreNumber(x, static_cast<float>(v));
}

// STRING into registers (kind 20 and the slave write-back of kind 19): the
// characters padded with NULs, two to a register, the first in the high byte.
void WriteString(const Map& x, uint32_t regs) {
  const uint8_t* s = VmMem_As<uint8_t>(x.m->variable);
  // The stored length is held to the capacity, so a wrong length byte cannot lead the loop past
  // the characters.
  uint32_t len = std::min<uint32_t>(Z9VMStr_BufLength(s), Z9VMStr_BufCapacity(s));
  const char* chars = Z9VMStr_BufChars(s);
  bool changed = false;
  for (uint32_t i = 0; i < regs; ++i) {
    // "ABC" over two registers gives 0x4142 and 0x4300; what is left of a longer earlier text is
    // overwritten with NULs.
    uint8_t hi = 2 * i < len ? static_cast<uint8_t>(chars[2 * i]) : 0;
    uint8_t lo = 2 * i + 1 < len ? static_cast<uint8_t>(chars[2 * i + 1]) : 0;
    auto v = static_cast<uint16_t>(hi << 8 | lo);
    uint8_t* at = x.data + x.m->byteOffset + 2 * i;
    if (z9::LoadLE16(at) != v) {
      z9::StoreLE16(at, v);
      changed = true;
    }
  }
  if (changed) SendOnChange(x);
}

// STRING from registers (kind 19): high byte first, up to the first NUL, cut
// to the STRING's capacity.
void ReadString(const Map& x, uint32_t regs) {
  if (Locked(x)) return;
  uint8_t* s = VmMem_As<uint8_t>(x.m->variable);
  // The mark of the first register decides for the whole STRING.
  if (IsMarkedArea(x.q) && z9::LoadLE16(MarksOf(x.q) + x.m->byteOffset) == 0) {
    WriteString(x, regs);
    return;
  }
  if (x.q->noData) return;
  uint32_t cap = Z9VMStr_BufCapacity(s), n = 0;
  char* out = Z9VMStr_BufChars(s);
  for (uint32_t i = 0; i < 2 * regs && n < cap; ++i) {
    uint16_t r = Reg(x, i / 2);
    auto c = static_cast<char>(i % 2 == 0 ? r >> 8 : r & 0xFF);
    if (c == 0) break;
    out[n++] = c;
  }
  s[1] = static_cast<uint8_t>(n);
  out[n] = 0;
}

void ReadStats(const Map& x) {
  auto* st = Z9MB_At<Z9MbStats>(x.q->stats);
  if (st == nullptr || x.q->slave) return;
  // The reset is a command and runs ahead of the lock test. The variable is cleared so that one
  // TRUE resets once.
  if (x.m->kind == 18) {
    if (*VmMem_As<uint8_t>(x.m->variable) != 0) {
      Z9MBM_ResetStats(st);
      ClearVariable(x);
    }
    return;
  }
  if (Locked(x)) return;
  uint32_t v;
  switch (x.m->kind) {
    case 11: v = st->lastError; break;
    case 12: v = st->errorDate; break;
    case 13: v = st->errorTime; break;
    case 14: v = st->resetDate; break;
    case 15: v = st->resetTime; break;
    case 16: v = st->transactions; break;
    case 17: v = st->errors; break;
    default: return;
  }
  if (x.type == Z9TYPE_STRING) return;
  StoreInt(x, v);
}

bool Idle(const Z9MbRequest* q) { return q->state == 0; }
// State 7 is a failed connection. Nothing is using the buffer then, so out data may be refreshed,
// while read data waits for Idle.
bool Settled(const Z9MbRequest* q) { return q->state == 0 || q->state == 7; }

void ExchangeOne(Map& x) {
  uint16_t format = z9::LoadLE16(x.rec + kMapFormat);
  // For STRING kinds the format word is the register count; 127 registers hold 254 characters.
  uint32_t regs = format > 127 ? 127 : format;
  switch (x.m->kind) {
    case 0:
      if (x.data != nullptr && (x.q->slave || Idle(x.q))) ReadIn(x);
      break;
    case 2:
    case 4:
    case 6:
    case 7:
    case 9:
    case 10:
      ReadIn(x);
      break;
    case 1:
      // With noData set, the buffer is filled even while the request is not settled.
      if (x.data != nullptr && (Settled(x.q) || x.q->noData)) WriteOut(x);
      break;
    case 3:
    case 5:
    case 8:
      if (Settled(x.q)) WriteControl(x);
      break;
    case 11:
    case 12:
    case 13:
    case 14:
    case 15:
    case 16:
    case 17:
    case 18:
      ReadStats(x);
      break;
    case 19:
      if (x.type == Z9TYPE_STRING && x.data != nullptr && (x.q->slave || Idle(x.q))) ReadString(x, regs);
      break;
    case 20:
      if (x.type == Z9TYPE_STRING && x.data != nullptr && Settled(x.q)) WriteString(x, regs);
      break;
    default:
      break;
  }
}

}  // namespace

void Z9MBM_ClearWriteMarks(uint8_t* runtime) {
  if (runtime == nullptr) return;
  auto* rt = reinterpret_cast<Z9MbRuntime*>(runtime);
  for (uint32_t i = 0; i < rt->requestCount; ++i) {
    Z9MbRequest* q = Z9MB_Request(rt, i);
    if (IsMarkedArea(q) && q->data) std::memset(MarksOf(q), 0, Z9MB_RecWord(q->config, kReqDataSize));
  }
}

void Z9MBM_ResetStats(Z9MbStats* s) {
  s->lastError = 0;
  s->errorDate = 0;
  s->errorTime = 0;
  s->transactions = 0;
  s->errors = 0;
  Z9Clock_DateTime(0, &s->resetDate, &s->resetTime, nullptr);
}

namespace {

// Every mapping that names a request and a variable, in order.
void ForEachMapping(uint8_t* runtime, bool outOnly) {
  auto* rt = reinterpret_cast<Z9MbRuntime*>(runtime);
  for (uint32_t i = 0; i < rt->mappingCount; ++i) {
    Z9MbMapping* m = Z9MB_Mapping(rt, i);
    if (m->request == 0 || m->variable == 0) continue;
    if (outOnly && (m->kind != 1 && m->kind != 20)) continue;
    Map x{};
    x.m = m;
    x.q = VmMem_As<Z9MbRequest>(m->request);
    // Slave areas are left out here, as the early pass serves the first sends of the master's
    // requests.
    if (outOnly && x.q->slave) continue;
    x.data = Z9MB_RequestData(x.q);
    x.rec = VmMem_As<uint8_t>(m->config);
    uint16_t recKind = z9::LoadLE16(x.rec + kKind);
    x.type = z9::LoadLE16(x.rec + kMapType);
    x.scaled = recKind == Z9MB_REC_MAP_VAR_SCALED || recKind == Z9MB_REC_MAP_INST_SCALED;
    uint16_t format = z9::LoadLE16(x.rec + kMapFormat);
    // Formats 2 and 0x8002 are both wide. A STRING mapping of 18 registers also matches, but kinds
    // 19 and 20 do not look at this flag.
    x.wide = (format & 0x0F) == 2;
    x.lowFirst = format == 0x8002;
    if (x.scaled) {
      x.gain = F32(z9::LoadLE32(x.rec + kMapGain));
      x.offset = F32(z9::LoadLE32(x.rec + kMapOffset));
    }
    ExchangeOne(x);
  }
}

}  // namespace

void Z9MBM_Exchange(uint8_t* runtime) {
  if (runtime == nullptr) return;
  ForEachMapping(runtime, false);
  Z9MBM_ClearWriteMarks(runtime);
}

void Z9MBM_ExchangeOut(uint8_t* runtime) {
  if (runtime != nullptr) ForEachMapping(runtime, true);
}
