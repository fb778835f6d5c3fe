// The failure window: its content from the log, shown through the platform's message window.
#include "ui/failure_window.h"

#include <atomic>

#include "platform/main_loop.h"
#include "platform/system_log.h"
#include "support/log.h"
#include "ui/bundle_identity.h"
#include "ui/splash.h"

namespace {
std::atomic<bool> allowed{false};
}  // namespace

void SetFailureWindowAllowed(bool allow) { allowed.store(allow); }
bool FailureWindowAllowed() { return allowed.load(); }

MessageWindow FailureWindowContent(const std::string& appName, const std::string& what,
                                   const std::string& failureLine, const std::string& logPath) {
  MessageWindow window;
  window.title = appName;
  window.lines = {appName + " " + what + ".", ""};
  if (!failureLine.empty()) window.lines.insert(window.lines.end(), {failureLine, ""});
  if (logPath.empty()) {
    window.lines.push_back("No log file was written; the log went to the standard output.");
  } else {
    window.lines.insert(window.lines.end(), {"The log file tells more:", logPath});
  }
  window.buttons = {"Close"};
  window.timeLimit = kFailureWindowTime;
  return window;
}

void ShowFailureWindow(int status) {
  if (!FailureWindowAllowed()) return;
  // The splash goes first; on the main thread (a failure before the worker started) there is
  // none yet, and taking it down from there is not allowed.
  if (!OnMainThread()) CleanupSplash();
  const MessageWindow window = FailureWindowContent(
      MainBundleName(), "could not be installed or started", FailureLogLine(), LastLogFilePath());
  if (ShowMessageWindow(window) != kMessageNoDisplay) {
    SystemLog("[Wrapper] The run failed with status %d; the failure window was shown\n", status);
  }
}
