// The launch property list: a run of appends, extensions and properties decided by the input,
// against a small capacity. After every step the list must still be its own byte format: its
// length below the capacity, and the final NUL pair in place.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "launch/property_list.h"

namespace {

// The list's own promise: the bytes end in two NULs and its length is what lies before them.
void CheckList(const PropertyList& list) {
  const std::string& bytes = list.bytes;
  if (bytes.size() < 2 || bytes[bytes.size() - 1] != '\0' || bytes[bytes.size() - 2] != '\0' ||
      PropertyListLength(list) != bytes.size() - 2 || bytes.size() > list.capacity + 2) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInit();
  if (size < 1) return 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  PropertyList list;
  list.capacity = static_cast<unsigned char>(input[0]) * 4u;
  input.remove_prefix(1);
  RunUntilExit([&] {
    // Each step: an operation byte, then a text up to the next 0xff byte (two for properties).
    auto nextText = [&input] {
      const std::size_t end = input.find('\xff');
      std::string_view text = input.substr(0, end);
      input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
      return text;
    };
    while (!input.empty()) {
      const unsigned char op = static_cast<unsigned char>(input[0]) % 4;
      input.remove_prefix(1);
      const std::string_view first = nextText();
      const std::size_t before = list.bytes.size();
      bool added = false;
      switch (op) {
        case 0:
          added = AppendListElement(list, first);
          break;
        case 1:
          added = ExtendLastElement(list, first);
          break;
        case 2:
          added = AddStaticProperty(list, first, nextText());
          break;
        default:
          added = AddDynamicProperty(list, first, nextText());
          break;
      }
      if (!added && list.bytes.size() != before) std::abort();  // a refusal changes nothing
      CheckList(list);
    }
  });
  return 0;
}
