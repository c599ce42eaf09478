// The counters keep CV as a DINT in instance bytes 0 to 3.
#include "stdlib/counters.h"

namespace {

int32_t Cv(const Z9BlkCall& c) { return static_cast<int32_t>(c.Word(0)); }
void SetCv(const Z9BlkCall& c, int32_t v) { c.SetWord(0, static_cast<uint32_t>(v)); }

// CU 0, RESET 1, PV 2 -> Q 3, CV 4.
void CtuRun(const Z9BlkCall& c) {
  int32_t pv = c.Dint(2), cv = Cv(c);
  if (c.Bool(1)) cv = 0;
  else if (c.Bool(0) && cv < pv) ++cv;
  SetCv(c, cv);
  c.SetBool(3, cv >= pv);
  c.SetDint(4, cv);
}

// CD 0, LOAD 1, PV 2 -> Q 3, CV 4.
void CtdRun(const Z9BlkCall& c) {
  int32_t cv = Cv(c);
  if (c.Bool(1)) cv = c.Dint(2);
  else if (c.Bool(0) && cv > 0) --cv;
  SetCv(c, cv);
  c.SetBool(3, cv <= 0);
  c.SetDint(4, cv);
}

// CU 0, CD 1, RESET 2, LOAD 3, PV 4 -> QU 5, QD 6, CV 7. RESET wins over
// LOAD, counting up over counting down.
void CtudRun(const Z9BlkCall& c) {
  int32_t pv = c.Dint(4), cv = Cv(c);
  bool cu = c.Bool(0);
  if (c.Bool(2)) cv = 0;
  else if (c.Bool(3)) cv = pv;
  else if (cu && cv < pv) ++cv;
  else if (c.Bool(1) && !cu && cv > 0) --cv;
  SetCv(c, cv);
  c.SetBool(5, cv >= pv);
  c.SetBool(6, cv <= 0);
  c.SetDint(7, cv);
}

constexpr Z9BlkDef kCtu{6, 4, false, 5, CtuRun};
constexpr Z9BlkDef kCtd{7, 4, false, 5, CtdRun};
constexpr Z9BlkDef kCtud{8, 4, false, 8, CtudRun};

}  // namespace

Z9BLK_HANDLER(Z9Blk_CTU) { return Z9Blk_Dispatch(kCtu, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_CTD) { return Z9Blk_Dispatch(kCtd, command, db, instance, operands); }
Z9BLK_HANDLER(Z9Blk_CTUD) { return Z9Blk_Dispatch(kCtud, command, db, instance, operands); }
