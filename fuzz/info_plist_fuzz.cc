// A bundle's Contents/Info.plist as the splash, the URL events and the desktop registration read
// it: string and string-array values of the top-level dictionary, with character references
// decoded, and the URL schemes of its URL types. The input is the file.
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
    (void)InfoPlistStrings(bundle, "BXDesktopCategories");
    (void)InfoPlistURLSchemes(bundle);
  });
  scratch.Reset();
  return 0;
}
