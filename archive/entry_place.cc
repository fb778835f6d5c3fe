// Entry path checks and the link-free walk below the destination folder.
#include "archive/entry_place.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/file_ops.h"
#include "support/text.h"

namespace {

std::vector<std::string_view> Components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = end + 1;
  }
  return parts;
}

enum class Kind { kMissing, kLink, kOther };

Kind KindIn(int folderFd, const std::string& name) {
  struct stat info;
  if (fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Kind::kMissing : Kind::kOther;
  }
  return S_ISLNK(info.st_mode) ? Kind::kLink : Kind::kOther;
}

}  // namespace

bool EntryPathStaysInside(std::string_view entryPath) {
  if (!entryPath.empty() && entryPath.front() == '/') return false;
  for (std::string_view part : Components(entryPath)) {
    if (part == "..") return false;
  }
  return true;
}

bool IsLinkIn(const UniqueFd& parent, const std::string& name) {
  return parent.valid() && !name.empty() && KindIn(parent.get(), name) == Kind::kLink;
}

EntryPlace EntryFolders::Prepare(std::string_view entryPath, std::string_view leafSuffix) {
  EntryPlace place;
  if (!root_.valid())
    root_ = UniqueFd(open(destination_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::vector<std::string_view> parts = Components(entryPath);
  // A path that ends in "/" names a folder: every component is a folder on the way, and the
  // leaf stays empty (a file entry there cannot be written).
  const bool namesFolder = !entryPath.empty() && entryPath.back() == '/';
  std::string leaf;
  if (!parts.empty() && !namesFolder) {
    leaf = std::string(parts.back());
    parts.pop_back();
  }
  // The levels this entry shares with the last one are open already.
  std::size_t kept = 0;
  while (kept < levels_.size() && kept < parts.size() && levels_[kept].name == parts[kept]) ++kept;
  levels_.resize(kept);
  std::string made = destination_;  // the joined path of the folder reached so far
  for (std::size_t i = 0; i < kept; ++i) PathAppend(made, levels_[i].name);
  // Below a folder that cannot be opened nothing is made: its contents cannot be checked for
  // links, and the entry's write fails anyway.
  bool unavailable = !root_.valid();
  for (std::size_t i = kept; i < parts.size() && !unavailable; ++i) {
    const int folder = levels_.empty() ? root_.get() : levels_.back().folder.get();
    std::string name(parts[i]);
    PathAppend(made, name);
    Kind kind = KindIn(folder, name);
    if (kind == Kind::kLink) {
      place.status = PlaceStatus::kThroughLink;
      return place;
    }
    // Made inside the folder already open, never through the path: a level swapped for a link
    // after the check cannot move the new folder elsewhere.
    if (kind == Kind::kMissing && MakeFolderAt(folder, name, made) == 0) {
      place.madeFolders.push_back(made);
    }
    int next = openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) {
      if (KindIn(folder, name) == Kind::kLink) {  // swapped in meanwhile
        place.status = PlaceStatus::kThroughLink;
        return place;
      }
      unavailable = true;
      break;
    }
    levels_.push_back({std::move(name), UniqueFd(next)});
  }
  leaf += leafSuffix;
  place.leaf = std::move(leaf);
  if (unavailable) return place;
  // The place holds a descriptor of its own: the kept one moves on with the next entry.
  const int last = levels_.empty() ? root_.get() : levels_.back().folder.get();
  UniqueFd parent(fcntl(last, F_DUPFD_CLOEXEC, 0));
  if (!parent.valid()) return place;
  if (IsLinkIn(parent, place.leaf)) {
    place.status = PlaceStatus::kThroughLink;
    return place;
  }
  place.parent = std::move(parent);
  place.status = PlaceStatus::kReady;
  return place;
}

EntryPlace PrepareEntryPlace(const std::string& destination, std::string_view entryPath,
                             std::string_view leafSuffix) {
  EntryFolders folders(destination);
  return folders.Prepare(entryPath, leafSuffix);
}
