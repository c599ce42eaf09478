// The disassembler: a code image read back into the application description
// and written as the assembler's text form. Assembling the text again gives
// the same image for every image the assembler builds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/asm/assembler.h"

namespace z9asm {

// Reads an image into a model. Every offset, count and length is checked
// against the image; false with a message when something lies outside it.
bool ReadImage(const std::vector<uint8_t>& image, AppModel& m, std::string& err);

// The model as text.
std::string WriteText(const AppModel& m);

// Both steps; false with a message when the image can't be read.
bool DisassembleImage(const std::vector<uint8_t>& image, std::string& text, std::string& err);

}  // namespace z9asm
