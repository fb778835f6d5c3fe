// Links the archive library and what lies under it, and nothing else: the layering test reads
// the libraries this program needs.
#include "archive/extractor_chain.h"

int main() {
  // Uses the library as a driver would, so its objects are part of the program.
  auto* volatile start = &StartArchiveExtractor;
  return start == nullptr ? 1 : 0;
}
