// On-line change check and apply: whether a new code image fits the running
// database, and switching the database to it. A hot start uses the same two
// steps over a database image loaded from the hot-restart file.
#pragma once

#include <cstdint>

struct Z9Database;
struct Z9CodeImage;

// 0 when the code fits, else the refusal code (raised as an error event).
// Last of all the new programs pass the verifier against the running tables:
// Z9_ERR_IMAGE_INVALID when one fails (1 when the memory for that check is
// refused), so that the running application goes on unchanged.
uint16_t Z9VM_CanChangeOnLine(const Z9CodeImage* code, Z9Database* db);
// 0, or the code of the first failing step; the database may then be partly
// switched and the caller ends the application.
uint16_t Z9VM_ApplyChangeOnLine(const Z9CodeImage* code, Z9Database* db, uint32_t clock);
// Check mode tests the six variable classes, instances, custom functions and
// programs (*code := the refusal); apply mode applies the six classes.
bool Z9VM_CheckChangeTables(const Z9CodeImage* code, Z9Database* db, bool apply, uint16_t* result);
