#include "redundancy/redundancy_register.h"

void Red_Register() {}
