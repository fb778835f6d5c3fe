// The params file of a bundle, read the way the installer reads its dynamic properties: OpenParams
// finds the marker and a FileReader thread streams the rest through a ring buffer, then
// "Params Count" and the name/value pairs, each added to the property list; the splash image is
// base64-decoded. The input is the whole file.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "launch/property_list.h"
#include "stream/records.h"
#include "support/text.h"

namespace {
constexpr std::size_t kParamNameMax = 1024;
constexpr std::size_t kParamValueMax = 200000;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInit();
  static ScratchFolder scratch("params");
  const std::string bundle = scratch.Path();
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  std::filesystem::create_directories(bundle + "/Contents/Resources");
  WriteWholeFile(bundle + "/Contents/Resources/AppParams.excludefromsigning", {data, size});

  RunUntilExit([&] {
    std::shared_ptr<RingBuffer> params = OpenParams(bundle + "/Contents/MacOS", MakeParamsMarker());
    PropertyList list;
    const int64_t count = ReadLongField(*params);
    for (int64_t i = 0; i < count; ++i) {
      std::optional<std::string> name = ReadStringField(*params, kParamNameMax);
      std::optional<std::string> value = ReadStringField(*params, kParamValueMax);
      // Past the end of the stream every further pair reads as none.
      if (!name && !value) break;
      (void)AddDynamicProperty(list, name.value_or(""), value.value_or(""));
      if (name == "splash_image" && value) (void)Base64Decode(*value);
      if (name == "splash_buffer" && value) (void)std::atoi(value->c_str());
    }
    RBClose(*params);
  });
  scratch.Reset();
  return 0;
}
