#include "addons/addons_register.h"

void Addons_Register() {}
