/*
 * Runs the life cycle that the remote module blocks share and leaves the module-specific work to
 * the family's function table. Initialisation marks an instance as having no module, a
 * registration pass appends it to its port's arrays and stores the index in instance byte 0, and
 * later calls use that index to reach the same arrays. ModRecord lays out the command record at
 * registration, and the text and area helpers of ModCall then read and change that record in
 * place.
 */
#include "io/modblock.h"
#include "io/iopins.h"
#include "io/modblocks.h"

#include <bit>
#include <cstring>

#include "platform/bytes.h"
#include "platform/host/vmmem.h"
#include "kernel/sysflags.h"

namespace {

constexpr uint8_t kCr = 13;
constexpr uint8_t kNoModule = 255;

// Needs a successful ModBlock_CheckPortAddress with registering set, since nothing here tests for
// room. Records lie end to end: one of 12 bytes at offset 100 makes the next start at 112.
void Register(ModCall& c, int32_t address) {
  RemotePort& p = *c.port;
  int d = p.moduleCount;
  int32_t off = p.recordOffset[d];
  p.moduleCount = static_cast<uint8_t>(d + 1);
  // Two hexadecimal digits, high one first: address 26 becomes "1A".
  p.address[d][0] = ModBlock_Hex(static_cast<uint32_t>(address) / 16);
  p.address[d][1] = ModBlock_Hex(static_cast<uint32_t>(address) % 16);
  p.model[d] = c.def->model;
  p.extraTime[d] = 0;
  p.flags[d] = c.def->flags;
  p.online[d] = p.polled[d] = p.failures[d] = 0;
  p.config[d][0] = 0;
  std::memset(p.request[d], 1, sizeof p.request[d]);
  std::memset(p.buffer + off, 0, c.def->reserved);
  ModRecord r{p.buffer, off, off + c.def->reserved, true};
  c.def->family->record(*c.def, r);
  // The module keeps its index and its reserved space even then, so the offsets of later modules
  // still follow on.
  if (!r.ok) p.buffer[off] = 0;  // a record that does not fit is never served
  p.recordOffset[d + 1] = off + c.def->reserved;
  p.owner[d] = c.instAddr;
  c.inst[0] = static_cast<uint8_t>(d);
  c.d = d;
  // Called last because the hook receives c and may rely on the port and module index set above.
  if (c.def->family->registered) c.def->family->registered(c);
}

void Run(ModCall& c) {
  const ModFamily& fam = *c.def->family;
  bool en = c.Bool(0);
  int32_t portNumber = c.Dint(1);
  int32_t address = c.Dint(2);
  c.registering = ModBlock_RegistrationPass();
  if (!ModBlock_CheckPortAddress(portNumber, address, c.registering, c.def->reserved)) {
    if (c.registering) c.inst[0] = kNoModule;
    fam.outputs(c, true);
    return;
  }
  c.port = &g_remotePort[RemotePortMap[portNumber]];
  if (c.registering) Register(c, address);
  RemotePort& p = *c.port;
  int d = c.inst[0];
  // Byte 0 may be stale, so ownership is checked as well as range. The mark 255 always fails here,
  // because moduleCount is a byte and cannot exceed 255.
  if (d >= kRemoteModules || d >= p.moduleCount || p.owner[d] != c.instAddr) {
    fam.outputs(c, true);
    return;
  }
  c.d = d;
  p.en[d] = en ? 1 : 0;
  if (en) {
    // Until the module has been polled, the online byte keeps its earlier value.
    if (p.polled[d]) c.inst[1] = p.online[d];
    fam.run(c);
  } else if (p.prevEn[d]) {
    // Reached only in the first call after EN drops; later calls with EN FALSE just copy the
    // outputs.
    c.inst[1] = 0;
    fam.fall(c);
  }
  p.prevEn[d] = en ? 1 : 0;
  fam.outputs(c, false);
}

}  // namespace

// --- ModCall --------------------------------------------------------------------

bool ModCall::Bool(int k) const { return IoPins{db, ops}.Bool(k); }
int32_t ModCall::Dint(int k) const { return IoPins{db, ops}.Dint(k); }
float ModCall::Real(int k) const { return IoPins{db, ops}.Real(k); }
void ModCall::SetBool(int k, bool v) const { IoPins{db, ops}.SetBool(k, v); }
void ModCall::SetDint(int k, int32_t v) const { IoPins{db, ops}.SetDint(k, v); }
void ModCall::SetReal(int k, float v) const { SetDint(k, std::bit_cast<int32_t>(v)); }

// The instance accessors do not check offsets: off plus the field's width must stay within the
// definition's instanceSize.
float ModCall::InstReal(int off) const { return std::bit_cast<float>(z9::LoadLE32(inst + off)); }
void ModCall::SetInstReal(int off, float v) const { z9::StoreLE32(inst + off, std::bit_cast<uint32_t>(v)); }
uint32_t ModCall::InstWord(int off) const { return z9::LoadLE32(inst + off); }
void ModCall::SetInstWord(int off, uint32_t v) const { z9::StoreLE32(inst + off, v); }
uint16_t ModCall::InstHalf(int off) const { return z9::LoadLE16(inst + off); }
void ModCall::SetInstHalf(int off, uint16_t v) const { z9::StoreLE16(inst + off, v); }
int64_t ModCall::InstLong(int off) const { return static_cast<int64_t>(z9::LoadLE64(inst + off)); }
void ModCall::SetInstLong(int off, int64_t v) const { z9::StoreLE64(inst + off, static_cast<uint64_t>(v)); }

uint8_t* ModCall::Text(int c, int* length) const {
  RemoteCommand rc;
  if (!RemoteIO_Command(*port, d, c, &rc)) return nullptr;
  *length = rc.textLength - 1;
  return port->buffer + rc.text + 1;
}

const uint8_t* ModCall::Area(int c, int* length) const {
  RemoteCommand rc;
  if (!RemoteIO_Command(*port, d, c, &rc)) return nullptr;
  *length = rc.length - 2;
  return port->buffer + rc.area;
}

// False means either unchanged or not written. With 4 characters available, at = 2 and n = 2 fits,
// while at = 3 and n = 2 is refused.
bool ModCall::WriteText(int c, int at, const char* chars, int n) const {
  int length = 0;
  uint8_t* t = Text(c, &length);
  if (t == nullptr || at < 0 || at + n > length) return false;
  bool changed = std::memcmp(t + at, chars, static_cast<size_t>(n)) != 0;
  std::memcpy(t + at, chars, static_cast<size_t>(n));
  return changed;
}

// --- ModRecord ------------------------------------------------------------------

void ModRecord::Count(int n) {
  if (pos >= end) {
    ok = false;
    return;
  }
  buf[pos++] = static_cast<uint8_t>(n);
}

void ModRecord::Command(const char* text, uint8_t expected, int length, const char* area) {
  int32_t n = static_cast<int32_t>(std::strlen(text));
  // The length byte counts two more than the area holds. A 3-character text with length 6 takes 3
  // + 3 + 4 = 10 bytes: text, CR, expected character, length byte and four area bytes. After one
  // refusal ok stays false, so later commands are refused too.
  if (!ok || length < 2 || pos + n + 3 + (length - 2) > end) {
    ok = false;
    return;
  }
  std::memcpy(buf + pos, text, static_cast<size_t>(n));
  pos += n;
  buf[pos++] = kCr;
  buf[pos++] = expected;
  buf[pos++] = static_cast<uint8_t>(length);
  // A zero byte in area becomes '0' but does not end the copy, so a given area must have length -
  // 2 readable bytes.
  for (int i = 0; i < length - 2; ++i) buf[pos++] = static_cast<uint8_t>(area != nullptr && area[i] ? area[i] : '0');
}

// --- Frame ----------------------------------------------------------------------

bool ModBlock_RegistrationPass() { return FirstCycleFlag.load() != 0 || AfterChangeFlag.load() != 0; }

bool ModBlock_CheckPortAddress(int32_t port, int32_t address, bool registering, uint32_t reserved) {
  // The port range also guards the index into RemotePortMap on the next line.
  if (port < 1 || port > 37 || address < 1 || address > 255) return false;
  uint8_t index = RemotePortMap[port];
  if (index >= kRemotePorts) return false;
  // Room matters only for a new module; testing it on ordinary calls would turn away modules
  // already registered on a full port.
  if (!registering) return true;
  const RemotePort& p = g_remotePort[index];
  if (p.moduleCount >= kRemoteModules) return false;
  int32_t off = p.recordOffset[p.moduleCount];
  return off >= 0 && off < kRemoteRecordLimit && off + static_cast<int32_t>(reserved) <= kRemoteBufferSize;
}

// "1A" gives 1 * 16 + 10 = 26. More than 8 digits would lose the high ones, and *out is left alone
// on failure.
bool ModBlock_HexDigits(const uint8_t* p, int n, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) {
    if (!RemoteIO_IsHex(p[i])) return false;
    v = v * 16 + RemoteIO_HexValue(p[i]);
  }
  *out = v;
  return true;
}

bool ModBlock_ResendDue(const ModCall& c, int off) { return c.InstHalf(off) == 0; }

// The counter runs 0 to 999, so a full resend falls due once in 1000 advances.
void ModBlock_ResendAdvance(const ModCall& c, int off) {
  uint16_t n = static_cast<uint16_t>(c.InstHalf(off) + 1);
  c.SetInstHalf(off, n > 999 ? 0 : n);
}

int32_t ModBlock_Dispatch(const ModDef& def, uint16_t command, Z9Database* db, VmAddr instance,
                          const uint8_t* operands) {
  switch (command) {
    case Z9FB_CMD_GET_INSTANCE_SIZE: return def.instanceSize;
    case Z9FB_CMD_CHECK_TYPES: return 1;
    case Z9FB_CMD_INIT_INSTANCE: {
      uint8_t* inst = VmMem_As<uint8_t>(instance);
      if (inst == nullptr) return 0;
      std::memset(inst, 0, def.instanceSize);
      inst[0] = kNoModule;
      // Runs after the clearing, which would otherwise wipe the marks the family sets.
      if (def.family->init) def.family->init(def, inst);
      return 0;
    }
    case Z9FB_CMD_RUN: {
      uint8_t* inst = VmMem_As<uint8_t>(instance);
      if (inst == nullptr || db == nullptr || operands == nullptr) return 0;
      // Port, module index and the registering flag are placeholders that Run fills in.
      ModCall c{db, inst, instance, operands, &def, nullptr, 0, false, Z9Db_Status(db)->cycleClock};
      Run(c);
      return 0;
    }
    default: return 0;
  }
}

// For families with nothing to do when EN falls: Run calls fall without a null test, unlike init
// and registered.
void ModBlock_NoFall(const ModCall&) {}
