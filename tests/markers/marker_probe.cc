// Marker probe: assembles both markers and opens its own tail (or, given "params", its bundle's
// params file) the way the executables do, then prints every field it reads. It exists so that
// the scan test reads a real image of the library code that holds the markers' pieces.
#include <cstdio>
#include <string>
#include <string_view>

#include "stream/records.h"
#include "support/text.h"

int main(int argc, char** argv) {
  const std::string executable = AbsolutePath(argv[0]);
  const std::string executableDir = ParentPath(executable);
  std::shared_ptr<RingBuffer> rb;
  if (argc > 1 && std::string_view(argv[1]) == "params") {
    rb = OpenParams(executableDir, MakeParamsMarker());
  } else {
    rb = OpenTail(executable, executableDir, MakeTailMarker());
  }
  while (std::optional<std::string> field = ReadStringField(*rb)) {
    std::printf("field [%s]\n", field->c_str());
  }
  std::fflush(stdout);
  return 0;
}
