// How an installed application appears on the Linux desktop, as a bundle in Applications does on
// macOS: a menu entry named by its application id (the bus name of ui/bundle_identity.h) that
// starts its wrapper, its icon in the hicolor theme, a D-Bus service file for its bus name (the
// bus starts it for a call when nothing owns the name), and the default handler for each URL
// scheme its Info.plist declares. Every file written, and each scheme default with the value it
// replaced, is listed in a record kept in the master folder (ui/desktop_record.h), written
// before the files are made, so that a removal takes away exactly what was registered, even
// after a registration or a removal that was cut off.
//
// Places: a per-user install writes into its own data folder ($XDG_DATA_HOME, the folder the
// master folder lies in) and $XDG_CONFIG_HOME/mimeapps.list; an install for all users into the
// system's share folder ("/usr/local/share" when $XDG_DATA_DIRS lists it or is unset, else the
// first absolute folder it lists) and that folder's applications/mimeapps.list. Desktop caches
// (mimeinfo.cache, icon-theme.cache) that already exist are brought up to date with
// update-desktop-database and gtk-update-icon-cache; none is created, and a missing tool is only
// logged. Worker thread (or the removal's main thread); logs through support/log.h.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The wrapper's only argument that removes the installed application (the desktop entry's
// "Remove" action runs it).
inline constexpr std::string_view kRemoveArgument = "BXREMOVE_INSTALLATION";
// The field code of the entry's command line: the URL it is opened with.
inline constexpr std::string_view kOpenUrlFieldCode = "%u";

struct DesktopInstall {
  std::string bundleFolder;  // the bundle kept in the master folder
  std::string executable;    // its wrapper
  std::string record;        // the record's path (in the master folder)
  bool allUsers = false;
  std::string userDataFolder;  // a per-user install's data folder
};

// Registers the bundle (see above); an earlier registration of the same installation is brought
// up to date (files it wrote that are no longer wanted go, scheme defaults it set keep the value
// they replaced). False when the desktop entry could not be written; the rest is best effort.
bool RegisterOnDesktop(const DesktopInstall& install);
// True when the record exists and its desktop entry is in place: a registration that was cut off
// before its entry was written counts as not done.
bool IsRegisteredOnDesktop(const std::string& record);
// Takes away what the record lists: scheme defaults still naming the entry get back the value
// they replaced (or go), the files go, then the record. True once nothing listed is left (also
// without a record).
bool UnregisterFromDesktop(const std::string& record);
