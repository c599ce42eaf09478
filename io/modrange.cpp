/*
 * Turns the characters and counts exchanged with analog channels into engineering values, and
 * output values back into text or counts. A reading's code is looked up in the linear table, then
 * among the two codes read as unsigned, then in the temperature table; the first match decides.
 * The text formats hold a value to its type's limits as whole thousandths and print those digits,
 * while the hexadecimal format scales the value directly. Nothing is kept between calls, so they
 * need no order.
 */
#include "io/modrange.h"

#include <cmath>

#include "io/remoteio.h"

namespace {

// Between the ends a value is the reading times scale: under code 0x08, 16384 x 3.051757e-4 gives
// about 5.0. The ends come from low and high, so rounding in scale can't shift them.
struct LinearRange {
  uint8_t code;
  float low, high, scale;
};

// Voltage and current codes: -32768 gives the low end, 32767 the high end.
constexpr LinearRange kLinear[] = {
    {0x00, -0.015f, 0.015f, 4.577636e-7f}, {0x01, -0.05f, 0.05f, 1.525878e-6f},
    {0x02, -0.1f, 0.1f, 3.051757e-6f},     {0x03, -0.5f, 0.5f, 1.525878e-5f},
    {0x0B, -0.5f, 0.5f, 1.525878e-5f},     {0x04, -1.0f, 1.0f, 3.051757e-5f},
    {0x0A, -1.0f, 1.0f, 3.051757e-5f},     {0x05, -2.5f, 2.5f, 7.629394e-5f},
    {0x06, -20.0f, 20.0f, 6.103515e-4f},   {0x0D, -20.0f, 20.0f, 6.103515e-4f},
    {0x08, -10.0f, 10.0f, 3.051757e-4f},   {0x09, -5.0f, 5.0f, 1.525878e-4f},
    {0x0C, -0.15f, 0.15f, 4.577636e-6f},   {0x1B, -150.0f, 150.0f, 4.577636e-3f},
    {0x1C, -50.0f, 50.0f, 1.525878e-3f},
};

// One row of the temperature table. Above lowTest the value is reading x scale + offset, so
// lowTest has to be the reading at which that line meets low: for code 0x17, -8192 x 0.0244148 is
// about -200.
struct TempRange {
  uint8_t first, last;  // codes first..last share the row
  int32_t lowTest;      // r at or below gives the low end
  float low, high, scale, offset;
};

// The search takes the first row that holds the code, so the code spans of two rows must not
// overlap.
constexpr TempRange kTemperature[] = {
    {0x0E, 0x0E, -9054, -210.0f, 760.0f, 0.02319406f, 0.0f},
    {0x0F, 0x0F, -6448, -270.0f, 1372.0f, 0.04187139f, 0.0f},
    {0x10, 0x10, -22118, -270.0f, 400.0f, 0.0122074f, 0.0f},
    {0x11, 0x11, -8847, -270.0f, 1000.0f, 0.0305185f, 0.0f},
    {0x12, 0x13, 0, 0.0f, 1768.0f, 0.05395672f, 0.0f},
    {0x14, 0x14, 0, 0.0f, 1820.0f, 0.05554368f, 0.0f},
    {0x15, 0x15, -6805, -270.0f, 1300.0f, 0.03967406f, 0.0f},
    {0x16, 0x16, 0, 0.0f, 2320.0f, 2320.0f / 32767.0f, 0.0f},
    {0x17, 0x17, -8192, -200.0f, 800.0f, 0.0244148f, 0.0f},
    {0x18, 0x18, -32767, -200.0f, 100.0f, 0.006103515f, 0.0f},
    {0x19, 0x19, -7282, -200.0f, 900.0f, 0.02746665f, 0.0f},
    {0x20, 0x20, -32767, -100.0f, 100.0f, 0.003051804f, 0.0f},
    {0x24, 0x24, -32767, -100.0f, 100.0f, 0.003051804f, 0.0f},
    {0x21, 0x21, 0, 0.0f, 100.0f, 0.00305185f, 0.0f},
    {0x25, 0x25, 0, 0.0f, 100.0f, 0.00305185f, 0.0f},
    {0x29, 0x29, 0, 0.0f, 100.0f, 0.00305185f, 0.0f},
    {0x22, 0x22, 0, 0.0f, 200.0f, 0.006103701f, 0.0f},
    {0x26, 0x26, 0, 0.0f, 200.0f, 0.006103701f, 0.0f},
    {0x2C, 0x2C, 0, 0.0f, 200.0f, 0.006103701f, 0.0f},
    {0x23, 0x23, 0, 0.0f, 600.0f, 0.0183111f, 0.0f},
    {0x27, 0x27, 0, 0.0f, 600.0f, 0.0183111f, 0.0f},
    {0x28, 0x28, -26214, -80.0f, 100.0f, 0.00305185f, 0.0f},
    {0x63, 0x64, -26214, -80.0f, 100.0f, 0.00305185f, 0.0f},
    {0x2A, 0x2A, -10922, -200.0f, 600.0f, 0.0183111f, 0.0f},
    {0x80, 0x81, -10922, -200.0f, 600.0f, 0.0183111f, 0.0f},
    {0x2B, 0x2B, -4369, -20.0f, 150.0f, 0.004577776f, 0.0f},
    {0x2D, 0x2D, -4369, -20.0f, 150.0f, 0.004577776f, 0.0f},
    {0x2E, 0x2F, -32767, -200.0f, 200.0f, 0.006103608f, 0.0f},
    {0x60, 0x60, -4096, -34.4444f, 115.555f, 0.004069104f, -17.7773f},
    {0x61, 0x61, -10922, -50.0f, 150.0f, 0.004577776f, 0.0f},
    {0x66, 0x66, -10922, -50.0f, 150.0f, 0.004577776f, 0.0f},
    {0x70, 0x77, -10922, -50.0f, 150.0f, 0.004577776f, 0.0f},
    {0x82, 0x82, -10922, -50.0f, 150.0f, 0.004577776f, 0.0f},
    {0x62, 0x62, 0, 0.0f, 150.0f, 0.004577776f, 0.0f},
    {0x65, 0x65, -22937, -70.0f, 100.0f, 0.00305185f, 0.0f},
    {0x67, 0x68, -8738, -40.0f, 150.0f, 0.004577776f, 0.0f},
    {0x69, 0x6B, -6553, -30.0f, 150.0f, 0.004577776f, 0.0f},
    {0x6C, 0x6C, -1638, -10.0f, 200.0f, 0.006103701f, 0.0f},
    {0x83, 0x83, -10922, -60.0f, 180.0f, 0.005493331f, 0.0f},
};

// Given for a temperature reading at either 16-bit end. It is returned before the unit is looked
// at, so it is the same number in Celsius and Fahrenheit.
constexpr float kOutOfRange = 9999.9f;

const TempRange* FindTemperature(uint8_t code) {
  for (const TempRange& t : kTemperature)
    if (code >= t.first && code <= t.last) return &t;
  return nullptr;
}

float Fahrenheit(float celsius) { return celsius * 9.0f * 0.2f + 32.0f; }

// Digits of |t| (0..99999) as dd.ddd into out.
void Fixed3(int32_t t, char* out) {
  // The sign is dropped here; a caller that needs it writes it separately. 12345 becomes "12.345".
  t = t < 0 ? -t : t;
  out[0] = static_cast<char>('0' + t / 10000 % 10);
  out[1] = static_cast<char>('0' + t / 1000 % 10);
  out[2] = '.';
  out[3] = static_cast<char>('0' + t / 100 % 10);
  out[4] = static_cast<char>('0' + t / 10 % 10);
  out[5] = static_cast<char>('0' + t % 10);
}

// Limits of output types 0..6 in thousandths; false for another type.
bool TypeLimits(int32_t type, int32_t* lo, int32_t* hi) {
  // Both arrays are indexed by the type, so they must stay the same length as the range tested
  // below.
  static constexpr int32_t kLo[] = {0, 4000, 0, -10000, 0, -5000, 0};
  static constexpr int32_t kHi[] = {20000, 20000, 10000, 10000, 5000, 5000, 20000};
  if (type < 0 || type > 6) return false;
  *lo = kLo[type];
  *hi = kHi[type];
  return true;
}

}  // namespace

// The digits build an unsigned number that is then folded to signed: "FFFF" is 65535 and gives -1,
// "8000" is 32768 and gives -32768.
bool ModBlock_ParseHex16(const uint8_t* chars, int32_t* out) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    if (!RemoteIO_IsHex(chars[i])) return false;
    v = v * 16 + RemoteIO_HexValue(chars[i]);
  }
  *out = v > 32767 ? v - 65536 : v;
  return true;
}

bool ModBlock_IsTemperatureCode(uint8_t code) { return FindTemperature(code) != nullptr; }

float ModBlock_TypeCodeToEng(int32_t reading, uint8_t code, int32_t unit) {
  int32_t r = reading < -32768 ? -32768 : reading > 32767 ? 32767 : reading;
  for (const LinearRange& l : kLinear) {
    if (l.code != code) continue;
    if (r == -32768) return l.low;
    if (r == 32767) return l.high;
    return static_cast<float>(r) * l.scale;
  }
  if (code == 0x07 || code == 0x1A) {
    // These two codes use all 16 bits as an unsigned count, so the signed reading is unfolded
    // first: -1 becomes 65535 and gives 20.0, and -32768 becomes 32768, which gives about 12.0
    // under code 0x07.
    int32_t u = r < 0 ? r + 65536 : r;
    if (u == 0) return 0.0f;
    if (u == 65535) return 20.0f;
    if (code == 0x1A) return static_cast<float>(u) * 3.051804e-4f;
    if (u == 1) return 4.0f;
    return static_cast<float>(u) * 2.441443e-4f + 4.0f;
  }
  const TempRange* t = FindTemperature(code);
  if (t == nullptr) return 0.0f;
  // Must come before the lowTest comparison, which -32768 would also pass and so come out as a
  // plausible low temperature.
  if (r == -32768 || r == 32767) return kOutOfRange;
  bool f = unit == 2;
  float v;
  // Code 0x18 reaches its high end at half scale, 16384 x 0.006103515 = 100, so larger readings
  // are held there. For the other rows 32766 is the last reading before the out-of-range mark.
  if (r <= t->lowTest)
    v = t->low;
  else if (r == 32766 || (code == 0x18 && r >= 16384))
    v = t->high;
  else
    v = static_cast<float>(r) * t->scale + t->offset;
  // The ends are temperatures too: converted like every other value.
  return f ? Fahrenheit(v) : v;
}

int32_t ModBlock_Thousandths(float value, int32_t lo, int32_t hi) {
  if (!std::isfinite(value)) return lo;
  // The limits are compared while the number is still a double, so the cast below only sees values
  // that fit: -1.2345 becomes -1234.
  double t = std::trunc(static_cast<double>(value) * 1000.0);
  if (t <= lo) return lo;
  if (t >= hi) return hi;
  return static_cast<int32_t>(t);
}

void ModBlock_FormatAOText(float value, int32_t type, char out[7]) {
  int32_t lo, hi, t = 0;
  if (TypeLimits(type, &lo, &hi)) t = ModBlock_Thousandths(value, lo, hi);
  // The sign is taken after truncation, so -0.0004 prints as "+00.000" and no negative zero
  // appears.
  out[0] = t < 0 ? '-' : '+';
  Fixed3(t, out + 1);
}

void ModBlock_FormatAOChar(float value, uint8_t type, char out[7]) {
  if (type < '0' || type > '5') {
    ModBlock_FormatAOText(0.0f, 0, out);
    return;
  }
  ModBlock_FormatAOText(value, type - '0', out);
}

void ModBlock_FormatAOCode(float value, int32_t type, char out[6]) {
  int32_t t = 0;
  int32_t lo, hi;
  // Types 3 and 5 can be negative and this format has no place for a sign, so they print "00.000",
  // as do type 6 and unknown types. Type 1 raises 2.0 to its lower limit, "04.000".
  if (type != 3 && type != 5 && type != 6 && TypeLimits(type, &lo, &hi)) t = ModBlock_Thousandths(value, lo, hi);
  Fixed3(t, out);
}

void ModBlock_FormatAOHex(float value, uint8_t type, char out[4]) {
  static constexpr float kLo[] = {0.0f, 4.0f, 0.0f, -10.0f, 0.0f, -5.0f};
  static constexpr float kHi[] = {20.0f, 20.0f, 10.0f, 10.0f, 5.0f, 5.0f};
  static constexpr float kScale[] = {3276.75f, 4095.9375f, 6553.5f, 3276.7f, 13107.0f, 6553.4f};
  int32_t counts = 0;
  if (type >= '0' && type <= '5') {
    int k = type - '0';
    float v = value;
    if (!std::isfinite(v) || v <= kLo[k])
      v = kLo[k];
    else if (v >= kHi[k])
      v = kHi[k];
    // Only type '1' has its zero count at 4.0: a value of 12.0 gives 8 x 4095.9375 = 32767.5, cut
    // to 32767 and sent as "7FFF".
    counts = static_cast<int32_t>((v - (k == 1 ? 4.0f : 0.0f)) * kScale[k]);
  }
  // Negative counts wrap to two's complement here: -1 is sent as "FFFF".
  uint16_t bits = static_cast<uint16_t>(counts);
  for (int i = 0; i < 4; ++i) out[i] = "0123456789ABCDEF"[(bits >> (12 - 4 * i)) & 15];
}

bool ModBlock_ParseFixed2(const uint8_t* c, float* out) {
  static constexpr int kDigits[] = {1, 2, 3, 5, 6};
  int32_t v = 0;
  // The listed positions skip the sign and the point, so the digits collect as hundredths:
  // "-123.45" gives 12345, then -12345, then -123.45.
  for (int i : kDigits) {
    if (c[i] < '0' || c[i] > '9') return false;
    v = v * 10 + (c[i] - '0');
  }
  if (c[4] != '.') return false;
  if (c[0] == '-') v = -v;
  *out = static_cast<float>(v) * 0.01f;
  return true;
}
