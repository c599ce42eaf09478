// Bindings client: variables bound to partner runtimes (tables 33 and 34).
#pragma once

#include <cstdint>

struct Z9Database;
struct Z9CodeImage;

uint32_t Z9Bind_CountPartners(const Z9CodeImage* code);
uint32_t Z9Bind_CountVars(const Z9CodeImage* code);
uint16_t Z9Bind_CheckCapacity(const Z9CodeImage* code, Z9Database* db);
uint16_t Z9Bind_Build(const Z9CodeImage* code, Z9Database* db);
uint16_t Z9Bind_Rebuild(const Z9CodeImage* code, Z9Database* db);
uint16_t Z9Bind_LinkVars(Z9Database* db);
uint16_t Z9Bind_Open(Z9Database* db);
void Z9Bind_Close(Z9Database* db);
void Z9Bind_Poll(Z9Database* db, uint32_t now);
