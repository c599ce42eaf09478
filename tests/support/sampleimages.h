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

}  // namespace z9test
