// z9dis: writes a code image file as the assembler's text form.
//   z9dis IMAGE [-o SOURCE.z9s]     (default: standard output)
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

#include "tools/asm/disassembler.h"

// Exit status 2 means bad usage, and 1 means the image could not be read or disassembled or the
// text could not be written.
int main(int argc, char** argv) {
  std::string in, out;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-o" && i + 1 < argc) out = argv[++i];
    else if (a == "-h" || a == "--help") { std::cout << "usage: z9dis IMAGE [-o SOURCE.z9s]\n"; return 0; }
    else if (in.empty()) in = a;
    else { std::cerr << "z9dis: unexpected argument '" << a << "'\n"; return 2; }
  }
  if (in.empty()) {
    std::cerr << "usage: z9dis IMAGE [-o SOURCE.z9s]\n";
    return 2;
  }
  std::ifstream f(in, std::ios::binary);
  if (!f) {
    std::cerr << "z9dis: cannot read " << in << "\n";
    return 1;
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> image((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::string text, err;
  if (!z9asm::DisassembleImage(image, text, err)) {
    std::cerr << "z9dis: " << in << ": " << err << "\n";
    return 1;
  }
  if (out.empty()) {
    std::cout << text;
    return 0;
  }
  // Opened only after disassembly has succeeded, so a bad image leaves an existing output file as
  // it was.
  std::ofstream o(out, std::ios::trunc);
  o << text;
  // A failed open also leaves the stream in a failed state, so this test covers it too.
  if (!o) {
    std::cerr << "z9dis: cannot write " << out << "\n";
    return 1;
  }
  return 0;
}
