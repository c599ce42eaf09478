// Fuzz target of the assembler's two inputs from outside: image files read by
// the disassembler and text read by the assembler. The first byte picks the
// input: even, the rest is an image; odd, the rest is text. A disassembled
// image is assembled again and the result read back (when its text is small
// enough to keep a run fast: an image can declare 65535 variables a class).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/asm/assembler.h"
#include "tools/asm/disassembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<z9asm::Diag> diags;
  if ((data[0] & 1) == 0) {
    std::vector<uint8_t> image(data + 1, data + size);
    std::string text, err;
    if (!z9asm::DisassembleImage(image, text, err) || text.size() > 64 * 1024) return 0;
    std::vector<uint8_t> again = z9asm::AssembleImage(text, diags);
    if (!again.empty()) z9asm::DisassembleImage(again, text, err);
  } else {
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<uint8_t> image = z9asm::AssembleImage(text, diags);
    std::string out, err;
    if (!image.empty()) z9asm::DisassembleImage(image, out, err);
  }
  return 0;
}
