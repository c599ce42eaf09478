// The built-in block list and the custom block table. Every row starts bound
// to Z9FB_NotBuilt; the library that owns a block hands in its handler at
// start (Z9FB_SetHandlers).
#include "kernel/blocklists.h"

#include <cstring>


namespace {

// A placeholder rather than null, because the custom table's walk takes a null handler as its end:
// an unbound row must still be found by First and Next.
constexpr BlockHandler kNotBuilt = &Z9FB_NotBuilt;

// Registry order; class identifiers are the handlers' own.
Z9FbBlockRow kBuiltin[] = {
    {"R_TRIG", kNotBuilt},
    {"F_TRIG", kNotBuilt},
    {"RS", kNotBuilt},
    {"SR", kNotBuilt},
    {"CTU", kNotBuilt},
    {"CTD", kNotBuilt},
    {"CTUD", kNotBuilt},
    {"CMP", kNotBuilt},
    {"SEMA", kNotBuilt},
    {"TON", kNotBuilt},
    {"TOF", kNotBuilt},
    {"TP", kNotBuilt},
    {"BLINK", kNotBuilt},
    {"STACKINT", kNotBuilt},
    {"SERIO", kNotBuilt},
    {"SERIO_B", kNotBuilt},
    {"AVERAGE", kNotBuilt},
    {"HYSTER", kNotBuilt},
    {"LIM_ALRM", kNotBuilt},
    {"INTEGRAL", kNotBuilt},
    {"DERIVATE", kNotBuilt},
    {"SIG_GEN", kNotBuilt},
    {"RAMP", kNotBuilt},
    {"CURVELIN", kNotBuilt},
    {"SURFLIN", kNotBuilt},
    {"UNPACK8", kNotBuilt},
    {"TOFR", kNotBuilt},
    {"TPR", kNotBuilt},
    {"PLS", kNotBuilt},
    {"FLIPFLOP", kNotBuilt},
    {"BLINKA", kNotBuilt},
    {"DTAT", kNotBuilt},
    {"DTCURDATETIME", kNotBuilt},
    {"DTEVERY", kNotBuilt},
    {"FIFO", kNotBuilt},
    {"LIFO", kNotBuilt},
    {"ALARM_M", kNotBuilt},
    {"ALARM_A", kNotBuilt},
    {"LOGFILECSV", kNotBuilt},
    {"TMU", kNotBuilt},
    {"TMUSEC", kNotBuilt},
    {"TMD", kNotBuilt},
    {"MBSLAVEUDP", kNotBuilt},
    {"MBSLAVEUDPEX", kNotBuilt},
    {"MBSLAVERTU", kNotBuilt},
    {"MBSLAVERTUEX", kNotBuilt},
    {"SIGPLAY", kNotBuilt},
    {"ISFCSTEP", kNotBuilt},
    {"ISFCINITSTEP", kNotBuilt},
    {"AVERAGEL", kNotBuilt},
    {"HYSTERACC", kNotBuilt},
    {"MBMASTERTCP", kNotBuilt},
    {"MBMASTERRTU", kNotBuilt},
    {"MBSLAVETCP", kNotBuilt},
};
// The built-in table has no closing row, so its length must equal the count that Z9FB_BuiltinList
// reports. Adding or removing a block means changing the constant as well.
static_assert(sizeof kBuiltin / sizeof kBuiltin[0] == Z9FB_BUILTIN_COUNT);

// Custom blocks and custom functions share this table; the code's class list or
// function list decides how a row is used.
Z9FbBlockRow kCustom[] = {
    {"PID", kNotBuilt},
    {"CTUR", kNotBuilt},
    {"CTDR", kNotBuilt},
    {"CTUDR", kNotBuilt},
    {"ACTIVERTSWITCH", kNotBuilt},
    {"GETACTIVERTSTAT", kNotBuilt},
    {"TIME_GET", kNotBuilt},
    {"TIME_SET", kNotBuilt},
    {"COM_OPEN", kNotBuilt},
    {"COM_CLOSE", kNotBuilt},
    {"COM_TEST", kNotBuilt},
    {"COM_CLEAR", kNotBuilt},
    {"COM_SEND", kNotBuilt},
    {"COM_RECV", kNotBuilt},
    {"COM_SEND_STR", kNotBuilt},
    {"COM_STATUS", kNotBuilt},
    {"_3G_CONNECT", kNotBuilt},
    {"_3G_DISCONNECT", kNotBuilt},
    {"_3G_STATE", kNotBuilt},
    {"_3G_READ_CMD", kNotBuilt},
    {"_3G_OPTION", kNotBuilt},
    {"F_DIR", kNotBuilt},
    {"F_CP_DIR", kNotBuilt},
    {"F_DEL_DIR", kNotBuilt},
    {"CONVERT_TO_ENG", kNotBuilt},
    {"CONVERT_TO_PHY", kNotBuilt},
    {"MSGARY_W", kNotBuilt},
    {"PUB_STRING", kNotBuilt},
    {"COUNTER_START", kNotBuilt},
    {"COUNTER_STOP", kNotBuilt},
    {"COUNTER_GET", kNotBuilt},
    {"COUNTER_RESET", kNotBuilt},
    {"COUNTER_STATE", kNotBuilt},
    {"RETAIN_VAR", kNotBuilt},
    {"RETAIN_ARY", kNotBuilt},
    {"RETAIN_FLAG_SET", kNotBuilt},
    {"RETAIN_FLAG_GET", kNotBuilt},
    {"RETAIN_FLAG_CLR", kNotBuilt},
    {"NEB_BATTERY", kNotBuilt},
    {"EEP_READ", kNotBuilt},
    {"EEP_WRITE", kNotBuilt},
    {"NEB_REBOOT", kNotBuilt},
    {"SEND_FILE_TO", kNotBuilt},
    {"SEND_FILE_STATE", kNotBuilt},
    {"SEND_FILE_ABORT", kNotBuilt},
    {"NEB_SN", kNotBuilt},
    {"PWM_9401", kNotBuilt},
    {"D_9201", kNotBuilt},
    {"D_9202", kNotBuilt},
    {"D_9203", kNotBuilt},
    {"D_9203_V2", kNotBuilt},
    {"D_9204", kNotBuilt},
    {"D_9205", kNotBuilt},
    {"D_9206", kNotBuilt},
    {"D_9207", kNotBuilt},
    {"D_9208", kNotBuilt},
    {"D_9209", kNotBuilt},
    {"D_9210_10", kNotBuilt},
    {"D_9210_20", kNotBuilt},
    {"D_9211", kNotBuilt},
    {"D_9212", kNotBuilt},
    {"D_9213", kNotBuilt},
    {"D_9214", kNotBuilt},
    {"D_9215", kNotBuilt},
    {"D_9216", kNotBuilt},
    {"D_9217", kNotBuilt},
    {"D_9218", kNotBuilt},
    {"D_9219", kNotBuilt},
    {"D_9220", kNotBuilt},
    {"D_9221", kNotBuilt},
    {"D_9222", kNotBuilt},
    {"D_9223", kNotBuilt},
    {"D_9224", kNotBuilt},
    {"D_9225", kNotBuilt},
    {"D_9226", kNotBuilt},
    {"D_9227", kNotBuilt},
    {"D_9228", kNotBuilt},
    {"D_9229", kNotBuilt},
    {"D_9230", kNotBuilt},
    {"D_9231", kNotBuilt},
    {"D_9232", kNotBuilt},
    {"D_9233", kNotBuilt},
    {"D_9234", kNotBuilt},
    {"D_9235", kNotBuilt},
    {"D_9236", kNotBuilt},
    {"D_9237_FREQ", kNotBuilt},
    {"D_9237_CNT", kNotBuilt},
    {"D_9238", kNotBuilt},
    {"D_9101", kNotBuilt},
    {"D_9102", kNotBuilt},
    {"D_9103", kNotBuilt},
    {"D_9104", kNotBuilt},
    {"D_9105", kNotBuilt},
    {"D_9107_08", kNotBuilt},
    {"D_9107_16", kNotBuilt},
    {"D_9109_10", kNotBuilt},
    {"D_9109_20", kNotBuilt},
    {"D_9110", kNotBuilt},
    {"D_9112", kNotBuilt},
    {"D_9113", kNotBuilt},
    {"D_9115", kNotBuilt},
    {"D_9116", kNotBuilt},
    {"D_9118", kNotBuilt},
    {"D_9118_OPW", kNotBuilt},
    {"D_9117", kNotBuilt},
    {"D_9117_OPW", kNotBuilt},
    {"D_9119", kNotBuilt},
    {"D_9121", kNotBuilt},
    {"D_9121_OPW", kNotBuilt},
    {"D_9120", kNotBuilt},
    {"D_9120_OPW", kNotBuilt},
    {"D_9122", kNotBuilt},
    {"D_9122_20V", kNotBuilt},
    {"D_9124", kNotBuilt},
    {"D_9125", kNotBuilt},
    {"D_9125", kNotBuilt},
    {"D_9126", kNotBuilt},
    {"D_9127", kNotBuilt},
    {"D_9128", kNotBuilt},
    {"D_9129", kNotBuilt},
    {"D_9130", kNotBuilt},
    {"D_9131", kNotBuilt},
    {"D_9132", kNotBuilt},
    {"D_9133", kNotBuilt},
    {"D_9134", kNotBuilt},
    {"D_9135", kNotBuilt},
    {"D_9136", kNotBuilt},
    {"D_9137", kNotBuilt},
    {"D_9138", kNotBuilt},
    {"D_9139", kNotBuilt},
    {"D_9140", kNotBuilt},
    {"D_9141", kNotBuilt},
    {"D_9142", kNotBuilt},
    {"D_9143", kNotBuilt},
    {"D_9144_FREQ", kNotBuilt},
    {"D_9144_CNT", kNotBuilt},
    {"D_9145_FREQ", kNotBuilt},
    {"D_9145_CNT4", kNotBuilt},
    {"D_9145_CNT8", kNotBuilt},
    {"D_9402", kNotBuilt},
    {"GSM_OPEN", kNotBuilt},
    {"GSM_SEND_SMS", kNotBuilt},
    {"GSM_READ_SMS", kNotBuilt},
    {"PID_SIMPLE", kNotBuilt},
    {"MBRTU_M_DISABLE", kNotBuilt},
    {"MBRTU_M_ENABLE", kNotBuilt},
    {"MBRTU_M_STATUS", kNotBuilt},
    {"MBTCP_M_DISABLE", kNotBuilt},
    {"MBTCP_M_ENABLE", kNotBuilt},
    {"MBTCP_M_STATUS", kNotBuilt},
    {"MBUDP_M_DISABLE", kNotBuilt},
    {"MBUDP_M_ENABLE", kNotBuilt},
    {"MBUDP_M_STATUS", kNotBuilt},
    {"HART_SEND", kNotBuilt},
    {"HART_READ", kNotBuilt},
    {"HART_STATE", kNotBuilt},
    {"D_9403", kNotBuilt},
    {"GETSYSUSAGE", kNotBuilt},
    {"TMR_STOP", kNotBuilt},
    {"TMR_START", kNotBuilt},
    {"TMR_RESET", kNotBuilt},
    {"TMR_GET", kNotBuilt},
    {"SETLOGICPRIOR", kNotBuilt},
    {nullptr, nullptr},
};
// The extra row is the null one that closes the table. Next looks one row ahead, so for the last
// real row, Z9FB_CUSTOM_COUNT - 1, it reads this closing row and still stays inside the array.
static_assert(sizeof kCustom / sizeof kCustom[0] == Z9FB_CUSTOM_COUNT + 1);

}  // namespace

// Hands out the live table, not a copy: handlers bound later by Z9FB_SetHandlers show through the
// same pointer. Callers must stop at the count, as no null row marks the end.
const Z9FbBlockRow* Z9FB_BuiltinList(uint32_t* count) {
  *count = Z9FB_BUILTIN_COUNT;
  return kBuiltin;
}

// Starts a walk over the custom rows, which continues with CustomBlockTable_Next until -1. Rows
// are plain array positions, so they stay valid while handlers are being replaced.
int CustomBlockTable_First() { return kCustom[0].handler != nullptr ? 0 : -1; }

// Gives the row after `row`, or -1 at the end. A walk visits 0, 1, 2 and so on up to
// Z9FB_CUSTOM_COUNT - 1, and the next call then meets the null handler and answers -1. There is no
// upper bound check, so `row` should be a value that First or Next returned.
int CustomBlockTable_Next(int row) {
  // Passing -1 back in gives -1 again, and the closing row is refused here before the line below
  // could read past the array.
  if (row < 0 || kCustom[row].handler == nullptr) return -1;
  return kCustom[row + 1].handler != nullptr ? row + 1 : -1;
}

// The -1 that ends a walk gives null here and in CustomBlockTable_Handler, so a caller may look up
// the result before testing it. Other rows are used unchecked and must come from the walk.
const char* CustomBlockTable_Name(int row) { return row >= 0 ? kCustom[row].name : nullptr; }
BlockHandler CustomBlockTable_Handler(int row) { return row >= 0 ? kCustom[row].handler : nullptr; }

// Binds a library's handlers by name and returns how many of its rows matched no block in either
// table; 0 means every row found its place. A library handing in 5 rows of which 2 have unknown
// names gets 2 back, and the other 3 are bound all the same. When a name is handed in again, in
// this call or a later one, the last handler wins. Every row needs a non-null name, since it goes
// straight to strcmp.
uint32_t Z9FB_SetHandlers(const Z9FbBlockRow* rows, uint32_t count) {
  uint32_t unmatched = 0;
  for (uint32_t i = 0; i < count; ++i) {
    bool matched = false;
    // Both tables are searched for every row, so a library need not say whether its block is
    // built-in or custom. The comparison is exact, including upper and lower case.
    for (Z9FbBlockRow& r : kBuiltin) {
      if (std::strcmp(r.name, rows[i].name) == 0) {
        r.handler = rows[i].handler;
        matched = true;
      }
    }
    // The search goes on after a match because a name can stand in more than one row: D_9125 is
    // listed twice, and both rows must get the handler.
    for (Z9FbBlockRow& r : kCustom) {
      // The closing row has a null name, which strcmp must not be given.
      if (r.name != nullptr && std::strcmp(r.name, rows[i].name) == 0) {
        // The handler is stored as given. A null one would make the walk by First and Next end at
        // this row and hide all the rows behind it.
        r.handler = rows[i].handler;
        matched = true;
      }
    }
    // Counts the caller's rows, not table rows: a name bound in two places is still one match.
    if (!matched) ++unmatched;
  }
  return unmatched;
}
