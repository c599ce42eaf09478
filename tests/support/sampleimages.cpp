#include "support/sampleimages.h"

namespace z9test {

using z9img::Bytes;

void Put16(std::vector<uint8_t>& b, uint32_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v);
  b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void Put32(std::vector<uint8_t>& b, uint32_t at, uint32_t v) {
  Put16(b, at, static_cast<uint16_t>(v));
  Put16(b, at + 2, static_cast<uint16_t>(v >> 16));
}
uint32_t Get32(const std::vector<uint8_t>& b, uint32_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (uint32_t{b[at + 3]} << 24);
}

void SetDeclaredSize(std::vector<uint8_t>& b, uint32_t size) {
  Put32(b, Get32(b, 0x08) + 0x1C, size);
}

std::vector<uint8_t> OnePastABlockLine(std::vector<uint8_t> image) {
  const size_t add = (17 - image.size() % 16) % 16;
  image.insert(image.end() - 4, add, 0);
  SetDeclaredSize(image, static_cast<uint32_t>(image.size()));
  return image;
}

z9img::ImageBuilder RichImageBuilder() {
  z9img::ImageBuilder b;
  b.SetName("RICH").SetIdentity(0xA1B2C3D4, 7).SetCodeIdentity(0x55AA).SetCycleTime(10000);
  b.SetHeaderWords(0x10, 0x14, 0x22);
  b.AddBool(true);
  b.AddSint(-5);
  b.AddInt(-300);
  b.AddUint(40000);
  b.AddDint(123456);
  b.AddReal(1.5f);
  b.AddUdint(7);
  b.AddLint(-1);
  b.AddLreal(2.25);
  b.AddTime(1500);
  b.AddString(10, "abc");
  b.AddString(4, "wxyz");
  b.AddString(20);
  b.SetTimerCount(3).SetSfcCounts(4, 5);
  uint16_t main = b.AddProgram({0x0001, 0x0002, 0x0000}, 0);
  uint16_t chart = b.AddProgram({0x0003}, 1);
  uint16_t fin = b.AddProgram({0x0004, 0x0005}, 0);
  b.SetCallDepth(8);
  b.SetCycleList({main, chart});
  b.AddProgramList("@@B", {main});
  b.AddProgramList("@@E", {fin});
  b.AddClass(1, "MYBLOCK");
  b.AddInstance(1, 0x111);
  b.AddInstance(5, 0x222, true);
  b.SetFixedInstanceSize(64);
  b.AddFunction("MYFUNC");
  b.SetExtensionLevel(21);
  b.SetExtensionWord(1, 0xE1).SetExtensionWord(12, 1).SetHeapSize(256).SetProgramReserve(10);
  b.SetExtensionWord(21, 3);
  // Modbus: one device record {len 16, kind 1, device 1, port 502, 0, 0, 0, "x"}.
  b.SetModbusConfig(100, {Bytes{16, 0, 1, 0, 1, 0, 0xF6, 1, 0, 0, 0, 0, 0, 0, 'x', 0}});
  // Public variables: DINT 1 as id 10, no extra words; the end type 0.
  b.SetPublicVarList(Bytes{2, 0, 1, 0, 10, 0, 0, 0, 0});
  // Bindings: one partner with two bound variables.
  Bytes partner = {20, 0, 0x20, 0x23, 0, 0, 0, 0, 2, 0};
  for (char ch : std::string("127.0.0.5")) partner.push_back(static_cast<uint8_t>(ch));
  partner.push_back(0);
  partner.push_back(0);
  partner.push_back(0);  // end
  b.SetBindingLists(partner, Bytes{2, 0, 1, 0, 0, 0, 2, 0x80, 1, 0, 5, 0, 8, 0, 0, 0, 0});
  b.SetInstanceMemory(32, 16, {{0, Bytes{1, 2, 3, 4}}, {28, Bytes{9, 9, 9, 9}}});
  b.SetExtensionSection(z9img::kExtCodeBlocks, Bytes{8, 0, 0, 0, 0xAB, 0xCD, 0xEF, 0x01});
  b.SetTextTables({{1, {std::string("one"), std::nullopt, std::string("three")}}});
  // One signal with two points.
  b.SetSignalTables({Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 100, 0, 0, 0, 0, 0, 0x80, 0x3F}});
  b.AddIoRecord({6, 1, 0, 0, 8, 9401, {1, 2}});
  b.AddIoRecord({3, 0, 200, 0, 0, 0, {}});
  return b;
}

std::vector<uint8_t> RichImage(z9img::Layout* layout) {
  z9img::ImageBuilder b = RichImageBuilder();
  // Data tables and CSV lists hold absolute offsets: place them after a first
  // build has told where their sections start.
  z9img::Layout l;
  b.SetExtensionSection(z9img::kExtDataTables, Bytes(52, 0));
  b.SetExtensionSection(z9img::kExtCsv, Bytes(32, 0));
  b.Build(&l);
  uint32_t dt = l.extSections[z9img::kExtDataTables];
  uint32_t csv = l.extSections[z9img::kExtCsv];
  // Data tables: 1 table at dt+8 {E 2, C 2, entry offsets}, entry 1 DINT var 1,
  // entry 2 STRING var 1 with texts "a", "bc".
  Bytes d(52, 0);
  auto p16 = [](Bytes& v, uint32_t at, uint16_t x) { v[at] = uint8_t(x); v[at + 1] = uint8_t(x >> 8); };
  auto p32 = [&](Bytes& v, uint32_t at, uint32_t x) { p16(v, at, uint16_t(x)); p16(v, at + 2, uint16_t(x >> 16)); };
  p16(d, 2, 1);
  p32(d, 4, dt + 8);
  p16(d, 8, 2);
  p16(d, 10, 2);
  p32(d, 12, dt + 20);
  p32(d, 16, dt + 36);
  p16(d, 20, 2); p16(d, 22, 1);  // DINT 1, values 5 and 6
  p32(d, 28, 5);
  p32(d, 32, 6);
  p16(d, 36, 5); p16(d, 38, 1);  // STRING 1
  d[44] = 1; d[45] = 'a';
  d[46] = 2; d[47] = 'b'; d[48] = 'c';
  b.SetExtensionSection(z9img::kExtDataTables, d);
  // CSV lists: one list of 2 entries at csv+8.
  Bytes c(32, 0);
  p16(c, 2, 1);
  p32(c, 4, csv + 8);
  p16(c, 8, 2);
  p16(c, 16, 2); p16(c, 18, 1);
  p16(c, 24, 4); p16(c, 26, 1);
  b.SetExtensionSection(z9img::kExtCsv, c);
  z9img::Layout l2;
  std::vector<uint8_t> img = b.Build(&l2);
  if (layout) *layout = l2;
  return img;
}

}  // namespace z9test
