#include "stdlib/intfn.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <type_traits>

#include "kernel/database.h"
#include "kernel/vmstring.h"
#include "stdlib/blockpins.h"

namespace {

// --- Typed variants of one operation -----------------------------------------------

// Reading and writing a value of one width class through the pins; the
// arithmetic works on the unsigned form so that no step overflows.
struct D32 {
  using U = uint32_t;
  static U Get(const Z9BlkCall& c, int k) { return static_cast<U>(c.Dint(k)); }
  static void Set(const Z9BlkCall& c, int k, U v) { c.SetDint(k, static_cast<int32_t>(v)); }
};
struct I16 {
  using U = uint16_t;
  static U Get(const Z9BlkCall& c, int k) { return static_cast<U>(c.Int(k)); }
  static void Set(const Z9BlkCall& c, int k, U v) { c.SetInt(k, static_cast<int16_t>(v)); }
};
struct S8 {
  using U = uint8_t;
  static U Get(const Z9BlkCall& c, int k) { return c.Usint(k); }
  static void Set(const Z9BlkCall& c, int k, U v) { c.SetUsint(k, v); }
};

template <typename W>
using Op2 = typename W::U (*)(typename W::U a, typename W::U b);

template <typename W, Op2<W> f>
Z9VMSF_HANDLER(Binary) {
  Z9BlkCall c{db, nullptr, operands};
  W::Set(c, 0, f(W::Get(c, 1), W::Get(c, 2)));
  return 1;
}

template <typename U> U And(U a, U b) { return static_cast<U>(a & b); }
template <typename U> U Or(U a, U b) { return static_cast<U>(a | b); }
template <typename U> U Xor(U a, U b) { return static_cast<U>(a ^ b); }

template <typename W>
Z9VMSF_HANDLER(Not) {
  Z9BlkCall c{db, nullptr, operands};
  W::Set(c, 0, static_cast<typename W::U>(~W::Get(c, 1)));
  return 1;
}

// Counts are masked to the width, so a count of the width or more never
// reaches the shift operator.
template <typename U> U Count(U n) { return static_cast<U>(n & (std::numeric_limits<U>::digits - 1)); }
template <typename U> U Rol(U v, U n) { return std::rotl(v, Count(n)); }
template <typename U> U Ror(U v, U n) { return std::rotr(v, Count(n)); }
template <typename U> U Shl(U v, U n) { return static_cast<U>(uint32_t{v} << Count(n)); }
// Arithmetic: the signed form shifted right copies the sign bit (defined in C++20).
template <typename U> U Shr(U v, U n) {
  using S = std::make_signed_t<U>;
  return static_cast<U>(static_cast<int32_t>(static_cast<S>(v)) >> Count(n));
}

// --- DINT ------------------------------------------------------------------------

int32_t D(const Z9BlkCall& c, int k) { return c.Dint(k); }

Z9VMSF_HANDLER(Limit) {
  Z9BlkCall c{db, nullptr, operands};
  int32_t mn = D(c, 1), in = D(c, 2), mx = D(c, 3);
  c.SetDint(0, in < mn ? mn : mx < in ? mx : in);
  return 1;
}

Z9VMSF_HANDLER(Max) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetDint(0, D(c, 1) > D(c, 2) ? D(c, 1) : D(c, 2));
  return 1;
}

Z9VMSF_HANDLER(Min) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetDint(0, D(c, 1) < D(c, 2) ? D(c, 1) : D(c, 2));
  return 1;
}

// A positive divisor only, so the most negative value over -1 never occurs.
Z9VMSF_HANDLER(Mod) {
  Z9BlkCall c{db, nullptr, operands};
  int32_t a = D(c, 1), b = D(c, 2);
  c.SetDint(0, b > 0 ? a % b : -1);
  return 1;
}

template <int kInputs>
Z9VMSF_HANDLER(Mux) {
  Z9BlkCall c{db, nullptr, operands};
  int32_t k = D(c, 1);
  c.SetDint(0, k >= 0 && k < kInputs ? D(c, 2 + k) : 0);
  return 1;
}

// rand() is never negative, so the remainder by any nonzero divisor (the most
// negative one included) lies in 0 .. abs(IN)-1.
Z9VMSF_HANDLER(Random) {
  Z9BlkCall c{db, nullptr, operands};
  int32_t in = D(c, 1);
  c.SetDint(0, in == 0 ? 0 : static_cast<int32_t>(std::rand() % in));
  return 1;
}

Z9VMSF_HANDLER(Sel) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetDint(0, c.Bool(1) ? D(c, 3) : D(c, 2));
  return 1;
}

Z9VMSF_HANDLER(Odd) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetBool(0, (D(c, 1) & 1) != 0);
  return 1;
}

// Decimal digits into nibbles; the weight shifts out of 32 bits after the
// eighth digit, so further digits add nothing.
Z9VMSF_HANDLER(BinToBcd) {
  Z9BlkCall c{db, nullptr, operands};
  int32_t in = D(c, 1);
  uint32_t sum = 0;
  for (uint32_t weight = 1; in > 0 && weight != 0; weight <<= 4, in /= 10)
    sum += weight * static_cast<uint32_t>(in % 10);
  c.SetDint(0, static_cast<int32_t>(sum));
  return 1;
}

// Nibbles as decimal digits; a nibble above 9 makes the result 0.
Z9VMSF_HANDLER(BcdToBin) {
  Z9BlkCall c{db, nullptr, operands};
  int32_t in = D(c, 1);
  int64_t sum = 0;
  for (int64_t weight = 1; in > 0; weight *= 10, in /= 16) {
    if (in % 16 > 9) {
      sum = 0;
      break;
    }
    sum += weight * (in % 16);
  }
  c.SetDint(0, static_cast<int32_t>(sum));
  return 1;
}

using Part = int32_t (*)(int32_t);
template <Part f>
Z9VMSF_HANDLER(DintPart) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetDint(0, f(D(c, 1)));
  return 1;
}

int32_t Byte0(int32_t v) { return v & 0xFF; }
int32_t Byte1(int32_t v) { return (v >> 8) & 0xFF; }
int32_t UpperHalf(int32_t v) { return static_cast<int32_t>(static_cast<uint32_t>(v) >> 16); }
int32_t Seconds(int32_t ms) { return ms / 1000 - (ms / 60000) * 60; }
int32_t Minutes(int32_t ms) { return ms / 60000 - (ms / 3600000) * 60; }
int32_t Hours(int32_t ms) { return ms / 3600000; }
int32_t Milliseconds(int32_t ms) { return ms % 1000; }

// --- Bytes and words ------------------------------------------------------------

Z9VMSF_HANDLER(IntLowByte) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetUsint(0, static_cast<uint8_t>(c.Int(1)));
  return 1;
}

Z9VMSF_HANDLER(IntHighByte) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetUsint(0, static_cast<uint8_t>(static_cast<uint16_t>(c.Int(1)) >> 8));
  return 1;
}

Z9VMSF_HANDLER(DintLowInt) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetInt(0, static_cast<int16_t>(D(c, 1)));
  return 1;
}

Z9VMSF_HANDLER(DintHighInt) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetInt(0, static_cast<int16_t>(static_cast<uint32_t>(D(c, 1)) >> 16));
  return 1;
}

Z9VMSF_HANDLER(MakeInt) {
  Z9BlkCall c{db, nullptr, operands};
  c.SetInt(0, static_cast<int16_t>((c.Usint(1) << 8) + c.Usint(2)));
  return 1;
}

Z9VMSF_HANDLER(MakeDint) {
  Z9BlkCall c{db, nullptr, operands};
  uint32_t hi = static_cast<uint16_t>(c.Int(1)), lo = static_cast<uint16_t>(c.Int(2));
  c.SetDint(0, static_cast<int32_t>((hi << 16) | lo));
  return 1;
}

Z9VMSF_HANDLER(Pack8) {
  Z9BlkCall c{db, nullptr, operands};
  uint8_t v = 0;
  for (int k = 0; k < 8; ++k)
    if (c.Usint(1 + k) != 0) v = static_cast<uint8_t>(v | (1u << k));
  c.SetUsint(0, v);
  return 1;
}

// --- By type code: operand 0 the output, 1 the type code, 2 IN ------------------

// Bits of the integer types BIT_SET and BIT_TEST change; 0 for the others.
unsigned BitWidth(uint16_t type) {
  switch (type) {
    case Z9TYPE_BOOL: case Z9TYPE_SINT: case Z9TYPE_USINT: return 8;
    case Z9TYPE_INT: case Z9TYPE_UINT: return 16;
    case Z9TYPE_DINT: case Z9TYPE_UDINT: return 32;
    default: return 0;
  }
}

uint32_t LoadWidth(const uint8_t* p, uint8_t width) {
  return width == 1 ? p[0] : width == 2 ? z9::LoadLE16(p) : z9::LoadLE32(p);
}

void StoreWidth(uint8_t* p, uint8_t width, uint32_t v) {
  if (width == 1) p[0] = static_cast<uint8_t>(v);
  else if (width == 2) z9::StoreLE16(p, static_cast<uint16_t>(v));
  else z9::StoreLE32(p, v);
}

// Output and IN of a typed call, null when the type names no stored value, an
// index lies outside its table or the output is locked.
struct Typed {
  uint8_t* out;
  const uint8_t* in;
  uint8_t width;
};

Typed TypedPins(const Z9BlkCall& c, uint16_t type) {
  uint8_t width = 0, inWidth = 0;
  uint8_t* out = c.Typed(0, type, &width);
  const uint8_t* in = c.Typed(2, type, &inWidth);
  if (out == nullptr || in == nullptr || c.LockedAs(0, type)) return {nullptr, nullptr, width};
  return {out, in, width};
}

// The output becomes IN unchanged (STRING truncated to the output's capacity).
void CopyTyped(const Z9BlkCall& c, uint16_t type) {
  if (type == Z9TYPE_STRING) {
    if (!c.LockedAs(0, type)) Z9VMStr_Copy(c.db, c.Op(0), c.Op(2));
    return;
  }
  Typed t = TypedPins(c, type);
  if (t.out != nullptr) std::memmove(t.out, t.in, t.width);
}

// BIT_SET (by T; T, IN, N D, V B). N is taken as unsigned, so a negative N is
// out of range and IN is copied.
Z9VMSF_HANDLER(BitSet) {
  Z9BlkCall c{db, nullptr, operands};
  uint16_t type = c.Op(1);
  unsigned bits = BitWidth(type);
  if (bits == 0) {
    switch (type) {
      case Z9TYPE_REAL: case Z9TYPE_TIME: case Z9TYPE_LINT: case Z9TYPE_LREAL: case Z9TYPE_ULINT:
      case Z9TYPE_STRING:
        CopyTyped(c, type);
        break;
      default:
        break;
    }
    return 1;
  }
  uint32_t n = static_cast<uint32_t>(D(c, 3));
  Typed t = TypedPins(c, type);
  if (t.out == nullptr) return 1;
  uint32_t v = LoadWidth(t.in, t.width);
  if (n < bits) v = c.Bool(4) ? v | (1u << n) : v & ~(1u << n);
  StoreWidth(t.out, t.width, v);
  return 1;
}

// BIT_TEST (B; T, IN, N D): FALSE for a bit out of range or another type.
Z9VMSF_HANDLER(BitTest) {
  Z9BlkCall c{db, nullptr, operands};
  uint16_t type = c.Op(1);
  unsigned bits = BitWidth(type);
  uint32_t n = static_cast<uint32_t>(D(c, 3));
  uint8_t width = 0;
  const uint8_t* in = bits != 0 ? c.Typed(2, type, &width) : nullptr;
  c.SetBool(0, in != nullptr && n < bits && ((LoadWidth(in, width) >> n) & 1u) != 0);
  return 1;
}

// SWAP_BYTES (by T; T, IN): ULINT fails; unknown codes write nothing.
Z9VMSF_HANDLER(SwapBytes) {
  Z9BlkCall c{db, nullptr, operands};
  uint16_t type = c.Op(1);
  switch (type) {
    case Z9TYPE_ULINT:
      return 0;
    case Z9TYPE_INT: case Z9TYPE_UINT: case Z9TYPE_DINT: case Z9TYPE_UDINT: {
      Typed t = TypedPins(c, type);
      if (t.out == nullptr) return 1;
      uint32_t v = LoadWidth(t.in, t.width);
      StoreWidth(t.out, t.width, t.width == 2 ? ((v & 0xFF) << 8) | (v >> 8) : z9::LoadBE32(t.in));
      return 1;
    }
    case Z9TYPE_BOOL: case Z9TYPE_SINT: case Z9TYPE_USINT: case Z9TYPE_REAL: case Z9TYPE_TIME:
    case Z9TYPE_LINT: case Z9TYPE_LREAL: case Z9TYPE_STRING:
      CopyTyped(c, type);
      return 1;
    default:
      return 1;
  }
}

const Z9VMSf_Row kRows[] = {
    {20, "AND_DINT", 3, &Binary<D32, And<uint32_t>>},
    {21, "LIMIT_DINT", 4, &Limit},
    {22, "MAX_DINT", 3, &Max},
    {23, "MIN_DINT", 3, &Min},
    {24, "MOD_DINT", 3, &Mod},
    {25, "MUX4_DINT", 6, &Mux<4>},
    {26, "MUX8_DINT", 10, &Mux<8>},
    {27, "NOT_DINT", 2, &Not<D32>},
    {28, "OR_DINT", 3, &Binary<D32, Or<uint32_t>>},
    {29, "RANDOM", 2, &Random},
    {30, "ROL_DINT", 3, &Binary<D32, Rol<uint32_t>>},
    {31, "ROR_DINT", 3, &Binary<D32, Ror<uint32_t>>},
    {32, "SEL_DINT", 4, &Sel},
    {33, "SHL_DINT", 3, &Binary<D32, Shl<uint32_t>>},
    {34, "SHR_DINT", 3, &Binary<D32, Shr<uint32_t>>},
    {35, "XOR_DINT", 3, &Binary<D32, Xor<uint32_t>>},
    {36, "ODD", 2, &Odd},
    {78, "BIN_TO_BCD", 2, &BinToBcd},
    {79, "BCD_TO_BIN", 2, &BcdToBin},
    {81, "ROL_INT", 3, &Binary<I16, Rol<uint16_t>>},
    {82, "ROR_INT", 3, &Binary<I16, Ror<uint16_t>>},
    {83, "SHL_INT", 3, &Binary<I16, Shl<uint16_t>>},
    {84, "SHR_INT", 3, &Binary<I16, Shr<uint16_t>>},
    {85, "ROL_SINT", 3, &Binary<S8, Rol<uint8_t>>},
    {86, "ROR_SINT", 3, &Binary<S8, Ror<uint8_t>>},
    {87, "SHL_SINT", 3, &Binary<S8, Shl<uint8_t>>},
    {88, "SHR_SINT", 3, &Binary<S8, Shr<uint8_t>>},
    {96, "AND_INT", 3, &Binary<I16, And<uint16_t>>},
    {97, "OR_INT", 3, &Binary<I16, Or<uint16_t>>},
    {98, "XOR_INT", 3, &Binary<I16, Xor<uint16_t>>},
    {99, "NOT_INT", 2, &Not<I16>},
    {100, "AND_SINT", 3, &Binary<S8, And<uint8_t>>},
    {101, "OR_SINT", 3, &Binary<S8, Or<uint8_t>>},
    {102, "XOR_SINT", 3, &Binary<S8, Xor<uint8_t>>},
    {103, "NOT_SINT", 2, &Not<S8>},
    {120, "DINT_BYTE0", 2, &DintPart<Byte0>},
    {121, "DINT_BYTE1", 2, &DintPart<Byte1>},
    {122, "DINT_UPPER_HALF", 2, &DintPart<UpperHalf>},
    {123, "TIME_SECONDS", 2, &DintPart<Seconds>},
    {124, "TIME_MINUTES", 2, &DintPart<Minutes>},
    {125, "TIME_HOURS", 2, &DintPart<Hours>},
    {126, "TIME_MILLISECONDS", 2, &DintPart<Milliseconds>},
    {162, "INT_LOW_BYTE", 2, &IntLowByte},
    {163, "INT_HIGH_BYTE", 2, &IntHighByte},
    {164, "DINT_TO_LOW_INT", 2, &DintLowInt},
    {165, "DINT_TO_HIGH_INT", 2, &DintHighInt},
    {166, "MAKE_INT", 3, &MakeInt},
    {167, "MAKE_DINT", 3, &MakeDint},
    {168, "PACK8", 9, &Pack8},
    {169, "BIT_SET", 5, &BitSet},
    {170, "BIT_TEST", 4, &BitTest},
    {219, "SWAP_BYTES", 3, &SwapBytes},
};

}  // namespace

std::span<const Z9VMSf_Row> Z9Int_Rows() { return kRows; }
