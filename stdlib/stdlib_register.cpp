/*
 * Start-up wiring that hands the kernel what the standard library implements. Control enters
 * through Stdlib_Register, which first has Stdlib_RegisterFunctions fill the numbered function
 * table family by family and then passes on the block table, whose rows pair a block name with its
 * handler. No block logic lives here: the handlers come from the block headers.
 */
#include "stdlib/stdlib_register.h"

#include "kernel/blocklists.h"
#include "stdlib/bistables.h"
#include "stdlib/calendar.h"
#include "stdlib/cmpblocks.h"
#include "stdlib/counters.h"
#include "stdlib/csvlog.h"
#include "stdlib/curveblocks.h"
#include "stdlib/edgeblocks.h"
#include "stdlib/queueblocks.h"
#include "stdlib/serio.h"
#include "stdlib/sigblocks.h"
#include "stdlib/stdfunc.h"
#include "stdlib/timers.h"

namespace {

// Static storage keeps these rows and names valid after the registration call returns. A block
// handler declared in a header but not entered here is not handed over by Stdlib_Register.
const Z9FbBlockRow kBlocks[] = {
    {"R_TRIG", &Z9Blk_RTrig},
    {"F_TRIG", &Z9Blk_FTrig},
    {"RS", &Z9Blk_RS},
    {"SR", &Z9Blk_SR},
    {"CTU", &Z9Blk_CTU},
    {"CTD", &Z9Blk_CTD},
    {"CTUD", &Z9Blk_CTUD},
    {"CMP", &Z9Blk_CMP},
    {"SEMA", &Z9Blk_Sema},
    {"TON", &Z9Blk_TON},
    {"TOF", &Z9Blk_TOF},
    {"TP", &Z9Blk_TP},
    {"BLINK", &Z9Blk_Blink},
    {"STACKINT", &Z9Blk_STACKINT},
    {"SERIO", &Z9Blk_SERIO},
    {"SERIO_B", &Z9Blk_SERIO_B},
    {"AVERAGE", &Z9Blk_AVERAGE},
    {"HYSTER", &Z9Blk_HYSTER},
    {"LIM_ALRM", &Z9Blk_LIM_ALRM},
    {"INTEGRAL", &Z9Blk_INTEGRAL},
    {"DERIVATE", &Z9Blk_DERIVATE},
    {"SIG_GEN", &Z9Blk_SIG_GEN},
    {"RAMP", &Z9Blk_RAMP},
    {"CURVELIN", &Z9Blk_CURVELIN},
    {"SURFLIN", &Z9Blk_SURFLIN},
    {"UNPACK8", &Z9Blk_Unpack8},
    {"TOFR", &Z9Blk_TOFR},
    {"TPR", &Z9Blk_TPR},
    {"PLS", &Z9Blk_PLS},
    {"FLIPFLOP", &Z9Blk_FlipFlop},
    {"BLINKA", &Z9Blk_BlinkA},
    {"DTAT", &Z9Blk_DTAT},
    {"DTCURDATETIME", &Z9Blk_DTCurDateTime},
    {"DTEVERY", &Z9Blk_DTEvery},
    {"FIFO", &Z9Blk_FIFO},
    {"LIFO", &Z9Blk_LIFO},
    {"ALARM_M", &Z9Blk_ALARM_M},
    {"ALARM_A", &Z9Blk_ALARM_A},
    {"LOGFILECSV", &Z9Blk_LOGFILECSV},
    {"TMU", &Z9Blk_TMU},
    {"TMUSEC", &Z9Blk_TMUSEC},
    {"TMD", &Z9Blk_TMD},
    {"SIGPLAY", &Z9Blk_SIGPLAY},
    {"ISFCSTEP", &Z9Blk_ISFCSTEP},
    {"ISFCINITSTEP", &Z9Blk_ISFCINITSTEP},
    {"AVERAGEL", &Z9Blk_AVERAGEL},
    {"HYSTERACC", &Z9Blk_HYSTERACC},
};

}  // namespace

void Stdlib_Register() {
  Stdlib_RegisterFunctions();
  Z9FB_SetHandlers(kBlocks);
}
