// Data instructions of the interpreter: arithmetic, comparisons, logic, moves,
// indexed access, immediate loads, locks, bit operations and edges, as
// templates over the value types. Only kernel/interp.cpp includes this: it
// puts the instantiations into the dispatch table.
//
// Arithmetic faults, handled here so that no instruction is undefined on the
// host:
// - integer add, subtract, multiply and negate wrap in the destination's
//   width (computed in unsigned arithmetic, so signed overflow cannot occur);
// - the most negative DINT or LINT divided by -1 gives the most negative
//   value (the wrapped quotient) instead of trapping; for SINT and INT the
//   same wrap follows from computing in 32 bits;
// - division by zero raises the type's event and stores its listed result;
// - float to integer conversions (CONVERT) saturate and map NaN to 0
//   (kernel/convert.cpp).
#pragma once

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "kernel/errlog.h"
#include "kernel/interp.h"
#include "kernel/vmstring.h"

namespace z9interp {

template <class T>
inline T Ld(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
inline void St(uint8_t* p, T v) {
  std::memcpy(p, &v, sizeof v);
}

inline uint16_t W(const uint8_t* pc, int n) { return Z9VM_W(pc, n); }

// The index is widened before it is scaled, so that the scaling folds into
// the host's addressing.
template <Z9Class C>
inline uint8_t* VarP(const Z9VMFrame& f, uint32_t i) {
  size_t x = i;
  if constexpr (C == Z9Class::B8) return f.v8 + x;
  else if constexpr (C == Z9Class::B16) return f.v16 + 2 * x;
  else if constexpr (C == Z9Class::B32) return f.v32 + 4 * x;
  else if constexpr (C == Z9Class::B64) return f.v64 + 8 * x;
  else return f.vtime + 4 * x;
}

template <Z9Class C>
constexpr uint32_t kWidth = C == Z9Class::B8 ? 1 : C == Z9Class::B16 ? 2 : C == Z9Class::B64 ? 8 : 4;

// --- Value types ----------------------------------------------------------

template <class V, Z9Class Cl, int16_t DivEvent = 0>
struct Ty {
  using T = V;
  static constexpr Z9Class C = Cl;
  static constexpr int16_t kDivEvent = DivEvent;
};
struct TSint : Ty<int8_t, Z9Class::B8, kZ9Err_DivZero8> { static constexpr T DivZero() { return 127; } };
struct TUsint : Ty<uint8_t, Z9Class::B8, kZ9Err_DivZero8> { static constexpr T DivZero() { return 127; } };
struct TInt : Ty<int16_t, Z9Class::B16, kZ9Err_DivZero16> { static constexpr T DivZero() { return 32767; } };
struct TUint : Ty<uint16_t, Z9Class::B16, kZ9Err_DivZero16> { static constexpr T DivZero() { return 32767; } };
struct TDint : Ty<int32_t, Z9Class::B32, kZ9Err_DivZero32> { static constexpr T DivZero() { return 2147483647; } };
struct TUdint : Ty<uint32_t, Z9Class::B32, kZ9Err_DivZero32> { static constexpr T DivZero() { return 2147483647u; } };
struct TReal : Ty<float, Z9Class::B32, kZ9Err_DivZero32> { static constexpr T DivZero() { return 1.0e37f; } };
struct TLint : Ty<int64_t, Z9Class::B64, kZ9Err_DivZero64> {
  static constexpr T DivZero() { return std::numeric_limits<int64_t>::max(); }
};
struct TLreal : Ty<double, Z9Class::B64, kZ9Err_DivZero64> { static constexpr T DivZero() { return 1.0e307; } };
struct TTime : Ty<uint32_t, Z9Class::Time> {};
struct TBool : Ty<uint8_t, Z9Class::B8> {};

// Wrapping arithmetic: integers in unsigned arithmetic of at least 32 bits.
template <class T>
using Wide = std::conditional_t<(sizeof(T) <= 4), uint32_t, uint64_t>;

struct OpAdd {
  template <class T> static T Do(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) return a + b;
    else return static_cast<T>(Wide<T>(a) + Wide<T>(b));
  }
};
struct OpSub {
  template <class T> static T Do(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) return a - b;
    else return static_cast<T>(Wide<T>(a) - Wide<T>(b));
  }
};
struct OpMul {
  template <class T> static T Do(T a, T b) {
    if constexpr (std::is_floating_point_v<T>) return a * b;
    else return static_cast<T>(Wide<T>(a) * Wide<T>(b));
  }
};
// TIME subtraction stops at 0.
struct OpSubTime {
  static uint32_t Do(uint32_t a, uint32_t b) { return b > a ? 0 : a - b; }
};

template <class T>
inline T Negate(T a) {
  if constexpr (std::is_floating_point_v<T>) return -a;
  else return static_cast<T>(Wide<T>(0) - Wide<T>(a));
}

// d, a
template <class V>
const uint8_t* Neg(Z9VMFrame& f, const uint8_t* pc) {
  using T = typename V::T;
  St<T>(VarP<V::C>(f, W(pc, 1)), Negate(Ld<T>(VarP<V::C>(f, W(pc, 2)))));
  return pc + 6;
}

// The division by zero: the type's event and its listed result (kept out of
// the inlined division).
template <class V>
[[gnu::noinline, gnu::cold]] typename V::T DivByZero(Z9VMFrame& f, const uint8_t* pc) {
  Z9VM_Raise(f, pc, V::kDivEvent, static_cast<int16_t>(W(pc, 3)));
  return V::DivZero();
}

// d, a, b: a / b truncated toward zero; b = 0 raises the type's event with the
// divisor's index and stores the listed result; MIN / -1 wraps to MIN.
template <class V>
inline typename V::T Quotient(typename V::T a, typename V::T b) {
  using T = typename V::T;
  if constexpr (std::is_signed_v<T> && std::is_integral_v<T>) {
    return b == T(-1) ? Negate(a) : static_cast<T>(a / b);
  } else {
    return static_cast<T>(a / b);
  }
}
template <class V>
const uint8_t* Div(Z9VMFrame& f, const uint8_t* pc) {
  using T = typename V::T;
  T a = Ld<T>(VarP<V::C>(f, W(pc, 2)));
  T b = Ld<T>(VarP<V::C>(f, W(pc, 3)));
  St<T>(VarP<V::C>(f, W(pc, 1)), b == T(0) ? DivByZero<V>(f, pc) : Quotient<V>(a, b));
  return pc + 8;
}

// d, a, b
template <class V, class Op>
const uint8_t* Bin(Z9VMFrame& f, const uint8_t* pc) {
  using T = typename V::T;
  T a = Ld<T>(VarP<V::C>(f, W(pc, 2)));
  T b = Ld<T>(VarP<V::C>(f, W(pc, 3)));
  St<T>(VarP<V::C>(f, W(pc, 1)), Op::Do(a, b));
  return pc + 8;
}

// --- Comparisons: d BOOL := a rel b -----------------------------------------

struct RelGt { template <class T> static bool Do(T a, T b) { return a > b; } };
struct RelGe { template <class T> static bool Do(T a, T b) { return a >= b; } };
struct RelEq { template <class T> static bool Do(T a, T b) { return a == b; } };
struct RelNe { template <class T> static bool Do(T a, T b) { return a != b; } };

template <class V, class Rel>
const uint8_t* Cmp(Z9VMFrame& f, const uint8_t* pc) {
  using T = typename V::T;
  T a = Ld<T>(VarP<V::C>(f, W(pc, 2)));
  T b = Ld<T>(VarP<V::C>(f, W(pc, 3)));
  f.v8[W(pc, 1)] = Rel::Do(a, b) ? 1 : 0;
  return pc + 8;
}

// STRING variable i's buffer (capacity byte first), null for none: what
// Z9VMStr_Ptr answers, from the frame's copy of the pointer table.
inline const uint8_t* StrBuf(const Z9VMFrame& f, uint16_t i) {
  if (i == 0 || i >= f.cap[int(Z9Class::Str)]) return nullptr;
  VmAddr a = z9::LoadLE32(f.strs + 4 * size_t{i});
  return a ? VmMem_As<const uint8_t>(a) : nullptr;
}
// Length of a STRING buffer as the STRING primitives read it.
inline size_t StrLen(const uint8_t* buf) { return buf ? std::min(buf[1], buf[0]) : 0; }

// STRING buffer a rel STRING buffer b (null: empty). Equality needs no
// ordering: texts of different lengths differ without a look at their
// characters.
template <class Rel>
inline bool StringRel(const uint8_t* a, const uint8_t* b) {
  int32_t c;
  if constexpr (std::is_same_v<Rel, RelEq> || std::is_same_v<Rel, RelNe>) {
    size_t n = StrLen(a);
    c = n != StrLen(b) || (n != 0 && std::memcmp(a + 2, b + 2, n) != 0);
  } else {
    c = Z9VMStr_CompareBuffers(a, b);
  }
  return Rel::Do(c, int32_t(0));
}
template <class Rel>
const uint8_t* CmpString(Z9VMFrame& f, const uint8_t* pc) {
  f.v8[W(pc, 1)] = StringRel<Rel>(StrBuf(f, W(pc, 2)), StrBuf(f, W(pc, 3))) ? 1 : 0;
  return pc + 8;
}

inline const uint8_t* Concat(Z9VMFrame& f, const uint8_t* pc) {
  Z9VMStr_Concat(f.db, W(pc, 1), W(pc, 2), W(pc, 3));
  return pc + 8;
}

// --- Logic on 8-bit values ----------------------------------------------------

struct OpOr { static uint8_t Do(uint8_t a, uint8_t b) { return a | b; } };
struct OpAnd { static uint8_t Do(uint8_t a, uint8_t b) { return a & b; } };
struct OpXor { static uint8_t Do(uint8_t a, uint8_t b) { return a ^ b; } };

inline const uint8_t* Not(Z9VMFrame& f, const uint8_t* pc) {
  f.v8[W(pc, 1)] = f.v8[W(pc, 2)] == 0 ? 1 : 0;
  return pc + 6;
}

// --- Moves and indexed access ---------------------------------------------------

template <Z9Class C>
const uint8_t* Mov(Z9VMFrame& f, const uint8_t* pc) {
  if constexpr (C == Z9Class::Str) {
    Z9VMStr_Copy(f.db, W(pc, 1), W(pc, 2));
  } else {
    std::memcpy(VarP<C>(f, W(pc, 1)), VarP<C>(f, W(pc, 2)), kWidth<C>);
  }
  return pc + 6;
}

// Element index base + the value of DINT variable i; false when it lies
// outside the class's table.
template <Z9Class C>
inline bool Element(const Z9VMFrame& f, uint16_t base, uint16_t i, uint32_t* e) {
  int64_t x = int64_t(base) + Z9VM_Dint(f, i);
  if (x < 0 || x >= f.cap[int(C)]) return false;
  *e = uint32_t(x);
  return true;
}

// d := [base + i]
template <Z9Class C>
const uint8_t* Ldx(Z9VMFrame& f, const uint8_t* pc) {
  uint32_t e;
  if (!Element<C>(f, W(pc, 2), W(pc, 3), &e)) return Z9VM_RangeFault(f, pc, W(pc, 3));
  if constexpr (C == Z9Class::Str) Z9VMStr_Copy(f.db, W(pc, 1), uint16_t(e));
  else std::memcpy(VarP<C>(f, W(pc, 1)), VarP<C>(f, e), kWidth<C>);
  return pc + 8;
}

// [base + i] := a
template <Z9Class C>
const uint8_t* Stx(Z9VMFrame& f, const uint8_t* pc) {
  uint32_t e;
  if (!Element<C>(f, W(pc, 1), W(pc, 2), &e)) return Z9VM_RangeFault(f, pc, W(pc, 2));
  if constexpr (C == Z9Class::Str) Z9VMStr_Copy(f.db, uint16_t(e), W(pc, 3));
  else std::memcpy(VarP<C>(f, e), VarP<C>(f, W(pc, 3)), kWidth<C>);
  return pc + 8;
}

// --- Immediate loads ----------------------------------------------------------------

// Stores an immediate into variable d, or with d = 0 into the selected
// instance-memory offset (nothing when none is selected); the selection is
// then cleared unless KeepSelection.
template <Z9Class C, bool KeepSelection = false>
inline const uint8_t* StoreImm(Z9VMFrame& f, const uint8_t* pc, const void* value, int words) {
  uint16_t d = W(pc, 1);
  if (d != 0) {
    std::memcpy(VarP<C>(f, d), value, kWidth<C>);
  } else {
    if (f.imSelected) {
      uint8_t* p = Z9VM_Imem(f, f.imSel, kWidth<C>);
      if (!p) return Z9VM_RangeFault(f, pc, 0);
      std::memcpy(p, value, kWidth<C>);
    }
    if (!KeepSelection) f.imSelected = false;
  }
  return pc + 2 * words;
}

inline const uint8_t* Ldi8(Z9VMFrame& f, const uint8_t* pc) {
  uint8_t v = uint8_t(W(pc, 2));
  return StoreImm<Z9Class::B8>(f, pc, &v, 3);
}
inline const uint8_t* Ldi16(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t v = W(pc, 2);
  return StoreImm<Z9Class::B16>(f, pc, &v, 3);
}
inline const uint8_t* Ldi32(Z9VMFrame& f, const uint8_t* pc) {
  uint32_t v = Z9VM_W32(pc, 2);
  return StoreImm<Z9Class::B32>(f, pc, &v, 4);
}
inline const uint8_t* LdiTime(Z9VMFrame& f, const uint8_t* pc) {
  uint32_t v = Z9VM_W32(pc, 2);
  return StoreImm<Z9Class::Time, true>(f, pc, &v, 4);
}
inline const uint8_t* Ldi64(Z9VMFrame& f, const uint8_t* pc) {
  uint64_t v = (uint64_t{Z9VM_W32(pc, 2)} << 32) | Z9VM_W32(pc, 4);
  return StoreImm<Z9Class::B64>(f, pc, &v, 6);
}

// Z9VMString at instance-memory offset off (its capacity byte and the
// capacity + 3 bytes it occupies inside table 35), or null.
inline uint8_t* ImemString(const Z9VMFrame& f, uint32_t off) {
  uint8_t* p = Z9VM_Imem(f, off, 1);
  return p ? Z9VM_Imem(f, off, Z9VMStr_StorageSize(p[0])) : nullptr;
}

// d, n, n characters
inline const uint8_t* LdiString(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t d = W(pc, 1);
  const uint8_t* literal = pc + 4;
  if (d != 0) {
    Z9VMStr_AssignLiteral(f.db, d, literal);
  } else {
    if (f.imSelected) {
      uint8_t* p = ImemString(f, f.imSel);
      if (!p) return Z9VM_RangeFault(f, pc, 0);
      Z9VMStr_LiteralToBuffer(p, literal);
    }
    f.imSelected = false;
  }
  return pc + 2 * (3 + W(pc, 2));
}

template <uint8_t V>
const uint8_t* SetBool(Z9VMFrame& f, const uint8_t* pc) {
  f.v8[W(pc, 1)] = V;
  return pc + 4;
}

// --- Locks ---------------------------------------------------------------------------

template <uint8_t Bit>
const uint8_t* Lock(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t i = W(pc, 1);
  if (i != 0) {
    if (f.locks[i] & Bit) return pc + 4;
    f.locks[i] |= Bit;
  }
  f.status->lockCount++;
  Z9VM_SetState(f, Z9VM_State(f) | Z9ST_LOCKS);
  return pc + 4;
}

template <uint8_t Bit>
const uint8_t* Unlock(Z9VMFrame& f, const uint8_t* pc) {
  uint16_t i = W(pc, 1);
  if (i != 0) {
    if (!(f.locks[i] & Bit)) return pc + 4;
    f.locks[i] &= uint8_t(~Bit);
  }
  if (f.status->lockCount > 0) f.status->lockCount--;
  if (f.status->lockCount == 0) Z9VM_SetState(f, Z9VM_State(f) & ~Z9ST_LOCKS);
  return pc + 4;
}

inline const uint8_t* UnlockAll(Z9VMFrame& f, const uint8_t* pc) {
  std::memset(f.locks, 0, f.capLocks);
  f.status->lockCount = 0;
  Z9VM_SetState(f, Z9VM_State(f) & ~Z9ST_LOCKS);
  return pc + 2;
}

// --- Bit operations -----------------------------------------------------------------------

// d BOOL := (a AND b) <> 0
template <class V>
const uint8_t* BitTest(Z9VMFrame& f, const uint8_t* pc) {
  using T = typename V::T;
  T a = Ld<T>(VarP<V::C>(f, W(pc, 2)));
  T b = Ld<T>(VarP<V::C>(f, W(pc, 3)));
  f.v8[W(pc, 1)] = (a & b) != 0 ? 1 : 0;
  return pc + 8;
}

// d := c ? d OR mask : d AND NOT mask
template <class V>
const uint8_t* BitSet(Z9VMFrame& f, const uint8_t* pc) {
  using T = typename V::T;
  uint8_t* d = VarP<V::C>(f, W(pc, 1));
  T mask = Ld<T>(VarP<V::C>(f, W(pc, 2)));
  T v = Ld<T>(d);
  St<T>(d, f.v8[W(pc, 3)] ? T(v | mask) : T(v & T(~mask)));
  return pc + 8;
}

// --- Edges q, x, m -----------------------------------------------------------------------------

template <bool Rising>
const uint8_t* Edge(Z9VMFrame& f, const uint8_t* pc) {
  uint8_t x = f.v8[W(pc, 2)];
  uint8_t m = f.v8[W(pc, 3)];
  bool q = Rising ? (x && !m) : (!x && m);
  if (f.status->options & Z9OPT_CHANGED) q = false;
  f.v8[W(pc, 1)] = q ? 1 : 0;
  f.v8[W(pc, 3)] = x;
  return pc + 8;
}

// --- Handlers of the decoded form ---------------------------------------------------------
//
// Slots after the handler (s[0]), by instruction family:
//   moves, negate, NOT:       d a lk
//   arithmetic, logic:        d a b lk x lkw bits   (x: of a product that
//                             the sum after it reads, that sum's other
//                             operand; lkw, bits: see WindowLocked)
//   division:                 q a b lk r lkr   (r, lkr: the subtract of a MOD)
//   comparisons:              d a b lk to      (to: where the jump that follows goes)
//   STRING comparisons:       d sa sb lk to
//   CONCAT:                   sd sa sb lk - lkw bits
//   immediate loads:          d value lk
//   STRING immediate:         sd lk next n text...   (next: the slot after it)
//   SET, RESET:               d lk
//   conditional jumps:        c to
// d, a, b, q, r, c, x are variable addresses; sd, sa, sb the addresses of the
// STRINGs' entries in the pointer table (for an index that names none, of a
// null entry of the decoder's own: read as empty, written not at all), whose
// buffers are looked up at each run;
// lk is the address of the destination's lock byte, tested only by the
// lock-testing forms (Lk): with the destination class's bit set the
// instruction is skipped.

// The slots of the running instruction: the variables it stores to never
// overlap them, so what they hold is read once whatever is stored.
#define Z9VM_SLOTS const Z9VMSlot* __restrict

// Handlers go on to the next instruction themselves, so that each has a
// dispatch of its own, which the processor predicts far better than the one
// of the run loop. The compiler makes that call a jump: clang always, gcc
// when it optimizes; else the handlers answer the next slot to the loop.
// Jumps (and the generic slot) go on only to a slot that lies ahead and else
// answer it to the loop: what one call runs never loops, so a bounded run
// (the fuzzer's) stays bounded, and without that jump the calls nest no
// deeper than the code is long.
#if defined(__clang__)
#define Z9VM_GO_ON(f, ...)                   \
  do {                                       \
    const Z9VMSlot* n_ = (__VA_ARGS__);      \
    [[clang::musttail]] return n_->run(f, n_); \
  } while (0)
#elif defined(__OPTIMIZE__)
#define Z9VM_GO_ON(f, ...)       \
  do {                           \
    const Z9VMSlot* n_ = (__VA_ARGS__); \
    return n_->run(f, n_);       \
  } while (0)
#else
#define Z9VM_GO_ON(f, ...) return (__VA_ARGS__)
#endif
// Goes on to handler fn for the instruction at slot s.
#if defined(__clang__)
#define Z9VM_TAIL(f, s, ...) [[clang::musttail]] return __VA_ARGS__(f, s)
#else
#define Z9VM_TAIL(f, s, ...) return __VA_ARGS__(f, s)
#endif
#define Z9VM_JUMP(f, s, ...)                                     \
  do {                                                           \
    const Z9VMSlot* j_ = (__VA_ARGS__);                          \
    if (uintptr_t(j_) > uintptr_t(s)) Z9VM_GO_ON(f, j_);         \
    return j_;                                                   \
  } while (0)

template <Z9Class C, bool Lk>
inline bool Skipped(const Z9VMSlot& lk) {
  if constexpr (Lk) return (*lk.p & Z9Class_LockBit(C)) != 0;
  else return false;
}

// The lock-testing forms of a joined step (the arithmetic with what follows
// it, the product with its sum, the appending with its comparison) test every
// lock byte the step writes before it runs. Where those bytes lie within 8
// bytes of the lock table (Win), the first instruction's s[6] holds the
// address of the 8 bytes and s[7] the bits the step tests in them (each
// destination's class bit in its byte), and one read tests them all; else
// each byte is read on its own.
inline bool WindowLocked(Z9VM_SLOTS s) { return (Ld<uint64_t>(s[6].p) & s[7].u) != 0; }

// Address of the opcode word of the instruction at slot s.
inline const uint8_t* PcOf(const Z9VMFrame& f, const Z9VMSlot* s) { return f.code + (s - f.slots); }

template <Z9Class C, bool Lk>
const Z9VMSlot* SMov(Z9VMFrame& f, Z9VM_SLOTS s) {
  if (!Skipped<C, Lk>(s[3])) std::memcpy(s[1].p, s[2].p, kWidth<C>);
  Z9VM_GO_ON(f, s + 6);
}

template <class V, bool Lk>
const Z9VMSlot* SNeg(Z9VMFrame& f, Z9VM_SLOTS s) {
  using T = typename V::T;
  if (!Skipped<V::C, Lk>(s[3])) St<T>(s[1].p, Negate(Ld<T>(s[2].p)));
  Z9VM_GO_ON(f, s + 6);
}

template <bool Lk>
const Z9VMSlot* SNot(Z9VMFrame& f, Z9VM_SLOTS s) {
  if (!Skipped<Z9Class::B8, Lk>(s[3])) *s[1].p = *s[2].p == 0 ? 1 : 0;
  Z9VM_GO_ON(f, s + 6);
}

template <class V, class Op, bool Lk>
const Z9VMSlot* SBin(Z9VMFrame& f, Z9VM_SLOTS s) {
  using T = typename V::T;
  if (!Skipped<V::C, Lk>(s[4])) St<T>(s[1].p, Op::Do(Ld<T>(s[2].p), Ld<T>(s[3].p)));
  Z9VM_GO_ON(f, s + 8);
}

// True when the integer division by b of a MOD runs alone: b is 0 (the
// event and the listed result) or all ones (-1, whose signed quotient
// wraps; the largest unsigned value runs alone as well). Other divisors
// give the remainder beside the quotient without a trap.
template <class V>
inline bool DividesAlone(typename V::T b) {
  using U = std::make_unsigned_t<typename V::T>;
  return U(U(b) + 1u) <= 1u;
}

// The division at s with a and b, the values of its dividend and divisor,
// in hand. With Mod, the multiply and subtract of a MOD follow (q := q * b,
// then r := a - q, q neither a nor b): the three run here on the values in
// hand, the same stores in the same order (q * b is a minus the remainder,
// which the division gives with the quotient). A lock on q or r, or a
// divisor that DividesAlone, answers s itself without a store: the handler
// at s then runs the division alone, and the two after it run on their own.
template <class V, bool Lk, bool Mod>
inline const Z9VMSlot* DivWith(Z9VMFrame& f, Z9VM_SLOTS s, typename V::T a, typename V::T b) {
  using T = typename V::T;
  if constexpr (Mod) {
    if constexpr (Lk) {
      if ((*s[4].p | *s[6].p) & Z9Class_LockBit(V::C)) return s;
    }
    if (DividesAlone<V>(b)) [[unlikely]] return s;
    T r = static_cast<T>(a % b);
    St<T>(s[1].p, OpSub::Do(a, r));
    St<T>(s[5].p, r);
    return s + 24;
  } else {
    if (Skipped<V::C, Lk>(s[4])) return s + 8;
    if (b == T(0)) [[unlikely]] {
      St<T>(s[1].p, DivByZero<V>(f, PcOf(f, s)));
      return s + 8;
    }
    St<T>(s[1].p, Quotient<V>(a, b));
    return s + 8;
  }
}

template <class V, bool Lk, bool Mod>
const Z9VMSlot* SDiv(Z9VMFrame& f, Z9VM_SLOTS s) {
  using T = typename V::T;
  T a = Ld<T>(s[2].p), b = Ld<T>(s[3].p);
  const Z9VMSlot* next = DivWith<V, Lk, Mod>(f, s, a, b);
  if (Mod && next == s) next = DivWith<V, Lk, false>(f, s, a, b);
  Z9VM_GO_ON(f, next);
}

// The result of the arithmetic at s, stored; for a locked destination what
// it holds.
template <class V, class Op, bool Lk>
inline typename V::T BinInHand(Z9VM_SLOTS s) {
  using T = typename V::T;
  if (Skipped<V::C, Lk>(s[4])) return Ld<T>(s[1].p);
  T r = Op::Do(Ld<T>(s[2].p), Ld<T>(s[3].p));
  St<T>(s[1].p, r);
  return r;
}

// The result of the comparison at s, which `rel` gives, stored; for a
// locked destination what it holds.
template <bool Lk, class Rel>
inline bool CompareResult(Z9VM_SLOTS s, Rel rel) {
  if (Skipped<Z9Class::B8, Lk>(s[4])) return *s[1].p != 0;
  bool v = rel();
  *s[1].p = v ? 1 : 0;
  return v;
}

// What an arithmetic result goes on to in hand, at slot s of the instruction
// that stored it (the sum, difference or product; it is r):
//   ThenNext:  the next instruction, on its own;
//   ThenDiv:   the division at s + 8 whose dividend r is (the (a + b) MOD n of
//              a ring index), with the multiply and subtract of a MOD (Mod;
//              where the division runs alone, its handler goes on from it);
//   ThenCmp:   the comparison at s + 8 that reads r (a counter or a sum
//              against its limit), as its first (Side 0) or second (Side 1)
//              operand, with the jump on its result (J as in Z9VM_THEN_JUMP).
// Locks<V>(s) answers the bits set among the lock bytes that what follows
// writes, each its class's bit: with one set, the lock-testing forms run the
// instruction at s on its own, and what follows it on its own. Pre<V>(s)
// reads the operand of what follows other than r (the divisor, the
// comparison's other operand) before anything is stored: the decoder joins
// the two only when it is no variable they store before it. Run<V> runs what
// follows and answers the slot to go on to; one that may jump (kJumps) goes
// on as Z9VM_JUMP from Ref(s).
//
// A step reads all its operands before it stores anything, so that no
// load waits on a store of the same step that the processor cannot yet tell
// apart from it.
struct ThenNext {
  static constexpr bool kJumps = false;
  template <class V>
  static uint8_t Locks(Z9VM_SLOTS) { return 0; }
  template <class V>
  static typename V::T Pre(Z9VM_SLOTS) { return {}; }
  template <class V>
  static const Z9VMSlot* Run(Z9VMFrame&, Z9VM_SLOTS s, typename V::T, typename V::T) { return s + 8; }
};

template <bool Mod>
struct ThenDiv {
  static constexpr bool kJumps = false;
  template <class V>
  static uint8_t Locks(Z9VM_SLOTS s) {
    const Z9VMSlot* div = s + 8;
    return uint8_t(*div[4].p | (Mod ? *div[6].p : 0)) & Z9Class_LockBit(V::C);
  }
  template <class V>
  static typename V::T Pre(Z9VM_SLOTS s) { return Ld<typename V::T>(s[8 + 3].p); }
  template <class V>
  static const Z9VMSlot* Run(Z9VMFrame& f, Z9VM_SLOTS s, typename V::T r, typename V::T b) {
    return DivWith<V, false, Mod>(f, s + 8, r, b);
  }
};

template <class Rel, int J, int Side>
struct ThenCmp {
  static constexpr bool kJumps = J == 1 || J == 2;
  static const Z9VMSlot* Ref(Z9VM_SLOTS s) { return s + 8; }
  template <class V>
  static uint8_t Locks(Z9VM_SLOTS s) { return *s[8 + 4].p & Z9Class_LockBit(Z9Class::B8); }
  template <class V>
  static typename V::T Pre(Z9VM_SLOTS s) { return Ld<typename V::T>(s[8 + 3 - Side].p); }
  template <class V>
  static const Z9VMSlot* Run(Z9VMFrame&, Z9VM_SLOTS s, typename V::T r, typename V::T other) {
    const Z9VMSlot* c = s + 8;
    bool v = CompareResult<false>(c, [r, other] { return Side == 0 ? Rel::Do(r, other) : Rel::Do(other, r); });
    if constexpr (J == 0) return c + 8;
    else return v == (J % 2 == 1) ? c[5].to : c + 14;
  }
};

// Goes on to `next`, the slot that Then::Run answered for the instruction at s.
#define Z9VM_FOLLOW(f, Then, s, next)                         \
  do {                                                        \
    const Z9VMSlot* x_ = (next);                              \
    if constexpr (Then::kJumps) Z9VM_JUMP(f, Then::Ref(s), x_); \
    else Z9VM_GO_ON(f, x_);                                   \
  } while (0)

// The arithmetic at s with what follows it in hand. The lock-testing forms
// test every lock byte the two write at once.
template <class V, class Op, class Then, bool Lk, bool Win>
const Z9VMSlot* SBinThen(Z9VMFrame& f, Z9VM_SLOTS s) {
  if constexpr (Lk) {
    if (Win ? WindowLocked(s) : (uint8_t(*s[4].p & Z9Class_LockBit(V::C)) | Then::template Locks<V>(s)) != 0) {
      BinInHand<V, Op, true>(s);
      Z9VM_GO_ON(f, s + 8);
    }
  }
  using T = typename V::T;
  T pre = Then::template Pre<V>(s);
  T r = BinInHand<V, Op, false>(s);
  Z9VM_FOLLOW(f, Then, s, Then::template Run<V>(f, s, r, pre));
}

// A product that the sum at s + 8 reads (x := x + a * b): the sum runs on the
// product in hand, as its first (Side 0) or second (Side 1) operand, and goes
// on to what follows it as it would on its own. s[5] holds the address of
// x, the sum's other operand (which the decoder requires not to be the
// product's destination). The lock-testing forms test every lock byte the
// product, the sum and what follows write at once; with one set, the product
// runs alone and the sum goes on on its own.
template <class V, int Side, class Then, bool Lk, bool Win>
const Z9VMSlot* SMulAdd(Z9VMFrame& f, Z9VM_SLOTS s) {
  using T = typename V::T;
  const Z9VMSlot* sum = s + 8;
  if constexpr (Lk) {
    if (Win ? WindowLocked(s)
            : (uint8_t((*s[4].p | *sum[4].p) & Z9Class_LockBit(V::C)) | Then::template Locks<V>(sum)) != 0) {
      BinInHand<V, OpMul, true>(s);
      Z9VM_GO_ON(f, sum);
    }
  }
  T x = Ld<T>(s[5].p);
  T pre = Then::template Pre<V>(sum);
  T p = BinInHand<V, OpMul, false>(s);
  T r = Side == 0 ? OpAdd::Do(p, x) : OpAdd::Do(x, p);
  St<T>(sum[1].p, r);
  Z9VM_FOLLOW(f, Then, sum, Then::template Run<V>(f, sum, r, pre));
}

// After a comparison at s that stored v: J = 0, the next instruction; J = 1
// (2), a jump on v when true (false) follows, and runs here without
// reloading v; J = 3 (4), the same jump to a target after s, which goes on
// to it without the test of Z9VM_JUMP.
#define Z9VM_THEN_JUMP(f, s, v)                                     \
  do {                                                              \
    if constexpr (J == 0) Z9VM_GO_ON(f, s + 8);                     \
    else if constexpr (J >= 3) Z9VM_GO_ON(f, (v) == (J == 3) ? s[5].to : s + 14); \
    else Z9VM_JUMP(f, s, (v) == (J == 1) ? s[5].to : s + 14);       \
  } while (0)

template <class V, class Rel, bool Lk, int J>
const Z9VMSlot* SCmp(Z9VMFrame& f, Z9VM_SLOTS s) {
  using T = typename V::T;
  bool v = CompareResult<Lk>(s, [s] { return Rel::Do(Ld<T>(s[2].p), Ld<T>(s[3].p)); });
  Z9VM_THEN_JUMP(f, s, v);
}

// The buffer of the STRING whose pointer-table entry slot e holds, null for
// none (as StrBuf answers).
inline uint8_t* StrOf(const Z9VMSlot& e) {
  VmAddr a = z9::LoadLE32(e.p);
  return a ? VmMem_As<uint8_t>(a) : nullptr;
}

// STRING equality and appending run inline on texts of up to kZ9VMStr_Short
// characters. Longer ones go on to the Long form of the handler, which calls
// the library, so that the inline form makes no call and saves no registers.
template <class Rel, bool Lk, int J, bool Long = false>
const Z9VMSlot* SCmpString(Z9VMFrame& f, Z9VM_SLOTS s) {
  constexpr bool kEq = std::is_same_v<Rel, RelEq>;
  if constexpr (!Long && (kEq || std::is_same_v<Rel, RelNe>)) {
    bool v;
    if (Skipped<Z9Class::B8, Lk>(s[4])) {
      v = *s[1].p != 0;
    } else {
      int same = Z9VMStr_SameShort(StrOf(s[2]), StrOf(s[3]));
      if (same < 0) Z9VM_TAIL(f, s, SCmpString<Rel, false, J, true>);
      v = (same == 1) == kEq;
      *s[1].p = v ? 1 : 0;
    }
    Z9VM_THEN_JUMP(f, s, v);
  } else {
    bool v = CompareResult<Lk>(s, [s] { return StringRel<Rel>(StrOf(s[2]), StrOf(s[3])); });
    Z9VM_THEN_JUMP(f, s, v);
  }
}

template <bool Lk>
const Z9VMSlot* SConcat(Z9VMFrame& f, Z9VM_SLOTS s) {
  if (!Skipped<Z9Class::Str, Lk>(s[4])) Z9VMStr_ConcatBuffers(StrOf(s[1]), StrOf(s[2]), StrOf(s[3]));
  Z9VM_GO_ON(f, s + 8);
}

// CONCAT d, d, b: the text built piece by piece.
template <bool Lk, bool Long = false>
const Z9VMSlot* SAppend(Z9VMFrame& f, Z9VM_SLOTS s) {
  if (!Skipped<Z9Class::Str, Lk>(s[4])) {
    uint8_t* d = StrOf(s[1]);
    if (d != nullptr && Z9VMStr_AppendBuffer<!Long>(d, StrOf(s[3])) < 0) Z9VM_TAIL(f, s, SAppend<false, true>);
  }
  Z9VM_GO_ON(f, s + 8);
}

// CONCAT d, d, b followed by the STRING equality or inequality at s + 8 that
// reads d (as its first operand: Side 0, or its second: Side 1) against w:
// the comparison runs on the appended length in hand. The headers of d, b
// and w are read before anything is stored; when w's entry names d's
// buffer, w would be read before the append stored it, and the two run one
// by one (also with a STRING that names none, or a long text). The
// lock-testing forms test both lock bytes at once; with one set, the two
// run one by one too.
template <class Rel, bool Lk, bool Win, int J, int Side>
const Z9VMSlot* SAppendCmp(Z9VMFrame& f, Z9VM_SLOTS s) {
  const Z9VMSlot* c = s + 8;
  if constexpr (Lk) {
    if (Win ? WindowLocked(s)
            : ((*s[4].p & Z9Class_LockBit(Z9Class::Str)) | (*c[4].p & Z9Class_LockBit(Z9Class::B8))) != 0)
      Z9VM_TAIL(f, s, SAppend<true>);
  }
  VmAddr ad = z9::LoadLE32(s[1].p), ab = z9::LoadLE32(s[3].p), aw = z9::LoadLE32(c[3 - Side].p);
  if (ad == 0 || ab == 0 || aw == 0 || aw == ad) [[unlikely]] Z9VM_TAIL(f, s, SAppend<false>);
  uint8_t* d = VmMem_As<uint8_t>(ad);
  const uint8_t* b = VmMem_As<const uint8_t>(ab);
  const uint8_t* w = VmMem_As<const uint8_t>(aw);
  size_t cap = d[0], na = std::min<size_t>(d[1], cap);
  size_t nb = std::min<size_t>(std::min(b[1], b[0]), cap - na);
  size_t nw = std::min(w[1], w[0]);
  if (nb > kZ9VMStr_Short) [[unlikely]] Z9VM_TAIL(f, s, SAppend<false>);
  char* out = Z9VMStr_BufChars(d);
  Z9VMStr_Move<true>(out + na, Z9VMStr_BufChars(b), nb);
  size_t n = na + nb;
  d[1] = uint8_t(n);
  out[n] = 0;
  bool same = n == nw;
  if (same && n != 0) {
    if (n > kZ9VMStr_Short) [[unlikely]] Z9VM_TAIL(f, c, SCmpString<Rel, false, J, true>);
    same = Z9VMStr_SameChars(out, Z9VMStr_BufChars(w), n);
  }
  bool v = same == std::is_same_v<Rel, RelEq>;
  *c[1].p = v ? 1 : 0;
  Z9VM_THEN_JUMP(f, c, v);
}

template <bool WhenTrue>
const Z9VMSlot* SJumpIf(Z9VMFrame& f, Z9VM_SLOTS s) {
  Z9VM_JUMP(f, s, (*s[1].p != 0) == WhenTrue ? s[2].to : s + 6);
}
inline const Z9VMSlot* SJump(Z9VMFrame& f, Z9VM_SLOTS s) { Z9VM_JUMP(f, s, s[1].to); }

// An immediate into a variable (destination index 0, the selected instance
// memory, runs the table handler).
template <Z9Class C, bool Lk, int Words>
const Z9VMSlot* SLdi(Z9VMFrame& f, Z9VM_SLOTS s) {
  if (!Skipped<C, Lk>(s[3])) std::memcpy(s[1].p, &s[2].u, kWidth<C>);
  Z9VM_GO_ON(f, s + 2 * Words);
}

// d := a text of the code (LDI_STRING): its characters, at most 255 as no
// STRING holds more, lie in the slots from s[5] on, their count in s[4].
template <bool Lk>
const Z9VMSlot* SLdiString(Z9VMFrame& f, Z9VM_SLOTS s) {
  if (!Skipped<Z9Class::Str, Lk>(s[2])) {
    uint8_t* d = StrOf(s[1]);
    if (d != nullptr) {
      size_t n = std::min<size_t>(s[4].u, d[0]);
      Z9VMStr_Move(Z9VMStr_BufChars(d), reinterpret_cast<const char*>(s + 5), n);
      d[1] = uint8_t(n);
      d[2 + n] = 0;
    }
  }
  Z9VM_GO_ON(f, s[3].to);
}

template <uint8_t V, bool Lk>
const Z9VMSlot* SSet(Z9VMFrame& f, Z9VM_SLOTS s) {
  if (!Skipped<Z9Class::B8, Lk>(s[2])) *s[1].p = V;
  Z9VM_GO_ON(f, s + 4);
}

}  // namespace z9interp
