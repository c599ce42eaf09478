// Public variables and HMI registers (table 32).
#pragma once

#include <cstdint>

struct Z9Database;
struct Z9CodeImage;
struct Z9EventServer;

uint16_t Z9Pub_Open(const Z9CodeImage* code, Z9Database* db, Z9EventServer* evt);
void Z9Pub_Close(Z9Database* db, Z9EventServer* evt);
void Z9Pub_Cycle(Z9Database* db, Z9EventServer* evt);
// Post-cycle hook: STRING variables registered by PUB_STRING mirrored into
// the HMI string registers.
void Z9Pub_SyncHmiStrings(Z9Database* db);
