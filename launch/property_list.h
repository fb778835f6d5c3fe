// PropertyList: the launch properties the Java side receives, in their byte format: a run of
// NUL-terminated elements ended by an empty element (two NULs at the end; an empty list is two
// NULs). Keys are "bxstat_" or "bxdyna_" + name; an empty value is stored as the byte 0x04.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t kPropertyListCapacity = 200000;

struct PropertyList {
  std::string bytes = std::string(2, '\0');  // exactly the list's bytes, final NUL pair included
  std::size_t capacity = kPropertyListCapacity;  // appends that would pass it are refused
};

// Bytes before the final two NULs (0 for an empty list, 3 for "a", "b").
std::size_t PropertyListLength(const PropertyList& list);
// false (with a log line, list unchanged) when the result would not fit the capacity. A caller
// that returns its log lines instead of logging them passes `refusals`, which gets the line.
bool AppendListElement(PropertyList& list, std::string_view text);
bool ExtendLastElement(PropertyList& list, std::string_view text);
bool AddStaticProperty(PropertyList& list, std::string_view name, std::string_view value,
                       std::vector<std::string>* refusals = nullptr);
bool AddDynamicProperty(PropertyList& list, std::string_view name, std::string_view value,
                        std::vector<std::string>* refusals = nullptr);
