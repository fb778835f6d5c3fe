// The launch file "BrindlexLaunch" of a version folder: read to its end (class path, extra
// arguments, the version 3 to 6 fields), then planned as the wrapper's launch and its
// compatibility test plan it, with and without LSO options, down to the child's argument
// vector. Nothing touches files or processes. The input is the launch file.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "fuzz/fuzz_support.h"
#include "launch/launch_plan.h"
#include "stream/format_test_support.h"

namespace {

// What a plan must keep whatever the file says: every array within its capacity, the launch
// properties file's slot first, the list within its capacity.
void Check(const LaunchPlan& plan) {
  if (plan.failure != LaunchFailure::kNone) std::abort();
  if (plan.jvmOptions.size() > kLaunchArrayCapacity ||
      plan.classPath.size() > kLaunchArrayCapacity || plan.appArgs.empty() ||
      plan.appArgs.size() > kLaunchArrayCapacity ||
      !plan.appArgs[kLaunchPropertiesArgument].empty() ||
      plan.properties.bytes.size() > plan.properties.capacity) {
    std::abort();
  }
  if (plan.executable) {
    const SpawnCommand command = MakeSpawnCommand(*plan.executable, plan.launchedClass,
                                                  plan.jvmOptions, plan.classPath, plan.appArgs);
    if (command.argv.size() >= kLaunchArrayCapacity) std::abort();
  }
  (void)LaunchCommandLines(plan);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInit();
  MemoryFile file(std::span<const uint8_t>(data, size));
  if (file.get() == nullptr) return 0;
  LaunchInputs in;
  in.masterFolder = "/master";
  in.versionFolderName = "GU-1";
  in.launchFile = ReadLaunchFile(file.get());
  in.jreFolder = "JRE-1";
  in.commandLineArgs = {"argument"};
  in.staticUpdateURL = "D";
  in.dynamicUpdateURL = "http://127.0.0.1/";
  in.wrapperPath = "/master/wrapper";
  in.urlRequest = "app://open";
  in.jreName = "JRE-1";
  Check(MakeLaunchPlan(in));
  in.lso = LsoFileRead{{"-Xmx1g"}, {1, 0, 1}};
  Check(MakeLaunchPlan(in));
  in.launchClass = kLaunchClassCompatibility;
  in.jreName = "/usr/bin/java";
  Check(MakeLaunchPlan(in));
  return 0;
}
