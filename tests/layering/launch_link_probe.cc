// Links the launch library and what lies under it, and nothing else: the layering test reads
// the libraries this program needs.
#include "launch/launch_app.h"

int main() {
  // Uses the library as a caller would, so its objects are part of the program.
  auto* volatile launch = &LaunchApp;
  return launch == nullptr ? 1 : 0;
}
