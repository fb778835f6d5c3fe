// The running application's identity: bundle folder, display name, bus name and object path, and
// what its Info.plist declares. Info.plist is read as XML text by a small reader of its tags that
// knows strings, arrays and dictionaries, which is all the system reads; a binary property list
// yields no values.
#include "ui/bundle_identity.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "support/text.h"

namespace {

constexpr std::string_view kFallbackBusPrefix = "com.brindlex.Bundle.";
constexpr size_t kMaxBusName = 255;
constexpr size_t kMaxInfoPlistBytes = 1 << 20;

std::string_view LastComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
bool IsAsciiAlnum(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool IsBusNameChar(char c) { return IsAsciiAlnum(c) || c == '_' || c == '-'; }

void AppendUtf8(std::string& out, uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

// XML character data with its entity and character references replaced; a reference that is
// not well formed stays as written.
std::string DecodeXmlText(std::string_view text) {
  static constexpr std::pair<std::string_view, char> kEntities[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    size_t semicolon = text[i] == '&' ? text.find(';', i) : std::string_view::npos;
    if (semicolon == std::string_view::npos || semicolon - i > 10) {
      out += text[i];
      continue;
    }
    std::string_view name = text.substr(i + 1, semicolon - i - 1);
    bool decoded = false;
    for (auto [entity, c] : kEntities) {
      if (name == entity) {
        out += c;
        decoded = true;
      }
    }
    if (!decoded && name.size() > 1 && name[0] == '#') {
      bool hex = name[1] == 'x' || name[1] == 'X';
      std::string digits(name.substr(hex ? 2 : 1));
      char* end = nullptr;
      unsigned long code = digits.empty() ? 0 : std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
      if (end && *end == '\0' && code > 0 && code <= 0x10FFFF &&
          !(code >= 0xD800 && code <= 0xDFFF)) {
        AppendUtf8(out, static_cast<uint32_t>(code));
        decoded = true;
      }
    }
    if (decoded) {
      i = semicolon;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A property list value as far as this system reads one: strings, arrays and dictionaries, with
// every other kind (numbers, dates, data, booleans) kept as a value of no use.
struct PlistValue {
  enum class Kind { kString, kArray, kDict, kOther };
  Kind kind = Kind::kOther;
  std::string text;               // kString
  std::vector<PlistValue> items;  // kArray; kDict: the values, in file order
  std::vector<std::string> keys;  // kDict: the keys of `items`

  // The first entry of a dictionary with this key.
  const PlistValue* Find(std::string_view key) const {
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) return &items[i];
    }
    return nullptr;
  }
};

// A forgiving reader of the XML form: comments, declarations and stray closing tags are
// skipped, an element left open at the end of the text ends there, and nesting deeper than
// kMaxPlistDepth is read as a value of no use.
class PlistReader {
 public:
  explicit PlistReader(std::string_view xml) : xml_(xml) {}

  // The top-level dictionary (an empty one when there is none).
  PlistValue TopLevelDictionary() {
    Tag tag;
    while (NextTag(tag)) {
      if (!tag.closing && tag.name == "dict") return Value(tag, 0);
    }
    return PlistValue{PlistValue::Kind::kDict, {}, {}, {}};
  }

 private:
  static constexpr int kMaxPlistDepth = 32;

  struct Tag {
    std::string_view name;
    bool closing = false;
    bool empty = false;  // <name/>
  };

  // The next element tag; false at the end of the text.
  bool NextTag(Tag& tag) {
    while ((at_ = xml_.find('<', at_)) != std::string_view::npos) {
      if (xml_.substr(at_, 4) == "<!--") {
        const size_t end = xml_.find("-->", at_ + 4);
        at_ = end == std::string_view::npos ? xml_.size() : end + 3;
        continue;
      }
      const size_t close = xml_.find('>', at_);
      if (close == std::string_view::npos) break;
      std::string_view body = xml_.substr(at_ + 1, close - at_ - 1);
      at_ = close + 1;
      if (body.empty() || body[0] == '?' || body[0] == '!') continue;
      tag.closing = body[0] == '/';
      // "</>" is a closing tag without a name, not an empty element with a name of -1 bytes.
      tag.empty = !tag.closing && body.back() == '/';
      std::string_view name = body.substr(tag.closing ? 1 : 0);
      if (tag.empty) name.remove_suffix(1);
      tag.name = name.substr(0, name.find_first_of(" \t\r\n"));
      return true;
    }
    at_ = xml_.size();
    return false;
  }

  // The character data up to "</name>" (the text's end when it is missing), decoded.
  std::string TextUntilClose(std::string_view name) {
    const std::string close = "</" + std::string(name) + ">";
    size_t end = xml_.find(close, at_);
    const size_t stop = end == std::string_view::npos ? xml_.size() : end;
    std::string text = DecodeXmlText(xml_.substr(at_, stop - at_));
    at_ = end == std::string_view::npos ? xml_.size() : end + close.size();
    return text;
  }

  // The value that the opening tag `open` begins.
  PlistValue Value(const Tag& open, int depth) {
    PlistValue value;
    if (open.name == "string") {
      value.kind = PlistValue::Kind::kString;
      if (!open.empty) value.text = TextUntilClose("string");
      return value;
    }
    const bool dict = open.name == "dict";
    if ((!dict && open.name != "array") || depth >= kMaxPlistDepth) {
      if (!open.empty) (void)TextUntilClose(open.name);  // skipped whole
      return value;
    }
    value.kind = dict ? PlistValue::Kind::kDict : PlistValue::Kind::kArray;
    if (open.empty) return value;
    std::optional<std::string> key;  // a dictionary's key waiting for its value
    Tag tag;
    while (NextTag(tag)) {
      if (tag.closing) {
        if (tag.name == open.name) break;
        continue;  // stray
      }
      if (dict && tag.name == "key") {
        key = tag.empty ? std::string() : TextUntilClose("key");
        continue;
      }
      PlistValue item = Value(tag, depth + 1);
      if (!dict) {
        value.items.push_back(std::move(item));
      } else if (key) {
        value.keys.push_back(std::move(*key));
        value.items.push_back(std::move(item));
        key.reset();
      }
    }
    return value;
  }

  std::string_view xml_;
  size_t at_ = 0;
};

// The top-level dictionary of <bundle>/Contents/Info.plist; nullopt without a readable file.
std::optional<PlistValue> ReadInfoPlist(const std::string& bundleFolder) {
  if (bundleFolder.empty()) return std::nullopt;
  std::ifstream file(PathJoin(bundleFolder, "Contents", "Info.plist"), std::ios::binary);
  if (!file) return std::nullopt;
  std::string xml;
  xml.resize(kMaxInfoPlistBytes + 1);
  file.read(xml.data(), static_cast<std::streamsize>(xml.size()));
  if (file.bad() || static_cast<size_t>(file.gcount()) > kMaxInfoPlistBytes) return std::nullopt;
  xml.resize(static_cast<size_t>(file.gcount()));
  return PlistReader(xml).TopLevelDictionary();
}

std::vector<std::string> StringsOf(const PlistValue* array) {
  std::vector<std::string> strings;
  if (!array || array->kind != PlistValue::Kind::kArray) return strings;
  for (const PlistValue& item : array->items) {
    if (item.kind == PlistValue::Kind::kString) strings.push_back(item.text);
  }
  return strings;
}

// Distinct names give distinct elements: letters and digits stay, every other byte (and a
// leading digit) becomes "_" and two hex digits.
std::string EscapeBusElement(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (IsAsciiAlnum(c) && !(i == 0 && IsAsciiDigit(c))) {
      out += c;
    } else {
      const auto byte = static_cast<uint8_t>(c);
      out += '_';
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out.empty() ? std::string("_") : out;
}

uint32_t Fnv1a(std::string_view text) {
  uint32_t hash = 2166136261u;
  for (char c : text) hash = (hash ^ static_cast<uint8_t>(c)) * 16777619u;
  return hash;
}

std::string FallbackBusName(std::string_view displayName) {
  std::string element = EscapeBusElement(displayName);
  const size_t room = kMaxBusName - kFallbackBusPrefix.size();
  if (element.size() > room) {
    char hash[10];
    std::snprintf(hash, sizeof hash, "_%08X", Fnv1a(displayName));
    element.resize(room - 9);
    element += hash;
  }
  return std::string(kFallbackBusPrefix) + element;
}

// The identifier made fit for the bus, or empty when that cannot be done.
std::string BusNameFromIdentifier(std::string_view identifier) {
  std::string name;
  for (const std::string& element : SplitString(identifier, '.')) {
    if (!name.empty()) name += '.';
    if (IsAsciiDigit(element[0])) name += '_';
    for (char c : element) name += IsBusNameChar(c) ? c : '_';
  }
  return IsValidBusName(name) ? name : std::string();
}

}  // namespace

std::string BundleFolderOfExecutable(std::string_view executablePath) {
  std::string macos = ParentPath(executablePath);
  std::string contents = ParentPath(macos);
  std::string bundle = ParentPath(contents);
  if (LastComponent(macos) != "MacOS" || LastComponent(contents) != "Contents" || bundle.empty()) {
    return {};
  }
  return bundle;
}

std::string MainBundleFolder() {
  std::string path(kMaxPathBytes, '\0');
  ssize_t length = readlink("/proc/self/exe", path.data(), path.size() - 1);
  if (length <= 0) return {};
  path.resize(static_cast<size_t>(length));
  return BundleFolderOfExecutable(path);
}

std::optional<std::string> InfoPlistString(const std::string& bundleFolder, std::string_view key) {
  const std::optional<PlistValue> plist = ReadInfoPlist(bundleFolder);
  const PlistValue* value = plist ? plist->Find(key) : nullptr;
  if (!value || value->kind != PlistValue::Kind::kString) return std::nullopt;
  return value->text;
}

std::vector<std::string> InfoPlistStrings(const std::string& bundleFolder, std::string_view key) {
  const std::optional<PlistValue> plist = ReadInfoPlist(bundleFolder);
  return StringsOf(plist ? plist->Find(key) : nullptr);
}

std::vector<std::string> InfoPlistURLSchemes(const std::string& bundleFolder) {
  std::vector<std::string> schemes;
  const std::optional<PlistValue> plist = ReadInfoPlist(bundleFolder);
  const PlistValue* types = plist ? plist->Find("CFBundleURLTypes") : nullptr;
  if (!types || types->kind != PlistValue::Kind::kArray) return schemes;
  for (const PlistValue& type : types->items) {
    if (type.kind != PlistValue::Kind::kDict) continue;
    for (std::string& scheme : StringsOf(type.Find("CFBundleURLSchemes"))) {
      if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) {
        schemes.push_back(std::move(scheme));
      }
    }
  }
  return schemes;
}

std::string BundleName(const std::string& bundleFolder, std::string_view processName) {
  if (std::optional<std::string> name = InfoPlistString(bundleFolder, "CFBundleName");
      name && !name->empty()) {
    return *name;
  }
  std::string_view folder = LastComponent(bundleFolder);
  if (folder.size() > 4 && folder.ends_with(".app")) folder.remove_suffix(4);
  if (!bundleFolder.empty() && !folder.empty() && folder != "/") return std::string(folder);
  return std::string(processName);
}

std::string MainBundleName() {
  return BundleName(MainBundleFolder(), program_invocation_short_name);
}

std::string RetitleMenuItem(std::string_view title, std::string_view bundleName) {
  std::string out;
  for (size_t i = 0; i < title.size(); ++i) {
    std::string_view rest = title.substr(i);
    if (rest.starts_with("%@")) {
      out += bundleName;
      i += 1;
    } else if (rest.starts_with("%1$@")) {
      out += bundleName;
      i += 3;
    } else if (rest.starts_with("%%")) {
      out += '%';
      i += 1;
    } else {
      out += title[i];
    }
  }
  return out;
}

bool IsValidBusName(std::string_view name) {
  if (name.empty() || name.size() > kMaxBusName) return false;
  int elements = 0;
  for (const std::string& element : SplitString(name, '.')) {
    if (IsAsciiDigit(element[0])) return false;
    for (char c : element) {
      if (!IsBusNameChar(c)) return false;
    }
    ++elements;
  }
  // SplitString skips empty pieces, so count the dots to catch "a..b", ".a" and "a.".
  size_t dots = 0;
  for (char c : name) dots += c == '.';
  return elements >= 2 && dots + 1 == static_cast<size_t>(elements);
}

std::string ApplicationBusName(const std::string& bundleFolder, std::string_view processName) {
  if (std::optional<std::string> identifier = InfoPlistString(bundleFolder, "CFBundleIdentifier")) {
    std::string name = BusNameFromIdentifier(*identifier);
    if (!name.empty()) return name;
  }
  return FallbackBusName(BundleName(bundleFolder, processName));
}

std::string ApplicationObjectPath(std::string_view busName) {
  std::string path = "/";
  for (char c : busName) path += c == '.' ? '/' : c == '-' ? '_' : c;
  return path;
}
