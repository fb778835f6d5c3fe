// The last-successful-options file of a private runtime: "LSO Count" and the JVM options, each
// also added to the launch properties. The input is the file.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "launch/launch_app.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInit();
  static ScratchFolder scratch("lso");
  const std::string path = scratch.Path() + "/JRE-LastSuccessfulOptions-JRE-1";
  WriteWholeFile(path, {data, size});
  RunUntilExit([&] {
    std::vector<std::string> options{"-Xmx512m"};
    PropertyList properties;
    (void)ReadLastSuccessfulOptions(path, options, properties);
  });
  scratch.Reset();
  return 0;
}
