// Recording stand-in for the board services' observer: every service call
// the board I/O driver makes is kept as one line for the test to compare.
#pragma once

#include <string>
#include <vector>

// The lines since the last BoardSvc_ClearCalls.
std::vector<std::string> BoardSvc_Calls();
// Empties the record and installs the recorder as the observer.
void BoardSvc_ClearCalls();
// True when a recorded line starts with `prefix`.
bool BoardSvc_Called(const std::string& prefix);
