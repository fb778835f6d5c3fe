// The removal: read the tail for the application's name and install type, ask, then move the
// master folder out of its name, unregister and delete.
#include "install/removal.h"

#include <errno.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "install/desktop_install.h"
#include "install/properties.h"
#include "platform/message_window.h"
#include "stream/records.h"
#include "support/file_ops.h"
#include "support/install_lock.h"
#include "support/install_paths.h"
#include "support/log.h"
#include "support/text.h"
#include "ui/bundle_identity.h"
#include "ui/desktop_registration.h"
#include "ui/failure_window.h"

namespace {

constexpr std::chrono::seconds kQuestionTime{120};

bool Exists(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0;
}

// True when the user agreed (or there is no one to ask).
bool Confirmed(const std::string& name, const std::string& masterFolder, bool silent) {
  if (silent) return true;
  MessageWindow question;
  question.title = "Remove " + name;
  question.lines = {"Remove " + name + " and everything installed for it?", "",
                    "This removes " + masterFolder,
                    "and its menu entry, icon and links. Nothing else is touched."};
  // The safe choice is the default one (Return), on the right.
  question.buttons = {"Remove", "Cancel"};
  question.timeLimit = kQuestionTime;
  const int answer = ShowMessageWindow(question);
  return answer == 0 || answer == kMessageNoDisplay;
}

[[noreturn]] void Fail(const std::string& name, bool silent) {
  if (!silent) {
    (void)ShowMessageWindow(
        FailureWindowContent(name, "could not be removed", FailureLogLine(), std::string()));
  }
  ExitFailure();
}

}  // namespace

std::string RemovingFolderPath(const std::string& masterFolder) {
  return masterFolder + "-removing";
}

bool FinishRemoval(const std::string& removingFolder) {
  if (!UnregisterFromDesktop(DesktopRecordPath(removingFolder))) {
    Log("[Remove] ***************************** Unable to undo the desktop registration; %s "
        "stays for the next removal\n",
        removingFolder.c_str());
    return false;
  }
  (void)DeleteFolder(removingFolder);
  if (rmdir(removingFolder.c_str()) != 0) {
    Log("[Remove] ***************************** Unable to delete %s: %s\n", removingFolder.c_str(),
        std::strerror(errno));
    return false;
  }
  return true;
}

void RunRemoval(const std::string& executablePath, const std::vector<std::string>& args) {
  Log("[Remove] Removing the application of %s\n", executablePath.c_str());
  // The bundle around the executable's own file, also when a link started it.
  const std::string real = ExecutableRealPath(executablePath);
  std::shared_ptr<RingBuffer> tail = OpenTail(real, ParentPath(real), MakeTailMarker());
  TailFields fields;
  ReadStaticFields(*tail, fields);
  RBClose(*tail);
  const bool silent = MatchSilentParameter(fields.silentParameter, args);
  const std::string name = MainBundleName();

  const std::string master = MakeMasterFolderPath(GetSharedDir(fields.installType), fields.appName);
  const std::string removing = RemovingFolderPath(master);
  if (!Exists(master) && !Exists(removing)) {
    Log("[Remove] %s is not installed: there is no %s\n", fields.appName.c_str(), master.c_str());
    ExitWithStatus(0);
  }
  if (!Confirmed(name, master, silent)) {
    Log("[Remove] Not removed: the removal was cancelled\n");
    ExitWithStatus(1);
  }
  // What an earlier removal left goes first: its name is needed for this one.
  if (Exists(removing)) {
    Log("[Remove] Finishing an earlier removal: %s\n", removing.c_str());
    if (!FinishRemoval(removing)) Fail(name, silent);
  }
  if (Exists(master)) {
    // No start installs while the folder goes: one that is installing finishes first.
    InstallLock lock = InstallLock::Acquire(master);
    if (rename(master.c_str(), removing.c_str()) != 0) {
      Log("[Remove] ***************************** Unable to remove %s: %s\n", master.c_str(),
          std::strerror(errno));
      Fail(name, silent);
    }
    Log("[Remove] Removing %s\n", master.c_str());
    if (!FinishRemoval(removing)) Fail(name, silent);
  }
  Log("[Remove] Removed %s\n", fields.appName.c_str());
  ExitWithStatus(0);
}
