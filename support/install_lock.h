// The install lock of a master folder: one start (of the wrapper, or of the updater's native
// helper) at a time decides what to install, installs it and reaches its launch. The lock is
// an flock(2) on the file "BrindlexInstall.lock" in the master folder, so it ends with its
// holder, however that ends: a start that was killed never leaves the folder locked.
// Worker thread only (the wrapper's install flow); the lock is not shared between threads. Its
// descriptor is closed on exec; a child made by fork alone holds the lock with its parent.
#pragma once
#include <string>
#include <string_view>

#include "platform/handles.h"

inline constexpr std::string_view kInstallLockName = "BrindlexInstall.lock";

class InstallLock {
 public:
  InstallLock() = default;
  InstallLock(InstallLock&&) = default;
  InstallLock& operator=(InstallLock&&) = default;

  // Takes the lock of the master folder, waiting (after a log line that says so) while another
  // process holds it. The lock file is made (0644) when missing and opened without following a
  // link. When it can neither be made nor opened (a master folder this user may not write, or
  // none at all) the lock is not held: logged, and the start goes on, since it can then only run
  // what is installed or fail where it would write.
  [[nodiscard]] static InstallLock Acquire(const std::string& masterFolder);

  bool held() const { return file_.valid(); }
  // Gives the lock up (also done when the process ends); a second call does nothing.
  void Release();

 private:
  UniqueFd file_;
};
