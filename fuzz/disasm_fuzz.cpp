// Fuzz target of the assembler's two inputs from outside: image files read by
// the disassembler and text read by the assembler. The first byte picks the
// input: even, the rest is an image; odd, the rest is text.
//
// An image is read into its model first, and written as text only when the
// model's size promises a small text (an image can declare 65535 variables a
// class): the work is bounded before it is done. The text of every image the
// disassembler reads assembles without a complaint into the same bytes. A
// text that assembles gives an image whose text assembles into it again, and
// whose statements alone give it when the text had no patch lines.
//
// Built without the runtime's wiring, which the assembler and the
// disassembler do not call.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/asm/assembler.h"
#include "tools/asm/disassembler.h"

namespace {

constexpr size_t kMostLines = 4096;

[[noreturn]] void Disagree(const char* what, const std::vector<uint8_t>& image, const std::string& text,
                           const std::vector<z9asm::Diag>& diags, size_t backBytes) {
  std::fprintf(stderr, "%s (%zu bytes, %zu back)\n%s\n", what, image.size(), backBytes, text.c_str());
  for (const z9asm::Diag& d : diags) std::fprintf(stderr, "line %d: %s\n", d.line, d.message.c_str());
  std::abort();
}

// Patch lines (or words that might be one: directives are not case-sensitive).
bool HasPatches(std::string text) {
  for (char& c : text) c = static_cast<char>(c | 0x20);
  return text.find("patch") != std::string::npos || text.find("imagesize") != std::string::npos;
}

// The image's text, assembled again (unless the text would be too long).
// wantWhole: the statements alone must give the image.
void RoundTrip(const std::vector<uint8_t>& image, bool wantWhole) {
  z9asm::AppModel m;
  std::string err;
  if (!z9asm::ReadImage(image, m, err)) {
    if (wantWhole) Disagree("an assembled image is not readable", image, err, {}, 0);
    return;
  }
  if (z9asm::TextLinesBound(m, image.size()) > kMostLines) return;
  bool whole = false;
  std::vector<uint8_t> built;
  std::string text = z9asm::WriteImageText(m, image, &whole, &built);
  std::vector<z9asm::Diag> diags;
  // A text of statements alone is the one the disassembler assembled without
  // a complaint to find its patches: what it built is what it assembles into.
  // A text with patch lines is assembled again, whole.
  std::vector<uint8_t> again = whole && !HasPatches(text) ? std::move(built) : z9asm::AssembleImage(text, diags);
  if (!diags.empty() || again != image) Disagree("an image's text does not assemble back", image, text, diags, again.size());
  if (wantWhole && !whole) Disagree("an assembled image needs patches", image, text, diags, again.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    RoundTrip(std::vector<uint8_t>(data + 1, data + size), false);
  } else {
    std::vector<z9asm::Diag> diags;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<uint8_t> image = z9asm::AssembleImage(text, diags);
    if (!image.empty()) RoundTrip(image, !HasPatches(text));
  }
  return 0;
}
