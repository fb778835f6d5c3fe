// The self-extracting program of the one-file installer (self_extractor.h).
#include "selfextract/self_extractor.h"

int main(int argc, char** argv) {
  // The file this process runs, whatever name or link started it.
  return RunSelfExtractor("/proc/self/exe", argc, argv);
}
