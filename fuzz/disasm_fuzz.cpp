// Fuzz target of the assembler's two inputs from outside: image files read by
// the disassembler and text read by the assembler. The first byte picks the
// input: even, the rest is an image; odd, the rest is text.
//
// An image is read into its model first, and written as text only when the
// model's size promises a small text (an image can declare 65535 variables a
// class): the work is bounded before it is done. For an image the runtime
// accepts, the text must assemble again, into an image the runtime accepts
// and whose text is the same: checked with Z9_FUZZ_ROUNDTRIP=1 in the
// environment (images made up by the fuzzer still find gaps: class and
// instance lists with empty or repeated names).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/codeimage.h"
#include "platform/host/vmmem.h"
#include "tools/asm/assembler.h"
#include "tools/asm/disassembler.h"

namespace {

constexpr size_t kMostLines = 4096;

// An upper bound of the text's lines: one a variable, table entry and code
// word, one per 16 raw bytes, and the header's few.
size_t LinesBound(const z9asm::AppModel& m) {
  size_t n = 64 + m.steps + m.transitions + m.functions.size() + m.classes.size() + m.instances.size() +
             m.lists.size() + m.inits.size() + m.instanceMemoryInit.size();
  for (uint16_t h : m.highest) n += h;
  for (const z9asm::ProgramCode& p : m.programs) n += 2 + p.words.size();
  for (const z9asm::ListCode& l : m.lists) n += l.programs.size();
  for (const z9asm::InstanceMemoryInit& i : m.instanceMemoryInit) n += i.bytes.size() / 16;
  for (const auto& r : m.raw)
    if (r) n += 1 + r->size() / 16;
  return n;
}

// As the runtime checks a code file: in a block of VM memory of its size.
bool Accepted(const std::vector<uint8_t>& image) {
  if (image.empty()) return false;
  VmAddr a = VmMem_Alloc(static_cast<uint32_t>(image.size()));
  if (a == 0) return false;
  std::memcpy(VmMem_Ptr(a), image.data(), image.size());
  bool ok = Z9Code_CheckImage(VmMem_As<const Z9CodeImage>(a)) == 0;
  VmMem_Free(a);
  return ok;
}

void Image(const uint8_t* data, size_t size) {
  std::vector<uint8_t> image(data, data + size);
  z9asm::AppModel m;
  std::string err;
  if (!z9asm::ReadImage(image, m, err) || LinesBound(m) > kMostLines) return;
  std::string text = z9asm::WriteText(m);
  std::vector<z9asm::Diag> diags;
  std::vector<uint8_t> again = z9asm::AssembleImage(text, diags);
  static const bool roundTrip = std::getenv("Z9_FUZZ_ROUNDTRIP") != nullptr;
  if (!roundTrip || !Accepted(image)) return;
  // The text of an image the runtime accepts reads back without a complaint
  // into an image the runtime accepts, whose text is the same.
  std::string back;
  z9asm::AppModel m2;
  bool same = diags.empty() && Accepted(again) && z9asm::ReadImage(again, m2, err) &&
              (back = z9asm::WriteText(m2)) == text;
  if (!same) {
    std::fprintf(stderr, "an accepted image's text does not assemble back (%zu bytes, %zu back)\n%s\n",
                 image.size(), again.size(), text.c_str());
    for (const z9asm::Diag& d : diags) std::fprintf(stderr, "line %d: %s\n", d.line, d.message.c_str());
    if (!back.empty()) std::fprintf(stderr, "text of the image assembled:\n%s\n", back.c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  if ((data[0] & 1) == 0) {
    Image(data + 1, size - 1);
  } else {
    std::vector<z9asm::Diag> diags;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<uint8_t> image = z9asm::AssembleImage(text, diags);
    std::string out, err;
    if (!image.empty()) z9asm::DisassembleImage(image, out, err);
  }
  return 0;
}
