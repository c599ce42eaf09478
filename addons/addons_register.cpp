#include "addons/addons_register.h"

#include "addons/sendfile.h"

void Addons_Register() { SendFile_Register(); }
