// Resource table (table 19): files, sockets and memory blocks the
// application holds.
#pragma once

struct Z9Database;

bool Z9Res_AnyInUse(Z9Database* db);
// At stop: every held entry released by kind and cleared.
void Z9Res_ReleaseAll(Z9Database* db);
