// The launch properties file that the wrapper hands the updater (its first argument): elements
// separated by NUL bytes, key and value in turn, keys "bxstat_" or "bxdyna_" + the name, an
// empty value stored as the byte 0x04. Read once, on the updater's main thread.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct LaunchProperties {
  std::vector<std::pair<std::string, std::string>> items;  // key with its prefix, value; in order

  // The last value of the static or dynamic property of that name (a later one replaces an
  // earlier one, as the wrapper's own reading of repeated names does), or none.
  std::optional<std::string> Static(std::string_view name) const;
  std::optional<std::string> Dynamic(std::string_view name) const;
  // Every value of the dynamic property of that name, in order (repeatable properties).
  std::vector<std::string> AllDynamic(std::string_view name) const;
};

// The properties of the bytes of a launch properties file; an odd last element (a key without
// value) is dropped.
LaunchProperties ParseLaunchProperties(std::string_view bytes);
// nullopt when the file cannot be read.
std::optional<LaunchProperties> ReadLaunchPropertiesFile(const std::string& path);

// The update URL the wrapper itself uses: the static "update_url", or the dynamic one when the
// static is "D"; a "/" appended when missing. Empty for none (no URL, or the sentinel of
// net/update_urls.h that stands for none).
std::string ChosenUpdateURL(const LaunchProperties& properties);
