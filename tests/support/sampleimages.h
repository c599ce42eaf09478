// Code images for tests, made with the image builder: one that uses every
// section of the format, so that each part of the reader sees data.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/imagebuilder/imagebuilder.h"

namespace z9test {

// A builder preset with variables of every class (with initial values),
// STRINGs, three programs, "@@B" and "@@E" lists, a class, instances, a
// custom function, extension level 21 with every section (Modbus, public
// variables, bindings, instance memory, code blocks, data tables, CSV lists,
// text and signal tables, heap, program reserve) and two I/O records.
z9img::ImageBuilder RichImageBuilder();
std::vector<uint8_t> RichImage(z9img::Layout* layout = nullptr);

// Little-endian patching of built images.
void Put16(std::vector<uint8_t>& b, uint32_t at, uint16_t v);
void Put32(std::vector<uint8_t>& b, uint32_t at, uint32_t v);
uint32_t Get32(const std::vector<uint8_t>& b, uint32_t at);

// The size an image declares (application header 0x1C) set to `size`.
void SetDeclaredSize(std::vector<uint8_t>& b, uint32_t size);

// The image lengthened by zero bytes before its checksum word, its declared
// size following, to 16k + 1 bytes: a VM block that holds it ends in 15 bytes
// of alignment padding.
std::vector<uint8_t> OnePastABlockLine(std::vector<uint8_t> image);

}  // namespace z9test
