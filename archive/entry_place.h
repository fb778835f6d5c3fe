// Where an archive entry lands: entry paths are checked to stay inside the destination folder,
// and the folders on the way are opened one by one without following symbolic links, so that
// nothing is written outside the destination, not even through a link already inside it.
// Used by the unarchiver on the thread that extracts (one place per entry, not shared).
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "platform/handles.h"

// False for an absolute path or one with a ".." component.
[[nodiscard]] bool EntryPathStaysInside(std::string_view entryPath);

enum class PlaceStatus {
  kReady,        // parent is open; leaf is not a link
  kThroughLink,  // a folder on the way, or the leaf, is a symbolic link: refuse the entry
  kUnavailable,  // the destination or a folder on the way cannot be opened (the write will fail)
};

struct EntryPlace {
  PlaceStatus status = PlaceStatus::kUnavailable;
  UniqueFd parent;   // the folder that holds the entry's last component
  std::string leaf;  // the entry's last component; empty when the path names a folder
  std::vector<std::string> madeFolders;  // joined paths of the folders made on the way, in order
};

// Creates every missing folder before the entry's last component (every component when the path
// ends in "/"), each inside its parent's open descriptor (MakeFolderAt: the install mode and the
// chmod log line with the joined path), never through a link, and opens the last folder.
// `leafSuffix` is appended to the leaf (".p2" for pack200 entries) before the leaf is
// checked for being a link.
[[nodiscard]] EntryPlace PrepareEntryPlace(const std::string& destination,
                                           std::string_view entryPath,
                                           std::string_view leafSuffix = {});
// True when `name` inside `parent` exists as a symbolic link.
[[nodiscard]] bool IsLinkIn(const UniqueFd& parent, const std::string& name);
