// The Modbus master configuration of the master fuzz target: one connection
// per transport (TCP, UDP, RTU, ASCII), each with requests of the bit,
// register, write and change-list functions and mappings of every kind.
#pragma once

#include <cstdint>
#include <cstring>

#include "fuzz/mbslave_fuzz_db.h"
#include "kernel/database.h"
#include "tools/imagebuilder/mbrecords.h"

namespace mbmfuzz {

// Request slots lie flat, device after device: the target reaches request req of connection dev at
// dev * 6 + req, so this count must match the fns and counts lists below.
inline constexpr uint16_t kRequestsPerDevice = 6;
inline constexpr uint16_t kDevices = 4;

// Record kind 5 carries gain 10 and offset 5, while other kinds get the neutral 1 and 0.
inline z9img::Bytes Map(uint16_t request, uint16_t index, uint16_t type, uint16_t var, uint16_t kind,
                        uint16_t format = 0, uint16_t recKind = 3) {
  z9img::MbMapping m;
  m.kind = recKind;
  m.request = request;
  m.index = index;
  m.format = format;
  m.typeCode = type;
  m.variable = var;
  m.mappingKind = kind;
  m.gain = recKind == 5 ? 10.0f : 1.0f;
  m.offset = recKind == 5 ? 5.0f : 0.0f;
  return z9img::EncodeMbMapping(m);
}

// Built on the first call and kept for the process, so variable values and request state carry
// over from one input to the next unless the caller resets them.
inline Z9Database* Db() {
  static Z9Database* db = [] {
    z9img::ImageBuilder b;
    b.AddBool();
    b.AddInt();
    b.AddDint();
    b.AddReal(1.5f);
    b.AddLreal(2.5);
    b.AddUlint();
    b.AddSint();
    b.AddProgram({68});
    std::vector<z9img::Bytes> recs;
    // The order is a contract with the target, whose input bits 0-1 index it and which treats
    // connections 2 and 3 as serial, as the flags below do.
    const char* texts[kDevices] = {"127.0.0.1", "UDP:127.0.0.1", "COM1:19200,N,8,1", "ASCII:COM2:19200,N,8,1"};
    for (uint16_t dv = 0; dv < kDevices; ++dv) {
      z9img::MbDevice d;
      d.number = static_cast<uint16_t>(dv + 1);
      d.portOrUnit = 502;
      d.flags = dv >= 2 ? z9img::kMbSerial : 0;
      d.text = texts[dv];
      recs.push_back(z9img::EncodeMbDevice(d));
      recs.push_back(z9img::EncodeMbStats(d.number, 1));
      // Read in parallel with counts: k = 2 is function 16 with count 3. The target's three-bit
      // selector wraps modulo 6, so 6 and 7 pick entries 0 and 1 again.
      const uint16_t fns[kRequestsPerDevice] = {1, 3, 16, 101, 5, 15};
      const uint16_t counts[kRequestsPerDevice] = {20, 4, 3, 1, 1, 9};
      for (uint16_t k = 0; k < kRequestsPerDevice; ++k) {
        z9img::MbRequest r;
        // Numbers start at 1 and run on across devices: dv = 2, k = 3 gives 16, which the target
        // finds at index 15.
        r.number = static_cast<uint16_t>(dv * kRequestsPerDevice + k + 1);
        r.device = d.number;
        r.unit = 1;
        r.mode = 1;
        r.function = fns[k];
        r.count = counts[k];
        r.tries = 1;
        r.timeout = 100;
        r.dataSize = 2 + 6 * 16;  // room for every mapping below
        recs.push_back(z9img::EncodeMbRequest(r));
        uint16_t q = r.number;
        recs.push_back(Map(q, 0, Z9TYPE_INT, 1, 0));
        recs.push_back(Map(q, 1, Z9TYPE_DINT, 1, 0, 0x8002));
        recs.push_back(Map(q, 0, Z9TYPE_REAL, 2, 0, 2, 5));
        recs.push_back(Map(q, 1, Z9TYPE_ULINT, 1, 0));
        recs.push_back(Map(q, 1, Z9TYPE_SINT, 2, 0));
        recs.push_back(Map(q, 0, Z9TYPE_INT, 1, 2));
        recs.push_back(Map(q, 0, Z9TYPE_DINT, 1, 16));
        recs.push_back(Map(q, 0, Z9TYPE_BOOL, 1, 5));
        // Just the k = 3 request of each device gets this one, numbers 4, 10, 16 and 22.
        if (fns[k] == 101) recs.push_back(Map(q, 16, Z9TYPE_LREAL, 1, 0));
      }
    }
    b.SetModbusConfig(0, recs);
    return mbfuzz::ModbusDb(b.Build());
  }();
  return db;
}

}  // namespace mbmfuzz
