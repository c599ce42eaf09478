// The CSV log block LOGFILECSV: one line of a variable list of the code
// image appended to a text file for each rising edge of LOG; a rising RST
// empties the file.
#pragma once

#include <cstdint>
#include <cstdio>

#include "stdlib/blockpins.h"

Z9BLK_HANDLER(Z9Blk_LOGFILECSV);

// Writes the line of CSV list `list` to `file` with the status record's
// separator and decimal characters. Answers true, or false with *error 3 (no
// CSV section), 4 (no such list) or 5 (a value that cannot be written; what
// was written stays).
bool StdBlock_CsvWriteLine(Z9Database* db, std::FILE* file, uint32_t list, int32_t* error);
