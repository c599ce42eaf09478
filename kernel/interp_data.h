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

// The small handlers of the frequent instructions: inlined into the dispatch
// loop wherever it calls them.
#define Z9VM_HOT [[gnu::always_inline]] inline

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
Z9VM_HOT const uint8_t* Neg(Z9VMFrame& f, const uint8_t* pc) {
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

// MOD compiles to q := a / b; q := q * b; r := a - q. The multiply and
// subtract of the division's width (either multiply: they give the same
// bits) that such a division runs together with.
template <class V>
struct ModCode {
  static constexpr bool kFuse = false;
};
template <const char* Div, const char* Mul, const char* Mul2, const char* Sub>
struct ModCodeOf {
  static constexpr bool kFuse = true;
  static constexpr uint16_t kDiv = Z9Op_Find(Div);  // the division itself
  static constexpr uint16_t kMul = Z9Op_Find(Mul), kMul2 = Z9Op_Find(Mul2), kSub = Z9Op_Find(Sub);
  static_assert(kDiv && kMul && kMul2 && kSub);
};
inline constexpr char kDivSint[] = "DIV_SINT", kDivUsint[] = "DIV_USINT", kDivInt[] = "DIV_INT",
                      kDivUint[] = "DIV_UINT", kDivDint[] = "DIV_DINT", kDivUdint[] = "DIV_UDINT",
                      kDivLint[] = "DIV_LINT";
inline constexpr char kMulSint[] = "MUL_SINT", kMulUsint[] = "MUL_USINT", kSubSint[] = "SUB_SINT";
inline constexpr char kMulInt[] = "MUL_INT", kMulUint[] = "MUL_UINT", kSubInt[] = "SUB_INT";
inline constexpr char kMulDint[] = "MUL_DINT", kMulUdint[] = "MUL_UDINT", kSubDint[] = "SUB_DINT";
inline constexpr char kMulLint[] = "MUL_LINT", kSubLint[] = "SUB_LINT";
template <> struct ModCode<TSint> : ModCodeOf<kDivSint, kMulSint, kMulUsint, kSubSint> {};
template <> struct ModCode<TUsint> : ModCodeOf<kDivUsint, kMulSint, kMulUsint, kSubSint> {};
template <> struct ModCode<TInt> : ModCodeOf<kDivInt, kMulInt, kMulUint, kSubInt> {};
template <> struct ModCode<TUint> : ModCodeOf<kDivUint, kMulInt, kMulUint, kSubInt> {};
template <> struct ModCode<TDint> : ModCodeOf<kDivDint, kMulDint, kMulUdint, kSubDint> {};
template <> struct ModCode<TUdint> : ModCodeOf<kDivUdint, kMulDint, kMulUdint, kSubDint> {};
template <> struct ModCode<TLint> : ModCodeOf<kDivLint, kMulLint, kMulLint, kSubLint> {};

// d, a, b: a / b truncated toward zero; b = 0 raises the type's event with the
// divisor's index and stores the listed result; MIN / -1 wraps to MIN.
//
// When the multiply and subtract of a MOD follow (q := q * b, then r := a - q,
// with q neither a nor b, so that both still read what the division read),
// the three run here on the values in hand: the same stores in the same
// order, without reloading what was just stored.
//
// DivWith runs the division at pc with `a`, the value of its w2, in hand.
template <class V>
Z9VM_HOT const uint8_t* DivWith(Z9VMFrame& f, const uint8_t* pc, typename V::T a) {
  using T = typename V::T;
  T b = Ld<T>(VarP<V::C>(f, W(pc, 3)));
  T q;
  if (b == T(0)) [[unlikely]] {
    q = DivByZero<V>(f, pc);
  } else {
    if constexpr (std::is_signed_v<T> && std::is_integral_v<T>) {
      q = b == T(-1) ? Negate(a) : static_cast<T>(a / b);
    } else {
      q = static_cast<T>(a / b);
    }
    if constexpr (ModCode<V>::kFuse) {
      using M = ModCode<V>;
      const uint8_t* mul = pc + 8;
      const uint8_t* sub = pc + 16;  // read only once mul is known to be a multiply
      uint16_t dq = W(pc, 1), da = W(pc, 2), db = W(pc, 3);
      uint16_t op = z9::LoadLE16(mul);
      if ((op == M::kMul || op == M::kMul2) && W(mul, 1) == dq && W(mul, 2) == dq &&
          W(mul, 3) == db && dq != da && dq != db && z9::LoadLE16(sub) == M::kSub &&
          W(sub, 2) == da && W(sub, 3) == dq) {
        T p = OpMul::Do(q, b);
        St<T>(VarP<V::C>(f, dq), p);
        St<T>(VarP<V::C>(f, W(sub, 1)), OpSub::Do(a, p));
        return sub + 8;
      }
    }
  }
  St<T>(VarP<V::C>(f, W(pc, 1)), q);
  return pc + 8;
}
template <class V>
Z9VM_HOT const uint8_t* Div(Z9VMFrame& f, const uint8_t* pc) {
  return DivWith<V>(f, pc, Ld<typename V::T>(VarP<V::C>(f, W(pc, 2))));
}

// d, a, b. An integer result that the next instruction divides (the
// (a + b) MOD n of a ring index) goes on to that division in hand.
template <class V, class Op>
Z9VM_HOT const uint8_t* Bin(Z9VMFrame& f, const uint8_t* pc) {
  using T = typename V::T;
  T a = Ld<T>(VarP<V::C>(f, W(pc, 2)));
  T b = Ld<T>(VarP<V::C>(f, W(pc, 3)));
  T r = Op::Do(a, b);
  uint16_t d = W(pc, 1);
  St<T>(VarP<V::C>(f, d), r);
  if constexpr (ModCode<V>::kFuse) {
    const uint8_t* next = pc + 8;
    if (z9::LoadLE16(next) == ModCode<V>::kDiv && W(next, 2) == d) return DivWith<V>(f, next, r);
  }
  return pc + 8;
}

// --- Comparisons: d BOOL := a rel b -----------------------------------------

struct RelGt { template <class T> static bool Do(T a, T b) { return a > b; } };
struct RelGe { template <class T> static bool Do(T a, T b) { return a >= b; } };
struct RelEq { template <class T> static bool Do(T a, T b) { return a == b; } };
struct RelNe { template <class T> static bool Do(T a, T b) { return a != b; } };

// Stores BOOL d := v and answers the instruction at `next`, or, when that is
// a conditional jump on d (the code of an IF), where that jump goes: the
// jump runs here without reloading d.
Z9VM_HOT const uint8_t* StoreBoolThen(Z9VMFrame& f, const uint8_t* next, uint16_t d, bool v) {
  constexpr uint16_t kJmpT = Z9Op_Find("JMPT"), kJmpF = Z9Op_Find("JMPF");
  constexpr uint16_t kJmpTA = Z9Op_Find("JMPTA"), kJmpFA = Z9Op_Find("JMPFA");
  f.v8[d] = v ? 1 : 0;
  uint16_t op = z9::LoadLE16(next);
  if (op == kJmpT || op == kJmpF) {
    if (W(next, 1) == d) return v == (op == kJmpT) ? Z9VM_Rel(next, 2) : next + 6;
  } else if (op == kJmpTA || op == kJmpFA) {
    if (W(next, 1) == d) return v == (op == kJmpTA) ? Z9VM_Abs(f, W(next, 2)) : next + 6;
  }
  return next;
}

template <class V, class Rel>
Z9VM_HOT const uint8_t* Cmp(Z9VMFrame& f, const uint8_t* pc) {
  using T = typename V::T;
  T a = Ld<T>(VarP<V::C>(f, W(pc, 2)));
  T b = Ld<T>(VarP<V::C>(f, W(pc, 3)));
  return StoreBoolThen(f, pc + 8, W(pc, 1), Rel::Do(a, b));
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

// Equality needs no ordering: texts of different lengths differ without a
// look at their characters.
template <class Rel>
Z9VM_HOT const uint8_t* CmpString(Z9VMFrame& f, const uint8_t* pc) {
  const uint8_t* a = StrBuf(f, W(pc, 2));
  const uint8_t* b = StrBuf(f, W(pc, 3));
  int32_t c;
  if constexpr (std::is_same_v<Rel, RelEq> || std::is_same_v<Rel, RelNe>) {
    size_t n = StrLen(a);
    c = n != StrLen(b) || (n != 0 && std::memcmp(a + 2, b + 2, n) != 0);
  } else {
    c = Z9VMStr_CompareBuffers(a, b);
  }
  return StoreBoolThen(f, pc + 8, W(pc, 1), Rel::Do(c, int32_t(0)));
}

inline const uint8_t* Concat(Z9VMFrame& f, const uint8_t* pc) {
  Z9VMStr_Concat(f.db, W(pc, 1), W(pc, 2), W(pc, 3));
  return pc + 8;
}

// --- Logic on 8-bit values ----------------------------------------------------

struct OpOr { static uint8_t Do(uint8_t a, uint8_t b) { return a | b; } };
struct OpAnd { static uint8_t Do(uint8_t a, uint8_t b) { return a & b; } };
struct OpXor { static uint8_t Do(uint8_t a, uint8_t b) { return a ^ b; } };

Z9VM_HOT const uint8_t* Not(Z9VMFrame& f, const uint8_t* pc) {
  f.v8[W(pc, 1)] = f.v8[W(pc, 2)] == 0 ? 1 : 0;
  return pc + 6;
}

// --- Moves and indexed access ---------------------------------------------------

template <Z9Class C>
Z9VM_HOT const uint8_t* Mov(Z9VMFrame& f, const uint8_t* pc) {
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
Z9VM_HOT const uint8_t* SetBool(Z9VMFrame& f, const uint8_t* pc) {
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

}  // namespace z9interp
