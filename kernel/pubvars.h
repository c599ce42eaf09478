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

// Subscribes (client 1 to 32, an event-server slot) or publishes (client 0)
// a variable by type code and index, or at an instance-memory offset:
// answers the entry number, 0 for a refusal.
uint16_t Z9Pub_Subscribe(Z9Database* db, uint16_t client, uint16_t typeCode, uint16_t index,
                         uint16_t publicId, uint32_t instanceOffset);
// 0 done, 1 not found.
uint16_t Z9Pub_Unsubscribe(Z9Database* db, uint16_t client, uint16_t typeCode, uint16_t index,
                           uint32_t instanceOffset);
