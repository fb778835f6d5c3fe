// The record of an installed version folder: the list of what the folder must hold (each file
// and link below it, with its size), written last into the folder, beside its files, when the
// folder is whole. A start checks it before it takes the folder for installed, so a folder that
// lost or changed a file is installed again instead of being run broken. Folders without a
// record (made by an older build) are judged by the older checks alone.
// The record is the file ".brindlex-record" of the folder, in the record encoding (each field a
// text ended by a NUL): "1" (the format version), the entry count, then for each entry its kind
// ("f" file, "l" symbolic link), its path relative to the folder ("/" between components) and
// its size in bytes (a link's: the length of its target). Written and read only here.
// Used by the installation flow on the worker thread and by the updater's native helper; no
// state is shared.
#pragma once
#include <string>
#include <string_view>

inline constexpr std::string_view kVersionRecordName = ".brindlex-record";

enum class RecordCheck {
  kMatches,  // every entry of the record is there, of its kind and size
  kDiffers,  // an entry is missing or changed, or the record cannot be read: not installed
  kAbsent,   // no record: a folder installed by an older build
};

// Lists the folder (links are recorded, never followed) and writes its record under a passing
// name renamed into place, so a record is always whole. False (logged) when it cannot be
// written; the folder then has no record.
[[nodiscard]] bool WriteVersionRecord(const std::string& folder);
// Compares the folder with its record; the first difference is logged. Files that the record
// does not list (written after the install, such as launch properties files) play no part.
[[nodiscard]] RecordCheck CheckVersionRecord(const std::string& folder);
