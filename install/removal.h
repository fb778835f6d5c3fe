// The removal of an installed application, the stand-in for dragging a bundle to the Trash:
// `wrapper BXREMOVE_INSTALLATION` (the desktop entry's "Remove" action runs it, and so can a
// user from any copy of the installer). It takes away the master folder and what the desktop
// registration made (ui/desktop_registration.h), and nothing else.
//
// Under the master folder's install lock (a start that is installing finishes first), the
// master folder is renamed to "<master folder>-removing" (no application's master folder can
// have that name: application names hold no "-"), then its registration is undone and the
// folder deleted. A removal cut off at any point is finished by the next one, which
// takes up a "-removing" folder it finds before anything else.
//
// With a display and without the tail's silent parameter among its arguments it asks first, in
// a window; a failure is shown in the failure window. Exit status 0 once nothing of the
// application is left (also when nothing was installed), 1 when something stays or the user
// said no. Main thread, before any other thread starts.
#pragma once
#include <string>
#include <vector>

// The master folder's name while it is being removed.
std::string RemovingFolderPath(const std::string& masterFolder);

// Undoes the registration recorded in the folder and deletes the folder; true once it is gone.
bool FinishRemoval(const std::string& removingFolder);

// args: the command line after the removal argument.
[[noreturn]] void RunRemoval(const std::string& executablePath,
                             const std::vector<std::string>& args);
