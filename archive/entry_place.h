// Where an archive entry lands: entry paths are checked to stay inside the destination folder,
// and the folders on the way are opened one by one without following symbolic links, so that
// nothing is written outside the destination, not even through a link already inside it.
// Used by the unarchiver on the thread that extracts (one place per entry, and one EntryFolders
// per extraction, neither shared).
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

// The folders of one destination that the last entry was placed in, kept open while entries of
// the same folders follow: an entry walks (and checks for links) only the levels where its path
// leaves the last entry's, so an entry of a folder already reached costs no folder lookups. The
// kept descriptors are the folders that were checked, never a path resolved again.
class EntryFolders {
 public:
  explicit EntryFolders(std::string destination) : destination_(std::move(destination)) {}

  // Creates every missing folder before the entry's last component (every component when the
  // path ends in "/"), each inside its parent's open descriptor (MakeFolderAt: the install mode
  // and the chmod log line with the joined path), never through a link, and opens the last
  // folder. `leafSuffix` is appended to the leaf (".p2" for pack200 entries) before the leaf
  // is checked for being a link.
  [[nodiscard]] EntryPlace Prepare(std::string_view entryPath, std::string_view leafSuffix = {});

 private:
  struct Level {
    std::string name;
    UniqueFd folder;
  };
  std::string destination_;
  UniqueFd root_;              // the destination itself, which may be reached through links
  std::vector<Level> levels_;  // the last entry's folders below it, outermost first
};

// One entry's place without kept folders (EntryFolders::Prepare on a fresh walk).
[[nodiscard]] EntryPlace PrepareEntryPlace(const std::string& destination,
                                           std::string_view entryPath,
                                           std::string_view leafSuffix = {});
// True when `name` inside `parent` exists as a symbolic link.
[[nodiscard]] bool IsLinkIn(const UniqueFd& parent, const std::string& name);
