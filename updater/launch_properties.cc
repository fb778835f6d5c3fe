// Reading the launch properties file (see launch_properties.h).
#include "updater/launch_properties.h"

#include <fstream>
#include <iterator>

#include "net/update_urls.h"

namespace {

constexpr char kEmptyValue = '\x04';

// The search runs to the end instead of stopping at the first match, which is what lets a later
// value replace an earlier one.
std::optional<std::string> Last(const LaunchProperties& properties, const std::string& key) {
  std::optional<std::string> found;
  for (const auto& [name, value] : properties.items) {
    if (name == key) found = value;
  }
  return found;
}

}  // namespace

std::optional<std::string> LaunchProperties::Static(std::string_view name) const {
  return Last(*this, "bxstat_" + std::string(name));
}

std::optional<std::string> LaunchProperties::Dynamic(std::string_view name) const {
  return Last(*this, "bxdyna_" + std::string(name));
}

std::vector<std::string> LaunchProperties::AllDynamic(std::string_view name) const {
  const std::string key = "bxdyna_" + std::string(name);
  std::vector<std::string> values;
  for (const auto& [item, value] : items) {
    if (item == key) values.push_back(value);
  }
  return values;
}

LaunchProperties ParseLaunchProperties(std::string_view bytes) {
  LaunchProperties properties;
  if (bytes.empty()) return properties;
  std::vector<std::string_view> elements;
  // The text after the last NUL is an element too, even when empty. So "k\0v\0" splits into "k",
  // "v" and "", and the pairing below drops the odd empty one; "k\0v" gives the same single pair.
  for (std::size_t start = 0;;) {
    const std::size_t nul = bytes.find('\0', start);
    elements.push_back(bytes.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  for (std::size_t i = 0; i + 1 < elements.size(); i += 2) {
    std::string value(elements[i + 1]);
    // Only a value that is exactly this one byte means empty; a longer value containing it is kept
    // as it is.
    if (value.size() == 1 && value[0] == kEmptyValue) value.clear();
    properties.items.emplace_back(std::string(elements[i]), std::move(value));
  }
  return properties;
}

std::optional<LaunchProperties> ReadLaunchPropertiesFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a read error gives nullopt. An empty file is a valid one with no properties.
  if (in.bad()) return std::nullopt;
  return ParseLaunchProperties(bytes);
}

std::string ChosenUpdateURL(const LaunchProperties& properties) {
  std::string url = properties.Static("update_url").value_or("");
  if (url == "D") url = properties.Dynamic("update_url").value_or("");
  // The sentinel is compared before the slash is added, so it is tested as it was stored. A static
  // "D" without a dynamic value also ends here as no URL.
  if (url.empty() || IsSentinelUpdateURL(url)) return {};
  if (url.back() != '/') url += '/';
  return url;
}
