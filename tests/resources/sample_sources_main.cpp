// Writes the generated source folder (for the fuzz target's seed).
#include <cstdio>

#include "sample_sources.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quill-sample-sources DIR\n");
    return 2;
  }
  sample::write(sample::make(), argv[1]);
  return 0;
}
