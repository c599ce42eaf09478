// The runtime's process entry.
#include <cstdio>

int main(int argc, char** argv) {
  std::printf("Z9 runtime 0.1.0 (Linux)\n");
  return 0;
}
