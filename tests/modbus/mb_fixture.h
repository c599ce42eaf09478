// A running application with a Modbus configuration: slave 1 (unit 17) with
// coil, discrete-input, holding and input-register areas, and mappings of
// some of them to application variables.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "kernel/lifecycle.h"
#include "modbus/mbconfig.h"
#include "tests/kernel/life_fixture.h"
#include "tools/imagebuilder/mbrecords.h"

namespace mbtest {

using z9img::Bytes;

inline Bytes Device(uint16_t number, uint16_t unit, uint16_t flags, const std::string& text) {
  z9img::MbDevice d;
  d.number = number;
  d.portOrUnit = unit;
  d.flags = flags;
  d.text = text;
  return z9img::EncodeMbDevice(d);
}
inline Bytes Area(uint16_t number, uint16_t device, uint16_t kind, uint16_t start, uint16_t count,
                  int32_t dataSize = -1) {
  return z9img::MbArea(number, device, kind, start, count, dataSize);
}
inline Bytes MapVar(uint16_t request, uint16_t index, uint16_t type, uint16_t var, uint16_t kind = 0,
                    uint16_t format = 0) {
  return z9img::MbVarMapping(request, index, type, var, kind, format);
}

// The standard slave: unit 17; coils 0..99 (request 1), inputs 100..115
// (2), holding 0..49 (3), input registers 1000..1009 (4), holding 200..209
// (5) adjacent to 210..219 (6).
inline std::vector<Bytes> SlaveRecords() {
  return {Device(1, 17, z9img::kMbSlave, "main"),
          Area(1, 1, 1, 0, 100),
          Area(2, 1, 2, 100, 16),
          Area(3, 1, 3, 0, 50),
          Area(4, 1, 4, 1000, 10),
          Area(5, 1, 3, 200, 10),
          Area(6, 1, 3, 210, 10)};
}

// App with the slave and variables: holding 0 <-> INT counter, holding 2..3 <->
// DINT (high word first), coil 5 <-> BOOL, input register 1000 := INT copy.
class MbApp : public ::testing::Test {
 protected:
  uint16_t vInt = 0, vDint = 0, vBool = 0, vIn = 0;

  uint16_t Start(std::vector<Bytes> records, uint32_t minSize = 0) {
    z9img::ImageBuilder b;
    vBool = b.AddBool(false);
    vInt = b.AddInt(7);
    vIn = b.AddInt(0);
    vDint = b.AddDint(0x12345678);
    b.AddProgram({lifetest::op::kRet});
    b.SetModbusConfig(minSize, records);
    image = b.Build();
    return app.Cold(image);
  }
  uint16_t StartStandard() {
    auto r = SlaveRecords();
    r.push_back(MapVar(3, 0, Z9TYPE_INT, vIntIdx()));
    r.push_back(MapVar(3, 2, Z9TYPE_DINT, 1, 0, 0x0002));
    r.push_back(MapVar(1, 5, Z9TYPE_BOOL, 1));
    r.push_back(MapVar(4, 0, Z9TYPE_INT, 2, 1));
    return Start(r);
  }
  static uint16_t vIntIdx() { return 1; }
  Z9MbRuntime* Rt() const { return reinterpret_cast<Z9MbRuntime*>(Z9Db_Table(app.Db(), Z9DB_MODBUS)); }
  int16_t Int(uint16_t i) const { return static_cast<int16_t>(z9::LoadLE16(Z9Db_Table(app.Db(), Z9DB_VAR16) + 2 * i)); }
  void SetInt(uint16_t i, int16_t v) { z9::StoreLE16(Z9Db_Table(app.Db(), Z9DB_VAR16) + 2 * i, static_cast<uint16_t>(v)); }

  lifetest::App app;
  std::vector<uint8_t> image;
};

}  // namespace mbtest
