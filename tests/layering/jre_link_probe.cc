// Links the Java runtime library and what lies under it, and nothing else: the layering test
// reads the libraries this program needs.
#include "jre/jre_search.h"

int main() {
  // Uses the library as a caller would, so its objects are part of the program.
  auto* volatile search = &JRESearch;
  return search == nullptr ? 1 : 0;
}
