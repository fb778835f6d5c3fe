// The wrapper executable: logs its command line, starts the worker thread that runs the
// installation flow, and serves the main loop (splash window, URL open requests) until the
// worker ends the process.
#include <thread>

#include "platform/main_loop.h"
#include "platform/system_log.h"
#include "support/threads.h"
#include "ui/app_menu.h"
#include "ui/bundle_identity.h"
#include "ui/url_events.h"
#include "wrapper/entry.h"
#include "wrapper/test_options.h"

int main(int argc, char** argv) {
  if (argc >= 3 && RunEntryTestOption(argc, argv)) return 0;
  SystemLog("------------OSsX Wrapper Start-------------\n");
  for (int i = 0; i < argc; ++i) SystemLog("main(%d)=%s\n", i, argv[i]);
  SystemLog("Starting up runner\n");
  SaveArguments(argc, argv);
  SystemLog("Created application\n");
  RegisterURLHandler();
  SystemLog("Registered OS X Event Listener\n");
  StartThreadOrExit("worker", WorkerMain).detach();
  const std::string bundleName = MainBundleName();
  SystemLog("String is %s\n", bundleName.c_str());
  // No global menu bar here: the retitled menu is computed for its titles only.
  (void)MakeDefaultAppMenu(bundleName);
  RunMainLoop();
  return 0;
}
