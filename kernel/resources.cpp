// Resource table. Not built yet: nothing is ever held.
#include "kernel/resources.h"

bool Z9Res_AnyInUse(Z9Database*) { return false; }
void Z9Res_ReleaseAll(Z9Database*) {}
