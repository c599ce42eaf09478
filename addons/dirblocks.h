// Directory functions: F_DIR creates a directory, F_CP_DIR copies a tree,
// F_DEL_DIR deletes one. Paths are the controller's, mapped into the data
// root. Symbolic links are never followed (a link is copied as nothing and
// deleted as a link). A copy into its own source, and a delete of the data
// root, of the code store's folder or of a folder holding it, are refused.
// They run in the VM cycle; every file copied or deleted requests a
// watchdog refresh.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/fbreg.h"

int32_t Z9Dir_Make(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Dir_Copy(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);
int32_t Z9Dir_Delete(uint16_t command, Z9Database* db, VmAddr, VmAddr, const uint8_t* ops);

// The tree operations on controller paths.
bool Dir_Make(const std::string& path);
bool Dir_CopyTree(const std::string& source, const std::string& dest);
bool Dir_DeleteTree(const std::string& path);
