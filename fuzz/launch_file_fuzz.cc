// The launch file "BrindlexLaunch" of a version folder, read by LaunchApp to its end (class path,
// extra arguments, the version 3 to 6 fields) and the launch properties file written, with a
// launch class that starts nothing. The input is the launch file.
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_support.h"
#include "launch/launch_app.h"

namespace {
constexpr int kLaunchNothing = 2;  // neither the application nor the compatibility test
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInit();
  static ScratchFolder scratch("launch");
  const std::string master = scratch.Path();
  std::filesystem::create_directories(master + "/GU-1");
  WriteWholeFile(master + "/GU-1/BrindlexLaunch", {data, size});
  RunUntilExit([&] {
    PropertyList list;
    (void)LaunchApp(master, list, {"argument"}, "GU-1", "D", "http://127.0.0.1/", "JRE-1",
                    kLaunchNothing, master + "/wrapper", {});
  });
  scratch.Reset();
  return 0;
}
