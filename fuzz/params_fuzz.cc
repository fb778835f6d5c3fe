// The params file of a bundle, read by the installer's own dynamic-properties stage: OpenParams
// finds the marker and a FileReader thread streams the rest through a ring buffer, then
// ReadDynamicProperties reads "Params Count" and the name/value pairs and applies each (the
// splash image is base64-decoded). The input is the whole file.
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "install/properties.h"
#include "stream/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInit();
  static ScratchFolder scratch("params");
  const std::string bundle = scratch.Path();
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  std::filesystem::create_directories(bundle + "/Contents/Resources");
  WriteWholeFile(bundle + "/Contents/Resources/AppParams.excludefromsigning", {data, size});

  RunUntilExit([&] {
    std::shared_ptr<RingBuffer> params = OpenParams(bundle + "/Contents/MacOS", MakeParamsMarker());
    ExtractorState state;
    ReadDynamicProperties(state, *params);
    RBClose(*params);
  });
  scratch.Reset();
  return 0;
}
