// The handler body shared by the standard blocks.
#include "stdlib/blockpins.h"

int32_t Z9Blk_Dispatch(const Z9BlkDef& def, uint16_t command, Z9Database* db, VmAddr instance,
                       const uint8_t* operands) {
  switch (command) {
    case Z9FB_CMD_GET_CLASS_ID:
      return def.classId;
    case Z9FB_CMD_GET_INSTANCE_SIZE:
      return def.instanceSize;
    case Z9FB_CMD_CHECK_TYPES:
      return def.typeCheck ? 1 : 0;
    default:
      break;
  }
  if (db == nullptr) return 0;
  // A block with state is never run without its instance data.
  if (def.instanceSize != 0 && instance == 0) return 0;
  Z9BlkCall c{db, def.instanceSize ? VmMem_As<uint8_t>(instance) : nullptr, operands};
  // The call's operand count stands in the word before the list; a call
  // with fewer operands than the block has pins does not run it.
  if (command == Z9FB_CMD_RUN && operands != nullptr && z9::LoadLE16(operands - 2) >= def.pins) {
    def.run(c);
  } else if (command == Z9FB_CMD_INIT_INSTANCE && def.init) {
    def.init(c);
  } else if (command == Z9FB_CMD_KEEP_INSTANCE && def.keep) {
    def.keep(c);
  }
  return 0;
}
