// The desktop registration's record: writer and reader.
#include "ui/desktop_record.h"

#include <utility>

#include "support/text.h"

// Flattens a DesktopRecord into one run of NUL-terminated fields and parses such a run back. The
// reader splits the whole text first and then walks it group by group, taking groups in whatever
// order they come, so writer and reader must agree on how many values follow a kind. A value that
// held a NUL would split in two and shift the fields after it.
std::string DesktopRecordPath(const std::string& masterFolder) {
  return PathJoin(masterFolder, "BXApps", "DesktopRegistration");
}

std::string BuildDesktopRecord(const DesktopRecord& record) {
  std::string text;
  auto field = [&text](std::string_view value) {
    text.append(value);
    text += '\0';
  };
  field(kDesktopRecordMagic);
  field(kDesktopRecordVersion);
  field("id");
  field(record.desktopId);
  field("entry");
  field(record.entry);
  for (const std::string& file : record.files) {
    field("file");
    field(file);
  }
  field("mimeapps");
  field(record.mimeAppsList);
  for (const SchemeDefault& d : record.schemeDefaults) {
    field("default");
    field(d.mimeType);
    field(d.setTo);
    // The flag keeps nullopt apart from an empty replaced value: both write an empty last field.
    field(d.replaced ? "1" : "0");
    field(d.replaced.value_or(""));
  }
  return text;
}

std::optional<DesktopRecord> ReadDesktopRecord(std::string_view text) {
  std::vector<std::string_view> fields;
  while (!text.empty()) {
    const size_t end = text.find('\0');
    if (end == std::string_view::npos) return std::nullopt;  // cut off inside a field
    fields.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  if (fields.size() < 2 || fields[0] != kDesktopRecordMagic || fields[1] != kDesktopRecordVersion) {
    return std::nullopt;
  }
  DesktopRecord record;
  size_t i = 2;
  // By the time this is asked, i is already past the kind. A text ending in "id" has 3 fields and
  // i is 3, so 3 + 1 <= 3 fails and the record is refused.
  auto take = [&](size_t count) { return i + count <= fields.size(); };
  while (i < fields.size()) {
    const std::string_view kind = fields[i++];
    if ((kind == "id" || kind == "entry" || kind == "file" || kind == "mimeapps") && take(1)) {
      const std::string value(fields[i++]);
      if (kind == "id") record.desktopId = value;
      if (kind == "entry") record.entry = value;
      if (kind == "file") record.files.push_back(value);
      if (kind == "mimeapps") record.mimeAppsList = value;
    } else if (kind == "default" && take(4)) {
      SchemeDefault d{std::string(fields[i]), std::string(fields[i + 1]), std::nullopt};
      if (fields[i + 2] == "1") d.replaced = std::string(fields[i + 3]);
      record.schemeDefaults.push_back(std::move(d));
      i += 4;
    } else {
      return std::nullopt;
    }
  }
  return record;
}
