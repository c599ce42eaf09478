#include "modbus/mbexchange.h"

#include <cmath>
#include <cstring>

#include "kernel/database.h"
#include "modbus/mbconfig.h"
#include "modbus/mbslave.h"
#include "platform/bytes.h"

namespace {

using namespace z9mbrec;

struct Map {
  Z9MbMapping* m;
  Z9MbRequest* q;
  const uint8_t* rec;
  uint8_t* data;
  uint16_t type;
  bool scaled;
  bool wide;  // 32-bit value in two registers
  bool lowFirst;
  float gain, offset;
};

bool Locked(const Map& x) {
  if (x.m->lockMask == 0x80 || x.m->lockMask == 0 || x.m->lockFlag == 0) return false;
  return (*VmMem_As<uint8_t>(x.m->lockFlag) & x.m->lockMask) != 0;
}

bool IsMarkedArea(const Z9MbRequest* q) {
  uint16_t k = Z9MB_RequestKind(q);
  return q->slave && (k == Z9MB_AREA_COILS || k == Z9MB_AREA_HOLDING);
}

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
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 0xFFFFFFFFu;
  return static_cast<uint32_t>(v);
}
int64_t ToI64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(v);
}

// The variable as 16 or 32 bits for the buffer.
uint32_t VarRaw(const Map& x, bool wide) {
  const void* p = VmMem_Ptr(x.m->variable);
  switch (x.type) {
    case Z9TYPE_BOOL: return *static_cast<const uint8_t*>(p) != 0;
    case Z9TYPE_SINT:
    case Z9TYPE_USINT: return *static_cast<const uint8_t*>(p);
    case Z9TYPE_INT:
    case Z9TYPE_UINT: return z9::LoadLE16(p);
    case Z9TYPE_DINT:
    case Z9TYPE_UDINT:
    case Z9TYPE_TIME: return z9::LoadLE32(p);
    case Z9TYPE_LINT: return static_cast<uint32_t>(z9::LoadLE64(p));
    case Z9TYPE_REAL: return wide ? z9::LoadLE32(p) : ToU32(F32(z9::LoadLE32(p)));
    case Z9TYPE_LREAL: {
      double d = VarNumber(x);
      return wide ? Bits(static_cast<float>(d)) : static_cast<uint32_t>(ToI64(d));
    }
    default: return 0;
  }
}

void SetVar(const Map& x, double number, uint64_t raw, bool useRaw, bool rawIsReal) {
  void* p = VmMem_Ptr(x.m->variable);
  switch (x.type) {
    case Z9TYPE_BOOL: *static_cast<uint8_t*>(p) = (useRaw ? raw != 0 : number != 0) ? 1 : 0; break;
    case Z9TYPE_USINT:
    case Z9TYPE_SINT: *static_cast<uint8_t*>(p) = static_cast<uint8_t>(useRaw ? raw : static_cast<uint64_t>(ToI64(number))); break;
    case Z9TYPE_INT:
    case Z9TYPE_UINT: z9::StoreLE16(p, static_cast<uint16_t>(useRaw ? raw : static_cast<uint64_t>(ToI64(number)))); break;
    case Z9TYPE_DINT:
    case Z9TYPE_UDINT:
    case Z9TYPE_TIME: z9::StoreLE32(p, static_cast<uint32_t>(useRaw ? raw : static_cast<uint64_t>(ToI64(number)))); break;
    case Z9TYPE_LINT:
    case Z9TYPE_ULINT: z9::StoreLE64(p, useRaw ? raw : static_cast<uint64_t>(ToI64(number))); break;
    case Z9TYPE_REAL:
      z9::StoreLE32(p, useRaw ? (rawIsReal ? static_cast<uint32_t>(raw) : Bits(static_cast<float>(raw)))
                              : Bits(static_cast<float>(number)));
      break;
    case Z9TYPE_LREAL: {
      double d = useRaw ? (rawIsReal ? F32(static_cast<uint32_t>(raw)) : static_cast<double>(raw)) : number;
      uint64_t v;
      std::memcpy(&v, &d, 8);
      z9::StoreLE64(p, v);
      break;
    }
    default: break;
  }
}

uint16_t Reg(const Map& x, uint32_t k) { return z9::LoadLE16(x.data + x.m->byteOffset + 2 * k); }

bool Marked(const Map& x) {
  const uint8_t* mk = MarksOf(x.q);
  if (x.m->bitFlag) return (mk[x.m->byteOffset] & x.m->mask) != 0;
  if (z9::LoadLE16(mk + x.m->byteOffset) != 0) return true;
  return x.wide && z9::LoadLE16(mk + x.m->byteOffset + 2) != 0;
}

void SendOnChange(const Map& x) {
  if (Z9MB_RecWord(x.q->config, kReqMode) == 3) x.q->send = 1;
}

// Variable into the buffer (kind 1 and the slave write-back of kind 0).
void WriteOut(const Map& x) {
  uint8_t* at = x.data + x.m->byteOffset;
  if (x.m->bitFlag) {
    auto mask = static_cast<uint8_t>(x.m->mask);
    uint8_t old = *at;
    bool on = x.scaled ? VarNumber(x) != 0 : VarRaw(x, false) != 0;
    *at = on ? static_cast<uint8_t>(old | mask) : static_cast<uint8_t>(old & ~mask);
    if (*at != old) SendOnChange(x);
    return;
  }
  if (x.wide) {
    uint32_t a;
    if (x.scaled) {
      double v = VarNumber(x) * x.gain + x.offset;
      a = (x.type == Z9TYPE_REAL || x.type == Z9TYPE_LREAL) ? Bits(static_cast<float>(v)) : ToU32(v);
    } else {
      a = VarRaw(x, true);
    }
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
  if (x.type == Z9TYPE_BOOL && a != 0 && mask != 0xFFFF) a = 0xFFFF;
  uint16_t old = Reg(x, 0);
  auto v = static_cast<uint16_t>((old & ~mask) | (a & mask));
  if (v != old) {
    z9::StoreLE16(at, v);
    SendOnChange(x);
  }
}

// Buffer into the variable (kind 0).
void ReadIn(const Map& x) {
  if (Locked(x)) return;
  if (IsMarkedArea(x.q) && !Marked(x)) {
    WriteOut(x);
    return;
  }
  if (x.q->noData) return;
  uint32_t d = x.m->bitFlag ? (x.data[x.m->byteOffset] & x.m->mask) : (Reg(x, 0) & x.m->mask);
  bool haveF = x.wide && !x.m->bitFlag;
  uint32_t f = 0;
  if (haveF) {
    f = x.lowFirst ? (Reg(x, 0) | uint32_t{Reg(x, 1)} << 16) : (uint32_t{Reg(x, 0)} << 16 | Reg(x, 1));
  }
  if (!x.scaled) {
    switch (x.type) {
      case Z9TYPE_SINT:
      case Z9TYPE_ULINT:
      case Z9TYPE_STRING: return;
      case Z9TYPE_REAL:
      case Z9TYPE_LREAL: SetVar(x, 0, haveF ? f : d, true, haveF); return;
      default: SetVar(x, 0, haveF ? f : d, true, false); return;
    }
  }
  double raw = !haveF ? static_cast<double>(d)
               : (x.type == Z9TYPE_REAL || x.type == Z9TYPE_LREAL) ? static_cast<double>(F32(f))
                                                                    : static_cast<double>(f);
  double v = x.gain != 0 ? (raw - x.offset) / x.gain : raw;
  SetVar(x, static_cast<float>(v), 0, false, false);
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

void Z9MBM_Exchange(uint8_t* runtime) {
  if (runtime == nullptr) return;
  auto* rt = reinterpret_cast<Z9MbRuntime*>(runtime);
  for (uint32_t i = 0; i < rt->mappingCount; ++i) {
    Z9MbMapping* m = Z9MB_Mapping(rt, i);
    if (m->request == 0 || m->variable == 0) continue;
    Map x{};
    x.m = m;
    x.q = VmMem_As<Z9MbRequest>(m->request);
    x.data = Z9MB_RequestData(x.q);
    if (x.data == nullptr) continue;
    x.rec = VmMem_As<uint8_t>(m->config);
    uint16_t recKind = z9::LoadLE16(x.rec + kKind);
    x.type = z9::LoadLE16(x.rec + kMapType);
    x.scaled = recKind == Z9MB_REC_MAP_VAR_SCALED || recKind == Z9MB_REC_MAP_INST_SCALED;
    uint16_t format = z9::LoadLE16(x.rec + kMapFormat);
    x.wide = (format & 0x0F) == 2;
    x.lowFirst = format == 0x8002;
    if (x.scaled) {
      x.gain = F32(z9::LoadLE32(x.rec + kMapGain));
      x.offset = F32(z9::LoadLE32(x.rec + kMapOffset));
    }
    switch (m->kind) {
      case 0: ReadIn(x); break;
      case 1:
        if (x.q->state == 0 || x.q->state == 7 || x.q->noData) WriteOut(x);
        break;
      default: break;
    }
  }
  Z9MBM_ClearWriteMarks(runtime);
}
