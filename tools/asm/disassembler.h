// The disassembler: a code image read back into the application description
// and written as the assembler's text form. Assembling the text of an image
// gives that image byte for byte: what the statements do not give (bytes the
// format leaves unread, a layout the builder does not make) follows them as
// patch lines, which an image the assembler built never needs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/asm/assembler.h"

namespace z9asm {

// Reads an image into a model. Every offset, count and length is checked
// against the image; false with a message when something lies outside it.
bool ReadImage(const std::vector<uint8_t>& image, AppModel& m, std::string& err);

// The model as statements (no patch lines).
std::string WriteText(const AppModel& m);

// The text of an image read into m: its statements, then the patch lines that
// make what they build the image. A statement the assembler refuses is kept
// as a comment and its bytes come from the patches.
// *whole (when given) tells whether the statements alone gave the image;
// *built (when given) receives what the statements build, before the patches.
std::string WriteImageText(const AppModel& m, const std::vector<uint8_t>& image, bool* whole = nullptr,
                           std::vector<uint8_t>* built = nullptr);

// An upper bound of the lines WriteImageText writes for m, known before any
// is written (an image can declare 65535 variables a class).
size_t TextLinesBound(const AppModel& m, size_t imageBytes);

// ReadImage and WriteImageText; false with a message when the image can't be
// read.
bool DisassembleImage(const std::vector<uint8_t>& image, std::string& text, std::string& err);

}  // namespace z9asm
