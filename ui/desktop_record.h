// The record of a desktop registration, "BXApps/DesktopRegistration" in the master folder: what
// the registration wrote (the desktop entry, its icons, the service file) and each URL scheme
// default it set with the value that default replaced. The registration writes it, and reads it
// back when it registers again; the removal reads it to take away exactly that. Its layout,
// names and limits are kept here once for both. Pure text; no state, any thread.
//
// Layout: NUL-terminated texts, "BXDesktopRegistration", "1", then one group per item: "id" id,
// "entry" path, "file" path (repeated), "mimeapps" path, "default" type set-to has-replaced
// ("1" or "0") replaced (repeated).
#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view kDesktopRecordMagic = "BXDesktopRegistration";
inline constexpr std::string_view kDesktopRecordVersion = "1";
// A record read from a file larger than this is not a record.
inline constexpr std::size_t kMaxDesktopRecordBytes = 1 << 20;

// <master folder>/BXApps/DesktopRegistration
std::string DesktopRecordPath(const std::string& masterFolder);

struct SchemeDefault {
  std::string mimeType;                 // "x-scheme-handler/<scheme>"
  std::string setTo;                    // the desktop entry it was set to ("<id>.desktop")
  std::optional<std::string> replaced;  // the value it had before, nullopt when it had none
};
struct DesktopRecord {
  std::string desktopId;
  std::string entry;               // the desktop entry's path
  std::vector<std::string> files;  // the entry, its icons, the service file
  std::string mimeAppsList;        // where the scheme defaults are
  std::vector<SchemeDefault> schemeDefaults;
};

std::string BuildDesktopRecord(const DesktopRecord& record);
// nullopt for text that is not a whole record of this version (cut inside a field, another
// magic or version, a group without its values, an unknown group).
std::optional<DesktopRecord> ReadDesktopRecord(std::string_view text);
