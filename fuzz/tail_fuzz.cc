// The tail of a wrapper, read the way the installer reads it: OpenTail finds the tail marker in
// the executable (or falls back to Resources/Tail), a FileReader thread streams it through a ring
// buffer, the eleven static fields are read with their maxima, the public key is decoded and
// imported, and the top-level entries are taken one at a time with ExtractNextEntry into a
// scratch folder. The input is the executable's bytes; when they hold no marker the same bytes
// are the Resources/Tail file, read from the first byte.
#include <cstdint>
#include <filesystem>
#include <string>

#include "archive/signature.h"
#include "archive/unarchiver.h"
#include "fuzz/fuzz_support.h"
#include "stream/records.h"
#include "support/text.h"

namespace {
constexpr std::size_t kPublicKeyMax = 8192;
constexpr std::size_t kUpdateUrlMax = 5000;
constexpr int kStaticFields = 11;
constexpr int kPublicKeyField = 5;  // 0-based index of "Signature Public Key"
constexpr int kUpdateUrlField = 10;
constexpr int kTopLevelEntries = 8;  // five updater entries, a runtime, two of the application
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInit();
  static ScratchFolder scratch("tail");
  const std::string bundle = scratch.Path() + "/App.app";
  std::filesystem::create_directories(bundle + "/Contents/MacOS");
  std::filesystem::create_directories(bundle + "/Contents/Resources");
  std::filesystem::create_directories(scratch.Path() + "/extracted");
  const std::string executable = bundle + "/Contents/MacOS/wrapper";
  WriteWholeFile(executable, {data, size});
  WriteWholeFile(bundle + "/Contents/Resources/Tail", {data, size});

  RunUntilExit([&] {
    ClearLoadedPublicKey();
    std::shared_ptr<RingBuffer> tail =
        OpenTail(executable, bundle + "/Contents/MacOS", MakeTailMarker());
    for (int field = 0; field < kStaticFields; ++field) {
      const std::size_t maximum = field == kPublicKeyField   ? kPublicKeyMax
                                  : field == kUpdateUrlField ? kUpdateUrlMax
                                                             : kDefaultFieldMax;
      std::optional<std::string> text = ReadStringField(*tail, maximum);
      if (field == kPublicKeyField && text && !text->empty()) {
        std::vector<uint8_t> der = HexToBytes(*text, text->size() / 2 + 2);
        SetLoadedPublicKey(LoadPublicKey(der));
      }
    }
    for (int entry = 0; entry < kTopLevelEntries; ++entry) {
      (void)ExtractNextEntry(*tail, scratch.Path() + "/extracted");
    }
    RBClose(*tail);
  });
  ClearLoadedPublicKey();
  scratch.Reset();
  return 0;
}
