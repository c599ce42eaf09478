/*
 * Converts one value between type codes along three routes: to text, from text, and number to
 * number. A numeric source is first read into a common form, 64 integer bits or a double, and then
 * stored at the destination's width, so no pair of types needs code of its own. The instruction
 * route looks both numeric operands up in the database and gives up before any write when one has
 * no address. The raw route takes plain pointers, so its caller must supply enough bytes for both
 * types.
 */
#include "kernel/convert.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

#include "kernel/database.h"
#include "kernel/opcodes.h"
#include "kernel/vmstring.h"
#include "platform/bytes.h"

namespace {

enum class Kind { None, Signed, Unsigned, Float, String };

struct TypeInfo {
  Kind kind;
  uint8_t width;  // bytes of storage
};

// STRING's width of 0 is never used for a load or store, because callers branch on the String kind
// first. TIME and UDINT look alike here, which is why the type code travels along with this
// record.
TypeInfo InfoOf(uint16_t type) {
  switch (type) {
    case Z9TYPE_BOOL: case Z9TYPE_USINT: return {Kind::Unsigned, 1};
    case Z9TYPE_SINT: return {Kind::Signed, 1};
    case Z9TYPE_INT: return {Kind::Signed, 2};
    case Z9TYPE_UINT: return {Kind::Unsigned, 2};
    case Z9TYPE_DINT: return {Kind::Signed, 4};
    case Z9TYPE_UDINT: case Z9TYPE_TIME: return {Kind::Unsigned, 4};
    case Z9TYPE_REAL: return {Kind::Float, 4};
    case Z9TYPE_LINT: return {Kind::Signed, 8};
    case Z9TYPE_LREAL: return {Kind::Float, 8};
    case Z9TYPE_STRING: return {Kind::String, 0};
    default: return {Kind::None, 0};  // 6 to 9, ULINT and unknown codes
  }
}

// A numeric value read from memory: integers as 64 bits (sign- or
// zero-extended), floats widened to double.
struct Value {
  bool isFloat;
  uint64_t bits;
  double f;
};

Value Read(const uint8_t* p, TypeInfo t) {
  Value v{false, 0, 0.0};
  if (t.kind == Kind::Float) {
    v.isFloat = true;
    if (t.width == 4) {
      float x;
      std::memcpy(&x, p, 4);
      v.f = x;
    } else {
      std::memcpy(&v.f, p, 8);
    }
    return v;
  }
  switch (t.width) {
    // Sign extension keeps the value when it is widened later: the byte 0xFF becomes -1 in all 64
    // bits as SINT, but 255 as USINT.
    case 1: v.bits = t.kind == Kind::Signed ? uint64_t(int64_t(int8_t(p[0]))) : p[0]; break;
    case 2: {
      uint16_t x = z9::LoadLE16(p);
      v.bits = t.kind == Kind::Signed ? uint64_t(int64_t(int16_t(x))) : x;
      break;
    }
    case 4: {
      uint32_t x = z9::LoadLE32(p);
      v.bits = t.kind == Kind::Signed ? uint64_t(int64_t(int32_t(x))) : x;
      break;
    }
    default: v.bits = z9::LoadLE64(p); break;
  }
  return v;
}

// Integers are cut to the destination's width, not saturated: DINT 300 (0x12C) stored as USINT
// leaves 0x2C, which is 44.
void StoreLow(uint8_t* p, uint8_t width, uint64_t bits) {
  switch (width) {
    case 1: p[0] = uint8_t(bits); break;
    case 2: z9::StoreLE16(p, uint16_t(bits)); break;
    case 4: z9::StoreLE32(p, uint32_t(bits)); break;
    default: z9::StoreLE64(p, bits); break;
  }
}

// Integer value of a float for a destination type. The instruction takes the
// narrow types through a signed 32-bit conversion, TIME through an unsigned
// one; the raw converter takes every unsigned type through the unsigned one.
uint64_t FloatToBits(double f, uint16_t dstType, bool raw) {
  switch (dstType) {
    case Z9TYPE_LINT: return uint64_t(Z9VM_FloatToI64(f));
    case Z9TYPE_TIME: return Z9VM_FloatToU32(f);
    case Z9TYPE_USINT: case Z9TYPE_UINT: case Z9TYPE_UDINT:
      // The two routes differ outside the signed range: for UDINT, -1.0 gives 0xFFFFFFFF through
      // the instruction and 0 through the raw converter, while 3e9 gives 2147483647 and
      // 3000000000.
      return raw ? Z9VM_FloatToU32(f) : uint64_t(int64_t(Z9VM_FloatToI32(f)));
    // Saturation happens at 32 bits, and the store then keeps the low bytes: 40000.0 to INT is
    // stored as 0x9C40, which reads back as -25536.
    default: return uint64_t(int64_t(Z9VM_FloatToI32(f)));
  }
}

// Casting a double beyond the float range is undefined in C++, so those values are caught first.
// NaN fails both comparisons and passes through the cast as NaN.
float NarrowToFloat(double f) {
  if (f > double(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
  if (f < -double(std::numeric_limits<float>::max())) return -std::numeric_limits<float>::infinity();
  return float(f);
}

// Numeric to numeric, both sides known and not STRING.
void ConvertNumeric(uint8_t* dst, TypeInfo dt, uint16_t dstType, Value v, TypeInfo st,
                    bool raw) {
  // BOOL must be settled before the general path, which would lose values: 256 has a zero low byte
  // and 0.5 truncates to 0, yet both must give 1. NaN also gives 1, since it differs from 0.0.
  if (dstType == Z9TYPE_BOOL) {
    dst[0] = v.isFloat ? (v.f != 0.0) : (v.bits != 0);
    return;
  }
  if (dt.kind == Kind::Float) {
    double f;
    if (v.isFloat) f = v.f;
    else if (st.kind == Kind::Signed) f = double(int64_t(v.bits));
    else f = double(v.bits);
    if (dt.width == 4) {
      // int64 and double sources round once, to the nearest float; a double
      // beyond the float range becomes an infinity, as IEEE narrowing does.
      float x = v.isFloat ? NarrowToFloat(f)
                : st.kind == Kind::Signed ? float(int64_t(v.bits)) : float(v.bits);
      std::memcpy(dst, &x, 4);
    } else {
      std::memcpy(dst, &f, 8);
    }
    return;
  }
  uint64_t bits = v.isFloat ? FloatToBits(v.f, dstType, raw) : v.bits;
  StoreLow(dst, dt.width, bits);
}

// Null for a type without a numeric table and for an index at or past the capacity; callers then
// leave the destination as it was.
uint8_t* VarAddr(Z9Database* db, uint16_t type, uint16_t index) {
  Z9Class c = Z9Class_OfType(type);
  if (c == Z9Class::None || c == Z9Class::Str) return nullptr;
  const Z9DbTable& t = db->table[Z9Class_Table(c)];
  if (index >= t.capacity) return nullptr;
  return VmMem_As<uint8_t>(t.data) + uint32_t(t.itemSize) * index;
}

void ToString(Z9Database* db, uint16_t d, uint16_t s, uint16_t srcType) {
  if (srcType == Z9TYPE_STRING) {
    Z9VMStr_Copy(db, d, s);
    return;
  }
  const uint8_t* p = VarAddr(db, srcType, s);
  if (!p) return;
  Value v = Read(p, InfoOf(srcType));
  switch (srcType) {
    case Z9TYPE_BOOL: Z9VMStr_FromBool(db, d, v.bits != 0); break;
    case Z9TYPE_DINT: case Z9TYPE_SINT: case Z9TYPE_INT:
      // Read has already sign-extended SINT and INT, so one 32-bit formatter serves all three:
      // SINT -5 arrives as -5.
      Z9VMStr_FromDint(db, d, int32_t(v.bits));
      break;
    case Z9TYPE_TIME: Z9VMStr_FromTime(db, d, uint32_t(v.bits)); break;
    case Z9TYPE_USINT: case Z9TYPE_UINT: case Z9TYPE_UDINT:
      Z9VMStr_FromUdint(db, d, uint32_t(v.bits));
      break;
    case Z9TYPE_REAL: Z9VMStr_FromReal(db, d, float(v.f)); break;
    case Z9TYPE_LREAL: Z9VMStr_FromLreal(db, d, v.f); break;
    case Z9TYPE_LINT: Z9VMStr_FromLint(db, d, int64_t(v.bits)); break;
    default: break;
  }
}

void FromString(Z9Database* db, uint16_t d, uint16_t s, uint16_t dstType) {
  uint8_t* p = VarAddr(db, dstType, d);
  if (!p) return;
  TypeInfo dt = InfoOf(dstType);
  switch (dstType) {
    // The text is not parsed as a number for BOOL; only the emptiness test decides.
    case Z9TYPE_BOOL: p[0] = !Z9VMStr_IsEmpty(db, s); break;
    case Z9TYPE_UDINT: z9::StoreLE32(p, Z9VMStr_ToUdint(db, s)); break;
    case Z9TYPE_REAL: {
      float x = Z9VMStr_ToReal(db, s);
      std::memcpy(p, &x, 4);
      break;
    }
    case Z9TYPE_LREAL: {
      double x = Z9VMStr_ToLreal(db, s);
      std::memcpy(p, &x, 8);
      break;
    }
    case Z9TYPE_LINT: z9::StoreLE64(p, uint64_t(Z9VMStr_ToLint(db, s))); break;
    default:  // DINT, TIME, SINT, USINT, INT, UINT: the DINT reading's low bits
      StoreLow(p, dt.width, uint64_t(int64_t(Z9VMStr_ToDint(db, s))));
      break;
  }
}

}  // namespace

// The limits are tested before the cast because an out-of-range cast is undefined. NaN needs its
// own test, as it would fail both limit tests. In between, the cast drops the fraction: 2.9 gives
// 2 and -2.9 gives -2.
int32_t Z9VM_FloatToI32(double v) {
  if (v != v) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return int32_t(v);
}

// Negative values stop at 0 instead of wrapping to large numbers.
uint32_t Z9VM_FloatToU32(double v) {
  if (v != v || v <= 0.0) return 0;
  if (v >= 4294967295.0) return UINT32_MAX;
  return uint32_t(v);
}

// The upper test needs >= because 2^63 is already one too large. The next double below it is 2^63
// - 1024, which the cast holds exactly.
int64_t Z9VM_FloatToI64(double v) {
  if (v != v) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;  // the double is 2^63
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return int64_t(v);
}

void Z9VM_ConvertOp(Z9Database* db, const uint8_t* operands) {
  uint16_t d = z9::LoadLE16(operands), s = z9::LoadLE16(operands + 2);
  uint16_t dstType = z9::LoadLE16(operands + 4), srcType = z9::LoadLE16(operands + 6);
  TypeInfo dt = InfoOf(dstType), st = InfoOf(srcType);
  if (dt.kind == Kind::None || st.kind == Kind::None) return;
  // The destination is tested first, so STRING to STRING lands in ToString, which copies, and
  // FromString never sees a STRING destination.
  if (dt.kind == Kind::String) return ToString(db, d, s, srcType);
  if (st.kind == Kind::String) return FromString(db, d, s, dstType);
  uint8_t* dp = VarAddr(db, dstType, d);
  const uint8_t* sp = VarAddr(db, srcType, s);
  if (!dp || !sp) return;
  // The source is read completely before the store, so both operands may name the same variable.
  ConvertNumeric(dp, dt, dstType, Read(sp, st), st, false);
}

void Z9VM_ConvertValue(void* dst, const void* src, uint16_t dstType, uint16_t srcType) {
  TypeInfo dt = InfoOf(dstType), st = InfoOf(srcType);
  if (dt.kind == Kind::None || st.kind == Kind::None) return;
  if (dt.kind == Kind::String || st.kind == Kind::String) return;
  ConvertNumeric(static_cast<uint8_t*>(dst), dt, dstType,
                 Read(static_cast<const uint8_t*>(src), st), st, true);
}

void Z9VMStr_FromLint(Z9Database* db, uint16_t index, int64_t value) {
  // The longest text, -9223372036854775808, takes 20 characters and the NUL, so nothing is cut
  // here and n is the true length.
  char text[24];
  int n = std::snprintf(text, sizeof text, "%" PRId64, value);
  Z9VMStr_AssignText(db, index, text, size_t(n));
}

int64_t Z9VMStr_ToLint(Z9Database* db, uint16_t index) {
  const char* p = Z9VMStr_Chars(db, index);
  bool negative = *p == '-';
  if (negative) ++p;
  uint64_t v = 0;
  // Unsigned arithmetic makes overflow wrap instead of being undefined, and lets the digits of the
  // smallest LINT reach 2^63 before the negation. Reading stops at the first other character:
  // "12a" gives 12 and "+5" gives 0.
  for (; *p >= '0' && *p <= '9'; ++p) v = v * 10u + uint64_t(*p - '0');
  return int64_t(negative ? 0u - v : v);
}
