// PropertyList appends: the worker thread builds the list while it reads the properties, and the
// launch works on its own copy. Every append keeps the list's bytes valid: either the whole
// element (or pair) goes in, or nothing does.
#include "launch/property_list.h"

#include <string>

#include "support/log.h"
#include "support/text.h"

namespace {

constexpr char kEmptyValueMarker = '\x04';
constexpr std::string_view kStaticPrefix = "bxstat_";
constexpr std::string_view kDynamicPrefix = "bxdyna_";

// Elements are NUL-terminated texts: a text from outside ends at its first NUL.
std::string_view AsElementText(std::string_view text) { return text.substr(0, text.find('\0')); }

// Whether `added` more bytes keep the list within its capacity. Values are not logged: they
// may carry what a user would not want in a log file.
bool Fits(const PropertyList& list, std::size_t added, std::string_view what,
          std::vector<std::string>* refusals = nullptr) {
  if (list.bytes.size() + added <= list.capacity) return true;
  std::string line = FormatText(
      "[PropertyList] ***** List full (%zu of %zu bytes): %.*s of %zu bytes not added\n",
      list.bytes.size(), list.capacity, static_cast<int>(what.size()), what.data(), added);
  if (refusals != nullptr) {
    refusals->push_back(std::move(line));
  } else {
    Log("%s", line.c_str());
  }
  return false;
}

// Bytes that AppendListElement adds for a text (separator, element; the final pair moves).
std::size_t AppendedBytes(const PropertyList& list, std::string_view text) {
  const std::size_t element = text.empty() ? 1 : text.size();
  return (PropertyListLength(list) == 0 ? 0 : 1) + element;
}

void AppendUnchecked(PropertyList& list, std::string_view text) {
  const std::size_t length = PropertyListLength(list);
  // Behind the NUL that ends the last element, or at the start of an empty list.
  list.bytes.resize(length == 0 ? 0 : length + 1);
  if (text.empty()) {
    list.bytes.push_back(kEmptyValueMarker);  // an empty element would end the list
  } else {
    list.bytes.append(text);
  }
  list.bytes.append(2, '\0');
}

void ExtendUnchecked(PropertyList& list, std::string_view text) {
  list.bytes.resize(PropertyListLength(list));  // over the first NUL of the final pair
  list.bytes.append(text);
  list.bytes.append(2, '\0');
}

bool AddProperty(PropertyList& list, std::string_view prefix, std::string_view name,
                 std::string_view value, std::vector<std::string>* refusals) {
  name = AsElementText(name);
  value = AsElementText(value);
  // The key: the prefix appended, then the name on the same element; then the value.
  const std::size_t added =
      AppendedBytes(list, prefix) + name.size() + 1 + (value.empty() ? 1 : value.size());
  if (!Fits(list, added, std::string("property ").append(prefix).append(name), refusals)) {
    return false;
  }
  AppendUnchecked(list, prefix);
  ExtendUnchecked(list, name);
  AppendUnchecked(list, value);
  return true;
}

}  // namespace

std::size_t PropertyListLength(const PropertyList& list) {
  const std::size_t end = list.bytes.find(std::string_view("\0\0", 2));
  return end == std::string::npos ? list.bytes.size() : end;
}

bool AppendListElement(PropertyList& list, std::string_view text) {
  text = AsElementText(text);
  if (!Fits(list, AppendedBytes(list, text), "element")) return false;
  AppendUnchecked(list, text);
  return true;
}

bool ExtendLastElement(PropertyList& list, std::string_view text) {
  text = AsElementText(text);
  if (!Fits(list, text.size(), "extension")) return false;
  ExtendUnchecked(list, text);
  return true;
}

bool AddStaticProperty(PropertyList& list, std::string_view name, std::string_view value,
                       std::vector<std::string>* refusals) {
  return AddProperty(list, kStaticPrefix, name, value, refusals);
}

bool AddDynamicProperty(PropertyList& list, std::string_view name, std::string_view value,
                        std::vector<std::string>* refusals) {
  return AddProperty(list, kDynamicPrefix, name, value, refusals);
}
