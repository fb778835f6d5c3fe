// The installation's place on the desktop, made at the end of the flow before the launch: the
// wrapper bundle kept in the master folder, as a macOS user keeps the bundle in Applications (a
// downloaded installer may be deleted once it has run), and the desktop registration of that
// kept bundle (ui/desktop_registration.h), whose menu entry starts the wrapper there.
//
// A run that installed something (the EXTRACT path) puts its own bundle in place of the kept one
// and registers again; a run that installed nothing keeps what is there and only makes what is
// missing (no kept bundle yet: an installation older than this step; a registration cut off
// before its desktop entry). Temporary installs are neither kept nor registered: they are made
// to be run, not to stay. Worker thread only.
#pragma once
#include <string>

#include "install/extractor_state.h"
#include "ui/desktop_record.h"  // DesktopRecordPath

// The bundle kept in the master folder for the bundle at `bundleFolder`.
std::string KeptBundlePath(const std::string& masterFolder, const std::string& bundleFolder);

// Copies the bundle tree into a new folder beside `target` and renames it over `target`, so
// the kept bundle is never seen half copied: folders 0755, files 0755 when the source may be
// run and 0644 otherwise (never writable by others), symbolic links as links. With `mayLink`
// (an install of the user's own) a file of the user's that has its mode already is linked
// instead, when both lie on one file system. False (nothing changed at `target`) on a failure.
bool ReplaceKeptBundle(const std::string& bundleFolder, const std::string& target, bool mayLink);

// Keeps the bundle and registers it on the desktop (see above); failures are logged, the run
// goes on.
void PlaceOnDesktop(const ExtractorState& state, bool installedSomething);
