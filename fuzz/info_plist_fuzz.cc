// A bundle's Contents/Info.plist as the splash and the URL events read it: string values of the
// top-level dictionary, with character references decoded. The input is the file.
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "ui/bundle_identity.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInit();
  static ScratchFolder scratch("plist");
  const std::string bundle = scratch.Path() + "/App.app";
  std::filesystem::create_directories(bundle + "/Contents");
  WriteWholeFile(bundle + "/Contents/Info.plist", {data, size});
  RunUntilExit([&] {
    for (const char* key : {"CFBundleName", "CFBundleDisplayName", "CFBundleIdentifier", ""}) {
      (void)InfoPlistString(bundle, key);
    }
    (void)BundleName(bundle, "process");
  });
  scratch.Reset();
  return 0;
}
