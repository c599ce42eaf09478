// On-line change check and apply: whether new code can take over a running
// database, and the switch itself. Hooks until the module lands: every check
// refuses with 1.
#pragma once

#include <cstdint>

struct Z9CodeImage;
struct Z9Database;

// 0 when the new code fits the database (the change may be applied), else
// the refusal's error code.
uint16_t Z9VM_CanChangeOnLine(const Z9CodeImage* code, Z9Database* db);
// Applies the change to the database; clock is the current tick count.
uint16_t Z9VM_ApplyChangeOnLine(const Z9CodeImage* code, Z9Database* db, uint32_t clock);
