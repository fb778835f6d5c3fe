// mimeapps.list edits: the file is kept as its lines, and an edit touches the one key line (and
// an empty group it leaves behind). Keys are compared with the blanks around "=" ignored, as the
// key file rules say; a group may appear more than once, and its first key of a name counts.
#include "platform/mime_apps.h"

#include <algorithm>

namespace {

constexpr std::string_view kDefaultsGroup = "[Default Applications]";

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// The file's lines, each without its line feed; `endsWithNewline` remembers the last one's.
struct Lines {
  std::vector<std::string> lines;
  bool endsWithNewline = true;
};

Lines Split(std::string_view text) {
  Lines out;
  out.endsWithNewline = text.empty() || text.back() == '\n';
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    out.lines.emplace_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

std::string Join(const Lines& lines) {
  std::string out;
  for (size_t i = 0; i < lines.lines.size(); ++i) {
    out += lines.lines[i];
    if (i + 1 < lines.lines.size() || lines.endsWithNewline) out += '\n';
  }
  return out;
}

bool IsGroupHeader(std::string_view line) {
  line = Trim(line);
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

// The value of a "key=value" line when its key is `key`.
std::optional<std::string_view> ValueOf(std::string_view line, std::string_view key) {
  const std::string_view trimmed = Trim(line);
  if (trimmed.empty() || trimmed.front() == '#') return std::nullopt;
  const size_t eq = trimmed.find('=');
  if (eq == std::string_view::npos || Trim(trimmed.substr(0, eq)) != key) return std::nullopt;
  return Trim(trimmed.substr(eq + 1));
}

// Index of the first key line of `type` inside a [Default Applications] group, or npos.
size_t FindKey(const Lines& lines, std::string_view type) {
  bool inDefaults = false;
  for (size_t i = 0; i < lines.lines.size(); ++i) {
    const std::string& line = lines.lines[i];
    if (IsGroupHeader(line)) {
      inDefaults = Trim(line) == kDefaultsGroup;
    } else if (inDefaults && ValueOf(line, type)) {
      return i;
    }
  }
  return std::string::npos;
}

}  // namespace

std::optional<std::string> DefaultApplicationsValue(std::string_view text, std::string_view type) {
  const Lines lines = Split(text);
  const size_t at = FindKey(lines, type);
  if (at == std::string::npos) return std::nullopt;
  return std::string(*ValueOf(lines.lines[at], type));
}

std::optional<std::string> DefaultApplication(std::string_view text, std::string_view type) {
  const std::optional<std::string> value = DefaultApplicationsValue(text, type);
  if (!value) return std::nullopt;
  std::string_view first = *value;
  first = Trim(first.substr(0, first.find(';')));
  if (first.empty()) return std::nullopt;
  return std::string(first);
}

std::string SetDefaultApplicationsValue(std::string_view text, std::string_view type,
                                        std::string_view value) {
  Lines lines = Split(text);
  const std::string keyLine = std::string(type) + "=" + std::string(value);
  if (const size_t at = FindKey(lines, type); at != std::string::npos) {
    lines.lines[at] = keyLine;
    return Join(lines);
  }
  // After the last key line of the first [Default Applications] group.
  auto header = std::find_if(lines.lines.begin(), lines.lines.end(),
                             [](const std::string& line) { return Trim(line) == kDefaultsGroup; });
  if (header == lines.lines.end()) {
    if (!lines.lines.empty() && !Trim(lines.lines.back()).empty()) lines.lines.emplace_back();
    lines.lines.emplace_back(kDefaultsGroup);
    lines.lines.push_back(keyLine);
    lines.endsWithNewline = true;
    return Join(lines);
  }
  auto insertAt = header + 1;
  for (auto it = header + 1; it != lines.lines.end() && !IsGroupHeader(*it); ++it) {
    if (!Trim(*it).empty()) insertAt = it + 1;
  }
  const bool atEnd = insertAt == lines.lines.end();
  lines.lines.insert(insertAt, keyLine);
  if (atEnd) lines.endsWithNewline = true;
  return Join(lines);
}

std::string RemoveDefaultApplicationsKey(std::string_view text, std::string_view type) {
  Lines lines = Split(text);
  const size_t at = FindKey(lines, type);
  if (at == std::string::npos) return std::string(text);
  lines.lines.erase(lines.lines.begin() + static_cast<long>(at));
  // The group the key was in: its header, and the lines up to the next header or the end.
  size_t header = at;
  while (header > 0 && !IsGroupHeader(lines.lines[header - 1])) --header;
  if (header == 0) return Join(lines);
  --header;
  size_t end = header + 1;
  bool holdsLines = false;
  for (; end < lines.lines.size() && !IsGroupHeader(lines.lines[end]); ++end) {
    holdsLines = holdsLines || !Trim(lines.lines[end]).empty();
  }
  if (holdsLines) return Join(lines);
  // An empty group goes, with the blank line that set it apart from the one before.
  size_t begin = header;
  if (begin > 0 && Trim(lines.lines[begin - 1]).empty()) --begin;
  lines.lines.erase(lines.lines.begin() + static_cast<long>(begin),
                    lines.lines.begin() + static_cast<long>(end));
  if (lines.lines.empty()) return std::string();
  return Join(lines);
}
