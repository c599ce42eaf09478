// Data root and controller path mapping.
//
// One runtime instance owns one data root directory. Every path in the
// controller's form (\System_Disk\Orvane\z9.cod, paths sent by applications
// and peers) is mapped below it by HostPath_Map. The host layer's own files
// (settings, registry, battery memory, EEPROM, clock offset, lock, status)
// live in ROOT/host/, which no mapped path can reach.
#pragma once

#include <string>

// Picks the root: `option` (the --root argument) when not null or empty,
// else $Z9_ROOT, else ./z9root. Creates it and ROOT/host/ when missing and
// makes the path absolute. False (with a line on stderr) when it cannot.
bool HostPath_ChooseRoot(const char* option);

// Sets the root to `dir` exactly (tests; HostPath_ChooseRoot calls it).
// Creates dir and dir/host/. False when they cannot be created.
bool HostPath_SetRoot(const std::string& dir);

// The absolute root, without a trailing slash. Before any setter ran it is
// chosen as HostPath_ChooseRoot(nullptr) would.
std::string HostPath_Root();

// ROOT/host, and ROOT/host/<name> for the host layer's own files.
std::string HostPath_HostDir();
std::string HostPath_HostFile(const char* name);

// Maps a controller path to a host path under the root:
// - '\' and '/' both separate; empty and "." components are skipped; a
//   relative path starts at the root as an absolute one does;
// - each component is matched against the existing directory entries without
//   regard to ASCII case, reusing the existing spelling; a component with no
//   entry keeps its own spelling (a file about to be created);
// - refused (false, *out untouched): a ".." component, NUL is implied by the
//   C string, control characters (0x01-0x1F, 0x7F), a colon, a path whose
//   first component is the host folder, and a path whose existing part
//   resolves (through symlinks) outside the root or into ROOT/host.
// "\" alone maps to the root itself. The answer carries no trailing slash.
bool HostPath_Map(const char* controllerPath, std::string* out);

// As HostPath_Map for a path of known length: a NUL inside it is refused.
bool HostPath_MapN(const char* controllerPath, size_t len, std::string* out);

// Makes the folder of a controller path with the parents it lacks (one
// that exists is left as it is); true when it is a folder afterwards.
bool HostPath_MakeFolder(const char* controllerPath);

// HostPath_MakeFolder of the folder that holds a controller path (the path
// without its last component), then HostPath_Map of the path: false when
// either is. A path HostPath_Map refuses outright (its characters or
// components) makes no folder. A folder that is there already is walked
// once for both.
bool HostPath_MapMakingFolder(const char* controllerPath, std::string* out);
