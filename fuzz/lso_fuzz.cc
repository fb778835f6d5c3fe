// The last-successful-options file of a private runtime: "LSO Count" and the JVM options, read
// and planned into a launch (each option a JVM option and a launch property, the application's
// own options then skipped). Nothing touches files or processes. The input is the file.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz/fuzz_support.h"
#include "launch/launch_plan.h"
#include "stream/format_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInit();
  MemoryFile file(std::span<const uint8_t>(data, size));
  if (file.get() == nullptr) return 0;
  LaunchInputs in;
  in.masterFolder = "/master";
  in.versionFolderName = "GU-1";
  in.launchFile.emplace();
  in.launchFile->file.version = kMaxLaunchFileVersion;
  in.launchFile->file.mainClass = "com.example.Main";
  in.launchFile->file.appName = "Demo";
  in.launchFile->file.jvmMemMb = 512;
  in.launchFile->file.appJvmOptions = {"-Dx=1"};
  in.launchFile->appJvmOptions = {1, 0, 1};
  in.jreFolder = "JRE-1";
  in.lso = ReadLsoFile(file.get());
  const LaunchPlan plan = MakeLaunchPlan(in);
  if (plan.jvmOptions.size() > kLaunchArrayCapacity ||
      plan.properties.bytes.size() > plan.properties.capacity) {
    std::abort();
  }
  return 0;
}
