// z9img: assembles the text form of an application into a code image file.
//   z9img SOURCE.z9s [-o IMAGE]     (default IMAGE: SOURCE with ".cod")
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "tools/asm/assembler.h"

int main(int argc, char** argv) {
  std::string in, out;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-o" && i + 1 < argc) out = argv[++i];
    else if (a == "-h" || a == "--help") { std::cout << "usage: z9img SOURCE.z9s [-o IMAGE]\n"; return 0; }
    else if (in.empty()) in = a;
    else { std::cerr << "z9img: unexpected argument '" << a << "'\n"; return 2; }
  }
  if (in.empty()) {
    std::cerr << "usage: z9img SOURCE.z9s [-o IMAGE]\n";
    return 2;
  }
  if (out.empty()) {
    size_t dot = in.rfind('.');
    // The last dot counts as an extension only if no slash follows it: "src/app.z9s" gives
    // "src/app.cod", while "a.b/prog" keeps its whole name and gives "a.b/prog.cod".
    out = (dot == std::string::npos || in.find('/', dot) != std::string::npos ? in : in.substr(0, dot)) + ".cod";
  }
  std::ifstream f(in, std::ios::binary);
  if (!f) {
    std::cerr << "z9img: cannot read " << in << "\n";
    return 1;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  std::vector<z9asm::Diag> diags;
  // Problems in the source come back through diags, so the returned bytes are used only when that
  // list is empty.
  std::vector<uint8_t> image = z9asm::AssembleImage(ss.str(), diags);
  for (const z9asm::Diag& d : diags) std::cerr << z9asm::FormatDiag(in, d) << "\n";
  // Any diagnostic ends the run before the output is opened, so an earlier image of that name is
  // not truncated.
  if (!diags.empty()) return 1;
  std::ofstream o(out, std::ios::binary | std::ios::trunc);
  o.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  if (!o) {
    std::cerr << "z9img: cannot write " << out << "\n";
    return 1;
  }
  return 0;
}
