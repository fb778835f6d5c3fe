// Temporary folders of an installation ("BrindlexTemp-..." in the master folder), where each
// component is built before it is renamed to its version folder. Each is made under a fresh name
// that no earlier folder or link can hold (mkdtemp: an existing name is never reused), and held by
// the process that made it (an flock on the folder) until that process ends or lets go. A folder
// that nobody holds is the leftover of a start that was killed or failed; RemoveUnheldTempFolders
// removes those.
// Rule for every caller: make temporary folders and remove unheld ones only while holding the
// master folder's install lock (install_lock.h), so a folder is never removed between its
// creation and its hold. The holds are process-wide, behind one mutex; their descriptors are
// closed on exec, and a child made by fork alone shares them until it releases them.
#pragma once
#include <optional>
#include <string>

// Makes base/BrindlexTemp-<pid>-<random> with the install folder mode and holds it; nullopt
// (logged) when it cannot be made. The name has two "-" only, so no version search picks it.
[[nodiscard]] std::optional<std::string> CreateTempFolder(const std::string& base);
// Lets go of every folder this process holds (they stay where they are).
void ReleaseTempFolders();
// Removes every folder this process holds that still stands under its temporary name (one
// renamed into place is installed and stays), and lets go of them all. Runs by itself when the
// process ends with a failure (AtFailureExit, log.h): a failed step removes what it made.
void RemoveHeldTempFolders();
// Removes every "BrindlexTemp-" entry of the master folder that no running process holds: a
// folder is emptied and removed, anything else under such a name (a link, a file) is unlinked,
// never followed. Returns how many were removed.
int RemoveUnheldTempFolders(const std::string& masterFolder);
