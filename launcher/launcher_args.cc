// The launcher's command-line syntax.
#include "launcher/launcher_args.h"

#include <string_view>

#include "support/text.h"

LauncherArgs ParseLauncherArgs(int argc, const char* const* argv) {
  LauncherArgs out;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "-cp" || arg == "-classpath") {
      // Like `java`: a class path option needs its value; taking the option itself as a JVM
      // option or dropping it would run with a class path nobody asked for.
      if (i + 1 >= argc) {
        out.error = std::string(arg) + " needs a class path behind it";
        return out;
      }
      out.classPath = SplitString(argv[++i], ':');
    } else if (!out.mainClass && arg.starts_with('-')) {
      if (out.jvmOptions.size() == kMaxLauncherOptions) {
        out.error = "More than " + std::to_string(kMaxLauncherOptions) + " JVM options";
        return out;
      }
      out.jvmOptions.emplace_back(arg);
    } else if (!out.mainClass) {
      out.mainClass = std::string(arg);
    } else {
      if (out.appArgs.size() == kMaxLauncherAppArgs) {
        out.error = "More than " + std::to_string(kMaxLauncherAppArgs) + " application arguments";
        return out;
      }
      out.appArgs.emplace_back(arg);
    }
  }
  return out;
}
