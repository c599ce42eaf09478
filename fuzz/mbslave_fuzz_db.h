// The small Modbus configuration of the slave fuzz targets: slave "main"
// (unit 1) with areas of every kind and mappings of every data form, slave
// "other" (unit 2) with an area at the top of the address space.
#pragma once

#include <cstdint>
#include <cstring>

#include "kernel/codeimage.h"
#include "kernel/database.h"
#include "modbus/mbconfig.h"
#include "modbus/modbus_register.h"
#include "tools/imagebuilder/mbrecords.h"

namespace mbfuzz {

// The image in VM memory, its database and its table 30 built and bound
// (a refusal traps: the configuration is the target's own).
inline Z9Database* ModbusDb(const z9img::Bytes& image) {
  VmAddr img = VmMem_Alloc(static_cast<uint32_t>(image.size()));
  std::memcpy(VmMem_Ptr(img), image.data(), image.size());
  auto* code = VmMem_As<Z9CodeImage>(img);
  Z9Database* p = nullptr;
  uint32_t size = 0;
  if (Z9Db_Create(code, &p, &size) != 0) __builtin_trap();
  uint8_t* t = Z9Db_Table(p, Z9DB_MODBUS);
  if (Z9MB_Build(code, t, Z9Db_TableSize(p->table[Z9DB_MODBUS])) != 0) __builtin_trap();
  if (Z9MB_BindVariables(t, p) != 0) __builtin_trap();
  return p;
}


using z9img::MbArea;

inline z9img::Bytes Map(uint16_t request, uint16_t index, uint16_t type, uint16_t var, uint16_t kind, uint16_t format,
                 uint16_t recKind = 3) {
  z9img::Bytes b = z9img::MbVarMapping(request, index, type, var, kind, format);
  // Record kind 5: with gain 10 and offset 5.
  if (recKind == 5) {
    b[2] = 5;
    const float gain = 10, offset = 5;
    std::memcpy(b.data() + 22, &gain, 4);
    std::memcpy(b.data() + 26, &offset, 4);
  }
  return b;
}

// The targets are built without the runtime's wiring: the Modbus part of it
// is all the slave code calls.
inline Z9Database* Db() {
  static Z9Database* db = [] {
    Modbus_Register();
    z9img::ImageBuilder b;
    b.AddBool();
    b.AddInt();
    b.AddDint();
    b.AddReal(1.5f);
    b.AddLreal(2.5);
    b.AddProgram({68});
    z9img::MbDevice slave;
    slave.number = 1;
    slave.portOrUnit = 1;
    slave.flags = z9img::kMbSlave;
    slave.text = "main";
    z9img::MbDevice other = slave;
    other.number = 2;
    other.portOrUnit = 2;
    other.text = "other";
    b.SetModbusConfig(0, {z9img::EncodeMbDevice(slave), MbArea(1, 1, 1, 0, 64), MbArea(2, 1, 2, 10, 9),
                          MbArea(3, 1, 3, 0, 20), MbArea(4, 1, 4, 100, 5), MbArea(5, 1, 3, 10, 20),
                          z9img::EncodeMbDevice(other), MbArea(6, 2, 3, 65530, 6),
                          Map(3, 0, Z9TYPE_INT, 1, 0, 0), Map(3, 2, Z9TYPE_DINT, 1, 0, 0x8002),
                          Map(3, 4, Z9TYPE_REAL, 1, 0, 2, 5), Map(5, 18, Z9TYPE_LREAL, 1, 0, 2),
                          Map(1, 63, Z9TYPE_BOOL, 1, 0, 0), Map(2, 3, Z9TYPE_BOOL, 1, 1, 0),
                          Map(4, 1, Z9TYPE_REAL, 1, 1, 0, 5)});
    return ModbusDb(b.Build());
  }();
  return db;
}

}  // namespace mbfuzz
