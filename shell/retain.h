// Retain memory in battery-backed memory and the RETAIN blocks. Hooks until
// the module lands: nothing is bound or saved.
#pragma once

struct Z9Database;

// At every application start: retain mapping and both RAM images emptied.
int Retain_Clear();
// After every cycle (post-cycle hook): changed retain slots saved.
void Retain_SaveChanged(Z9Database* db);
