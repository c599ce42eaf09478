// A stand-in for the dial-up library: records the model version it is told
// in the file that Z9_DIALUP_RECORD names.
#include <cstdio>
#include <cstdlib>

extern "C" void set_neb_model_version(int a, int b, int c) {
  const char* path = std::getenv("Z9_DIALUP_RECORD");
  if (path == nullptr) return;
  if (FILE* f = std::fopen(path, "w")) {
    std::fprintf(f, "%d %d %d\n", a, b, c);
    std::fclose(f);
  }
}
