#include "shell/retain.h"

int Retain_Clear() { return 1; }
void Retain_SaveChanged(Z9Database*) {}
