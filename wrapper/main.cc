// The wrapper executable: logs its command line, starts the worker thread that runs the
// installation flow, and serves the main loop (splash window, URL open requests) until the
// worker ends the process. Two starts end here instead: the removal of the installed
// application, and a start handed a URL while another instance of the application runs, which
// hands the URL to that instance and ends with status 0.
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "install/removal.h"
#include "platform/main_loop.h"
#include "platform/system_log.h"
#include "support/log.h"
#include "support/threads.h"
#include "ui/app_menu.h"
#include "ui/bundle_identity.h"
#include "ui/desktop_registration.h"
#include "ui/failure_window.h"
#include "ui/url_events.h"
#include "wrapper/entry.h"
#include "wrapper/test_options.h"

int main(int argc, char** argv) {
  if (argc >= 3 && RunEntryTestOption(argc, argv)) return 0;
  if (argc >= 2 && kRemoveArgument == argv[1]) {
    RunRemoval(argv[0], std::vector<std::string>(argv + 2, argv + argc));
  }
  SystemLog("------------OSsX Wrapper Start-------------\n");
  for (int i = 0; i < argc; ++i) SystemLog("main(%d)=%s\n", i, argv[i]);
  SystemLog("Starting up runner\n");
  // A URL of a scheme the bundle declares is an open request, as the desktop hands it over; it
  // reaches the Java side as the URL request, not as an argument.
  const std::string bundle = MainBundleFolder();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const std::vector<std::string> urls = TakeURLArguments(args, InfoPlistURLSchemes(bundle));
  static std::vector<std::string> kept;  // the saved arguments point into these
  static std::vector<char*> keptArgv;
  if (argc > 0) kept.emplace_back(argv[0]);
  kept.insert(kept.end(), args.begin(), args.end());
  keptArgv.reserve(kept.size() + 1);
  for (std::string& arg : kept) keptArgv.push_back(arg.data());
  keptArgv.push_back(nullptr);
  const int keptArgc = static_cast<int>(kept.size());
  SaveArguments(keptArgc, keptArgv.data());
  SystemLog("Created application\n");
  const URLHandlerState handler = RegisterURLHandler();
  SystemLog("Registered OS X Event Listener\n");
  if (!urls.empty()) {
    if (handler == URLHandlerState::kOtherInstance &&
        ForwardURLRequests(bundle, program_invocation_short_name, urls)) {
      return 0;
    }
    const std::vector<std::string_view> views(urls.begin(), urls.end());
    RecordURLRequests(views);
  }
  // The bus's activation marks are for this process alone, not for the programs it starts.
  unsetenv("DBUS_STARTER_ADDRESS");
  unsetenv("DBUS_STARTER_BUS_TYPE");
  SetFailureNotice(ShowFailureWindow);
  StartThreadOrExit("worker", WorkerMain).detach();
  const std::string bundleName = MainBundleName();
  SystemLog("String is %s\n", bundleName.c_str());
  // No global menu bar here: the retitled menu is computed for its titles only.
  (void)MakeDefaultAppMenu(bundleName);
  RunMainLoop();
  return 0;
}
