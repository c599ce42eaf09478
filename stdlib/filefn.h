// File standard functions: open (read, write, append), close, end-of-file and
// validity tests, DINT, line and raw-variable reads and writes on an open
// file, and existence, size, copy, delete and rename by name.
//
// Every open file is held in the resource table, so the stop closes what the
// application left open; a handle is valid only while a file entry holds it
// (a socket handle is not a file handle). Names are controller paths handed
// to the platform's path mapping: a name the mapping refuses, or one with a
// NUL character in it, fails as a missing file would. Failures show only in
// the output (0 or FALSE); no function fails towards the dispatcher.
#pragma once

#include <span>

#include "stdlib/stdfunc.h"

// The functions as rows of the standard function table.
std::span<const Z9VMSf_Row> Z9File_Rows();
