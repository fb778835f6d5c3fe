// Desktop entry and D-Bus service file texts. Two quoting rules meet in the Exec key of either
// file: the argument quoting (undone by the launcher, or by the bus daemon's shell-like split)
// sits inside the key file's string escapes (undone first, by the key file reader), so in a
// desktop entry a backslash in an argument is written as four backslashes and a double quote as
// two backslashes and the quote.
#include "platform/desktop_entry.h"

#include <cstdint>

namespace {

// The characters after which an Exec argument must be quoted.
constexpr std::string_view kExecReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters a service file argument may hold without quotes.
bool IsPlainServiceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("/._+-,:@=%").find(c) != std::string_view::npos;
}

// Length of the well-formed UTF-8 sequence at text[at], or 0.
size_t Utf8SequenceLength(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t first = byte(at);
  if (first < 0x80) return 1;
  size_t length = 0;
  uint32_t code = 0;
  if ((first & 0xE0) == 0xC0) {
    length = 2;
    code = first & 0x1F;
  } else if ((first & 0xF0) == 0xE0) {
    length = 3;
    code = first & 0x0F;
  } else if ((first & 0xF8) == 0xF0) {
    length = 4;
    code = first & 0x07;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(at + i) & 0x3F);
  }
  static constexpr uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

std::string JoinList(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    for (char c : EscapeKeyFileValue(item)) {
      if (c == ';') out += '\\';
      out += c;
    }
    out += ';';
  }
  return out;
}

std::string ExecValue(const std::vector<std::string>& exec, std::string_view fieldCode) {
  std::string line;
  for (const std::string& argument : exec) {
    if (!line.empty()) line += ' ';
    line += QuoteExecArgument(argument);
  }
  if (!fieldCode.empty()) {
    if (!line.empty()) line += ' ';
    line += fieldCode;
  }
  return EscapeKeyFileValue(line);
}

}  // namespace

std::string QuoteExecArgument(std::string_view argument) {
  std::string percentEscaped;
  for (char c : argument) {
    percentEscaped += c;
    if (c == '%') percentEscaped += '%';
  }
  if (!argument.empty() && argument.find_first_of(kExecReserved) == std::string_view::npos) {
    return percentEscaped;
  }
  std::string quoted = "\"";
  for (char c : percentEscaped) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

std::string EscapeKeyFileValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    switch (value[i]) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case ' ':
        // Leading white space of a value is dropped by the reader unless escaped.
        out += i == 0 ? "\\s" : " ";
        break;
      default:
        out += value[i];
    }
  }
  return out;
}

std::string DesktopText(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    const auto c = static_cast<uint8_t>(text[i]);
    if (length == 1 && (c < 0x20 || c == 0x7F)) {
      out += ' ';
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

std::string DesktopEntryText(const DesktopEntry& entry) {
  std::string text = "[Desktop Entry]\nType=Application\nVersion=1.4\n";
  text += "Name=" + EscapeKeyFileValue(DesktopText(entry.name)) + "\n";
  if (!entry.comment.empty()) {
    text += "Comment=" + EscapeKeyFileValue(DesktopText(entry.comment)) + "\n";
  }
  if (!entry.icon.empty()) text += "Icon=" + EscapeKeyFileValue(entry.icon) + "\n";
  if (!entry.tryExec.empty()) text += "TryExec=" + EscapeKeyFileValue(entry.tryExec) + "\n";
  text += "Exec=" + ExecValue(entry.exec, entry.execFieldCode) + "\n";
  text += "Terminal=false\n";
  if (!entry.categories.empty()) text += "Categories=" + JoinList(entry.categories) + "\n";
  if (!entry.mimeTypes.empty()) text += "MimeType=" + JoinList(entry.mimeTypes) + "\n";
  if (!entry.startupWMClass.empty()) {
    text += "StartupWMClass=" + EscapeKeyFileValue(entry.startupWMClass) + "\n";
  }
  if (!entry.actions.empty()) {
    std::vector<std::string> ids;
    for (const DesktopAction& action : entry.actions) ids.push_back(action.id);
    text += "Actions=" + JoinList(ids) + "\n";
  }
  for (const DesktopAction& action : entry.actions) {
    text += "\n[Desktop Action " + action.id + "]\n";
    text += "Name=" + EscapeKeyFileValue(DesktopText(action.name)) + "\n";
    text += "Exec=" + ExecValue(action.exec, "") + "\n";
  }
  return text;
}

std::optional<std::string> DBusServiceText(std::string_view busName,
                                           const std::vector<std::string>& exec) {
  std::string line;
  for (const std::string& argument : exec) {
    if (argument.find_first_of("\n\r") != std::string::npos) return std::nullopt;
    if (!line.empty()) line += ' ';
    bool plain = !argument.empty();
    for (char c : argument) plain = plain && IsPlainServiceChar(c);
    if (plain) {
      line += argument;
      continue;
    }
    // Inside single quotes nothing is special; a quote ends them, is written escaped, and
    // they open again.
    line += '\'';
    for (char c : argument) {
      if (c == '\'') {
        line += "'\\''";
      } else {
        line += c;
      }
    }
    line += '\'';
  }
  // The daemon reads the value with the key file's backslash escapes before it splits it.
  return "[D-BUS Service]\nName=" + std::string(busName) + "\nExec=" + EscapeKeyFileValue(line) +
         "\n";
}
