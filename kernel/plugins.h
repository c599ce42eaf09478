// Plug-in block libraries: the user library "USER_C.DLL" and the motion
// library "AxisCtl.DLL", loaded with dlopen from the data root (the files
// ROOT/USER_C.DLL and ROOT/AxisCtl.DLL, names matched without regard to case)
// when the servers open and unloaded when they close. Their blocks come after
// the built-in blocks and the custom block table in every registry search.
//
// What a library exports (C linkage):
//   int Z9Blocks_IsValid(void)                          required, nonzero
//   const char16_t* Z9Blocks_GetBlockName(int index)    required; index from 1,
//                                                       null after the last
//   void GetLibInfo(const char16_t** text)              optional
//   void GetLibVer(const char16_t** text)               optional, user library
//   void Project_Begin(void)                            optional, first cycle
//   void Project_End(void)                              optional, I/O closed
//   one BlockHandler (kernel/fbreg.h) per block name, exported under it.
// A handler gets the database as a host pointer; the VM addresses inside it
// are offsets from (uint8_t*)db + 640 - db->table[0].data.
#pragma once

#include <cstdint>
#include <string>

#include "kernel/fbreg.h"

constexpr int kPlugin_Rows = 2;

void Plugin_LoadAll();
void Plugin_UnloadAll();
// Row 0 (user, or motion when the user library is absent) or row 1; the
// module handle, or null when it did not load.
void* Plugin_LoadUser(int row);
void* Plugin_LoadMotion(int row);

// Project_Begin / Project_End of every loaded library, in row order.
void Plugin_BeginAll();
void Plugin_EndAll();

// Information and version texts the libraries gave (empty when none).
std::string Plugin_InfoText(int row);
std::string Plugin_VersionText();
// True when row `row` holds a library.
bool Plugin_Loaded(int row);

// Block enumeration over the loaded libraries (one shared state).
bool Plugin_FirstBlock();
bool Plugin_FirstBlockName(int* index);
bool Plugin_NextBlock(int* index);
// The name for index in the current library as narrow text (one shared
// buffer of 255 characters, valid until the next call), "" for none.
const char* Plugin_BlockName(int index);
// The current library's export named as the block, or null.
BlockHandler Plugin_BlockHandler(int index);
