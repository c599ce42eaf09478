// The module blocks of the RS-485 lines: one definition per module kind
// (model code, family, instance and record sizes, counts) and the block
// registry rows that name them.
#include "io/modblock.h"
#include "io/modblocks.h"

namespace {

// Each row gives model code, family, instance bytes, record bytes, flags, n1, n2 and variant. The
// two instance bytes here are the least the frame can work with: byte 0 holds the module index and
// byte 1 the online state.
const ModDef k9220{9220, &kModWriteDO, 2, 12, 1, 13, 0, 0};
const ModDef k9221{9221, &kModWriteDO, 2, 12, 1, 16, 0, 0};
const ModDef k9223{9223, &kModWriteDO, 2, 12, 1, 16, 0, 0};
// Of these 8 bytes the command count takes one, leaving 7. A command takes its text length plus 1
// plus its length value, so a 3-character text with length 3 just fits.
const ModDef k9235{9235, &kModWriteDO, 2, 8, 1, 7, 0, 0};
const ModDef k9236{9236, &kModWriteDO, 2, 8, 1, 7, 0, 0};
const ModDef k9232{9232, &kModWriteDO, 2, 12, 1, 12, 0, 0};
const ModDef k9126{9126, &kModWriteDO, 2, 16, 1, 32, 0, 0};
// Register stores the model code, not the constant's name, so every block sharing this row appears
// on its port as 9140.
const ModDef k9139{9140, &kModWriteDO, 2, 8, 1, 8, 0, 0};
// The instance size stays 34 whatever n1 is; in this group only the record grows, from 12 to 16
// bytes for the row with 32.
const ModDef k9219{9219, &kModReadDI, 34, 12, 0, 14, 0, 0};
const ModDef k9225{9225, &kModReadDI, 34, 12, 0, 16, 0, 0};
const ModDef k9226{9226, &kModReadDI, 34, 12, 0, 8, 0, 0};
const ModDef k9229{9229, &kModReadDI, 34, 12, 0, 8, 0, 0};
const ModDef k9125{9125, &kModReadDI, 34, 16, 0, 32, 0, 0};
// This family uses both counts, n1 and n2. Their instance size is the same throughout, and only
// the row with 16 and 16 reserves a larger record.
const ModDef k9222{9222, &kModReadWriteDIO, 18, 16, 1, 4, 8, 0};
const ModDef k9224{9224, &kModReadWriteDIO, 18, 16, 1, 7, 8, 0};
const ModDef k9228{9228, &kModReadWriteDIO, 18, 16, 1, 8, 8, 0};
const ModDef k9231{9231, &kModReadWriteDIO, 18, 16, 1, 4, 4, 0};
const ModDef k9233{9233, &kModReadWriteDIO, 18, 16, 1, 8, 3, 0};
const ModDef k9234{9234, &kModReadWriteDIO, 18, 16, 1, 4, 5, 0};
const ModDef k9127{9127, &kModReadWriteDIO, 18, 24, 1, 16, 16, 0};
const ModDef k9138{9138, &kModReadWriteDIO, 18, 16, 1, 4, 4, 0};
// Sizes in this family follow n1: the instance takes 8 + 5 * n1 bytes and the record 4 + 12 * n1.
// For 8 that gives 48 and 100, for 4 it gives 28 and 52. Variant 1 reserves 8 record bytes more,
// 108 and 60.
const ModDef k9121{914710, &kModWriteAO, 48, 100, 1, 8, 0, 0};
const ModDef k9121_OPW{914711, &kModWriteAO, 48, 108, 1, 8, 0, 1};
const ModDef k9122{914720, &kModWriteAO, 48, 100, 1, 8, 0, 0};
const ModDef k9122_20V{914721, &kModWriteAO, 48, 100, 1, 8, 0, 0};
const ModDef k9118{911610, &kModWriteAO, 28, 52, 1, 4, 0, 0};
const ModDef k9118_OPW{911611, &kModWriteAO, 28, 60, 1, 4, 0, 1};
// The counts are 0 here, so the sizes cannot be derived from the row; variant 1 again reserves 8
// bytes more.
const ModDef k9216{9216, &kModAO9216, 28, 52, 1, 0, 0, 0};
const ModDef k9217{92161, &kModAO9216, 28, 60, 1, 0, 0, 1};
const ModDef k9214{9214, &kModAO9214, 16, 16, 1, 1, 0, 0};
const ModDef k9215{9215, &kModAO9214, 16, 28, 1, 2, 0, 0};
// Records in this family take 8 + 4 * n1 bytes: 40 for 8, 88 for 20. Instances take 4 + 4 * n1, so
// 36 and 84, except that the row with a single channel has 12. A new row must keep both sizes in
// step with its count.
const ModDef k9209{9209, &kModReadAI, 36, 40, 0, 8, 0, 0};
const ModDef k9204{9204, &kModReadAI, 12, 12, 0, 1, 0, 1};
const ModDef k9218{9218, &kModReadAI, 16, 20, 0, 3, 0, 1};
const ModDef k9210_10{920910, &kModReadAI, 44, 48, 0, 10, 0, 0};
const ModDef k9210_20{920920, &kModReadAI, 84, 88, 0, 20, 0, 0};
const ModDef k9213{9213, &kModReadAI, 36, 40, 0, 8, 0, 1};
const ModDef k9212{92112, &kModReadAI, 44, 48, 0, 10, 0, 1};
const ModDef k9102{9102, &kModReadAI, 20, 24, 0, 4, 0, 1};
const ModDef k9103{9103, &kModReadAI, 32, 36, 0, 7, 0, 1};
const ModDef k9211{9110, &kModReadAI, 36, 40, 0, 8, 0, 1};
const ModDef k9107_08{910508, &kModReadAI, 36, 40, 0, 8, 0, 0};
const ModDef k9107_16{910516, &kModReadAI, 68, 72, 0, 16, 0, 0};
const ModDef k9206{9206, &kModReadAI, 28, 32, 0, 6, 0, 0};
const ModDef k9101{9101, &kModAI9101, 48, 52, 0, 8, 0, 0};
const ModDef k9201{9201, &kModAI9101, 48, 52, 0, 6, 0, 0};
// One family serves three record layouts here, told apart by variant, with 52, 64 and 60 bytes
// reserved for the same 28-byte instance.
const ModDef k9104{9104, &kModAI9104, 28, 52, 1, 0, 0, 0};
const ModDef k9207{9207, &kModAI9104, 28, 64, 1, 0, 0, 1};
const ModDef k9208{92071, &kModAI9104, 28, 60, 1, 0, 0, 2};
const ModDef k9203{9203, &kModAI9203, 16, 36, 1, 0, 0, 0};
// Shares the family and instance size of k9203, but its record is 12 bytes instead of 36 and the
// sweep flag is off.
const ModDef k9203_V2{92031, &kModAI9203, 16, 12, 0, 0, 0, 1};
const ModDef k9202{9202, &kModAI9203, 16, 36, 1, 0, 0, 2};
const ModDef k9119{9148, &kModAI9119, 44, 72, 1, 0, 0, 0};
const ModDef k9402{9402, &kModAI9402, 16, 28, 0, 0, 0, 0};
// Variants 0 to 5 separate the counter modules within one family. The last three have equal sizes,
// so only model code and variant tell them apart.
const ModDef k9238{9238, &kModCounter, 56, 52, 0, 0, 0, 0};
const ModDef k9237_FREQ{91440, &kModCounter, 48, 40, 1, 0, 0, 1};
const ModDef k9237_CNT{91441, &kModCounter, 48, 40, 1, 0, 0, 2};
const ModDef k9145_FREQ{91450, &kModCounter, 120, 72, 0, 0, 0, 3};
const ModDef k9145_CNT4{91454, &kModCounter, 120, 72, 0, 0, 0, 4};
const ModDef k9145_CNT8{91458, &kModCounter, 120, 72, 0, 0, 0, 5};
const ModDef k9403{94039, &kModGps, 56, 72, 1, 0, 0, 0};

// A registry row holds a plain function pointer with no room for a definition, so the definition's
// address is a template argument and each one gets its own handler. The first address argument is
// ignored, and the instance address is passed on.
template <const ModDef* D>
int32_t Handler(uint16_t command, Z9Database* db, VmAddr, VmAddr instance, const uint8_t* operands) {
  return ModBlock_Dispatch(*D, command, db, instance, operands);
}

// Several names may share a handler and then behave identically, down to the model code on the
// port: D_9124, D_9134 and D_9137 all register as 9223. A block that needs its own code, size or
// variant needs its own definition, as D_9203_V2 has beside D_9203.
const Z9FbBlockRow kRows[] = {
    {"D_9220", &Handler<&k9220>},
    {"D_9221", &Handler<&k9221>},
    {"D_9223", &Handler<&k9223>},
    {"D_9124", &Handler<&k9223>},
    {"D_9134", &Handler<&k9223>},
    {"D_9137", &Handler<&k9223>},
    {"D_9235", &Handler<&k9235>},
    {"D_9236", &Handler<&k9236>},
    {"D_9232", &Handler<&k9232>},
    {"D_9126", &Handler<&k9126>},
    {"D_9139", &Handler<&k9139>},
    {"D_9140", &Handler<&k9139>},
    {"D_9141", &Handler<&k9139>},
    {"D_9142", &Handler<&k9139>},
    {"D_9143", &Handler<&k9139>},
    {"D_9219", &Handler<&k9219>},
    {"D_9225", &Handler<&k9225>},
    {"D_9227", &Handler<&k9225>},
    {"D_9128", &Handler<&k9225>},
    {"D_9129", &Handler<&k9225>},
    {"D_9131", &Handler<&k9225>},
    {"D_9226", &Handler<&k9226>},
    {"D_9130", &Handler<&k9226>},
    {"D_9229", &Handler<&k9229>},
    {"D_9230", &Handler<&k9229>},
    {"D_9135", &Handler<&k9229>},
    {"D_9136", &Handler<&k9229>},
    {"D_9125", &Handler<&k9125>},
    {"D_9222", &Handler<&k9222>},
    {"D_9224", &Handler<&k9224>},
    {"D_9228", &Handler<&k9228>},
    {"D_9132", &Handler<&k9228>},
    {"D_9133", &Handler<&k9228>},
    {"D_9231", &Handler<&k9231>},
    {"D_9233", &Handler<&k9233>},
    {"D_9234", &Handler<&k9234>},
    {"D_9127", &Handler<&k9127>},
    {"D_9138", &Handler<&k9138>},
    {"D_9121", &Handler<&k9121>},
    {"D_9120", &Handler<&k9121>},
    {"D_9121_OPW", &Handler<&k9121_OPW>},
    {"D_9120_OPW", &Handler<&k9121_OPW>},
    {"D_9122", &Handler<&k9122>},
    {"D_9122_20V", &Handler<&k9122_20V>},
    {"D_9118", &Handler<&k9118>},
    {"D_9117", &Handler<&k9118>},
    {"D_9118_OPW", &Handler<&k9118_OPW>},
    {"D_9117_OPW", &Handler<&k9118_OPW>},
    {"D_9216", &Handler<&k9216>},
    {"D_9116", &Handler<&k9216>},
    {"D_9217", &Handler<&k9217>},
    {"D_9214", &Handler<&k9214>},
    {"D_9215", &Handler<&k9215>},
    {"D_9209", &Handler<&k9209>},
    {"D_9105", &Handler<&k9209>},
    {"D_9204", &Handler<&k9204>},
    {"D_9218", &Handler<&k9218>},
    {"D_9210_10", &Handler<&k9210_10>},
    {"D_9109_10", &Handler<&k9210_10>},
    {"D_9210_20", &Handler<&k9210_20>},
    {"D_9109_20", &Handler<&k9210_20>},
    {"D_9213", &Handler<&k9213>},
    {"D_9113", &Handler<&k9213>},
    {"D_9212", &Handler<&k9212>},
    {"D_9112", &Handler<&k9212>},
    {"D_9115", &Handler<&k9212>},
    {"D_9102", &Handler<&k9102>},
    {"D_9103", &Handler<&k9103>},
    {"D_9211", &Handler<&k9211>},
    {"D_9110", &Handler<&k9211>},
    {"D_9107_08", &Handler<&k9107_08>},
    {"D_9107_16", &Handler<&k9107_16>},
    {"D_9206", &Handler<&k9206>},
    {"D_9101", &Handler<&k9101>},
    {"D_9201", &Handler<&k9201>},
    {"D_9104", &Handler<&k9104>},
    {"D_9207", &Handler<&k9207>},
    {"D_9208", &Handler<&k9208>},
    {"D_9203", &Handler<&k9203>},
    {"D_9205", &Handler<&k9203>},
    {"D_9203_V2", &Handler<&k9203_V2>},
    {"D_9202", &Handler<&k9202>},
    {"D_9119", &Handler<&k9119>},
    {"D_9402", &Handler<&k9402>},
    {"D_9238", &Handler<&k9238>},
    {"D_9237_FREQ", &Handler<&k9237_FREQ>},
    {"D_9144_FREQ", &Handler<&k9237_FREQ>},
    {"D_9237_CNT", &Handler<&k9237_CNT>},
    {"D_9144_CNT", &Handler<&k9237_CNT>},
    {"D_9145_FREQ", &Handler<&k9145_FREQ>},
    {"D_9145_CNT4", &Handler<&k9145_CNT4>},
    {"D_9145_CNT8", &Handler<&k9145_CNT8>},
    {"D_9403", &Handler<&k9403>},
};

}  // namespace

// The count follows the array, so adding a row needs no other change. The rows have static
// storage, and the pointer stays valid for the whole run.
const Z9FbBlockRow* ModBlock_Rows(uint32_t* count) {
  *count = sizeof kRows / sizeof kRows[0];
  return kRows;
}
