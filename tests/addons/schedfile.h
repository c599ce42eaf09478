// A writer of schedule files for the tests: every schedule, period, mask,
// special date and slot as plain numbers, written out as the 562 lines of
// the file (CR LF). Defaults: everything off, dates 2014-01-01..2014-12-31,
// mask day types 1.
#pragma once

#include <string>
#include <vector>

namespace z9test {

struct SchedPeriod {
  int maskEnable[3] = {0, 0, 0};
  int specialEnable = 0;
  int mask[3][8] = {{0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 1}, {0, 0, 0, 0, 0, 0, 0, 1}};
  int special[50][5] = {};  // flag, day type, year, month, day
  // enable, start h, start m, end h, end m, BOOL, DINT; REAL apart
  int slot[5][15][7] = {};
  std::string slotReal[5][15];
};

struct SchedOne {
  int periodEnable[5] = {0, 0, 0, 0, 0};
  int defBool = 0, defDint = 0;
  std::string defReal = "0.0";
  int dates[5][6] = {{0, 0, 0, 0, 0, 0},
                     {2014, 1, 1, 2014, 12, 31},
                     {2014, 1, 1, 2014, 12, 31},
                     {2014, 1, 1, 2014, 12, 31},
                     {2014, 1, 1, 2014, 12, 31}};
  SchedPeriod p[5];

  // Slot `sl` (0..14) of day type dt (0..4) of period p: hh:mm to hh:mm.
  void Slot(int per, int dt, int sl, int sh, int sm, int eh, int em, int b, int d, const std::string& r) {
    int* s = p[per].slot[dt][sl];
    const int v[7] = {1, sh, sm, eh, em, b, d};
    for (int k = 0; k < 7; ++k) s[k] = v[k];
    p[per].slotReal[dt][sl] = r;
  }
};

struct SchedFile {
  std::string title = "schedule";
  int enable[10] = {};
  SchedOne s[10];

  // Line numbers (0-based) of the parts of schedule k.
  static int LineA(int k) { return 2 + 56 * k; }
  static int LineB(int k, int p) { return LineA(k) + 1 + p; }
  static int LineC(int k, int p) { return LineA(k) + 6 + 10 * p; }
  static int LineD(int k, int p, int m) { return LineC(k, p) + 1 + m; }
  static int LineE(int k, int p) { return LineC(k, p) + 4; }
  static int LineF(int k, int p, int dt) { return LineC(k, p) + 5 + dt; }

  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    out.push_back(title);
    out.push_back(Join(enable, 10));
    for (const SchedOne& o : s) {
      out.push_back(Join(o.periodEnable, 5) + "," + std::to_string(o.defBool) + "," +
                    std::to_string(o.defDint) + "," + o.defReal);
      for (int per = 0; per < 5; ++per) out.push_back(Join(o.dates[per], 6));
      for (const SchedPeriod& per : o.p) {
        out.push_back(Join(per.maskEnable, 3) + "," + std::to_string(per.specialEnable));
        for (const auto& m : per.mask) out.push_back(Join(m, 8));
        std::string e;
        for (const auto& sd : per.special) e += (e.empty() ? "" : ",") + Join(sd, 5);
        out.push_back(e);
        for (int dt = 0; dt < 5; ++dt) {
          std::string f;
          for (int sl = 0; sl < 15; ++sl) {
            const std::string& r = per.slotReal[dt][sl];
            f += (sl == 0 ? "" : ",") + Join(per.slot[dt][sl], 7) + "," + (r.empty() ? "0.0" : r);
          }
          out.push_back(f);
        }
      }
    }
    return out;
  }

  static std::string Text(const std::vector<std::string>& lines) {
    std::string t;
    for (const std::string& l : lines) t += l + "\r\n";
    return t;
  }
  std::string Text() const { return Text(Lines()); }

  static std::string Join(const int* v, int n) {
    std::string t;
    for (int k = 0; k < n; ++k) t += (k == 0 ? "" : ",") + std::to_string(v[k]);
    return t;
  }
};

// Replaces field `field` (0-based) of a comma line.
inline std::string SetField(const std::string& line, int field, const std::string& value) {
  size_t start = 0;
  for (int k = 0; k < field; ++k) start = line.find(',', start) + 1;
  size_t end = line.find(',', start);
  return line.substr(0, start) + value + (end == std::string::npos ? "" : line.substr(end));
}

}  // namespace z9test
