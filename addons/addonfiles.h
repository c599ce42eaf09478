// File helpers of the add-on services: the folders of their working files
// and the checks of paths that applications and peers name.
#pragma once

#include <string>

// Creates the folders of a controller path's parent below the data root.
// False when the path is refused or a folder cannot be made.
bool Addon_MakeFolderOf(const char* controllerPath);

// True when every component of a controller path ('\' or '/' separated) is
// a plain name: no empty, "." or ".." component.
bool Addon_PlainComponents(const std::string& path);
