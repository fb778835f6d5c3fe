// The tail of a wrapper, read the way the installer reads it: OpenTail finds the tail marker in
// the executable (or falls back to Resources/Tail), a FileReader thread streams it through a ring
// buffer, the installer reads the eleven static fields and imports the public key, and the
// top-level entries are taken one at a time with ExtractNextEntry into a
// scratch folder. The input is the executable's bytes; when they hold no marker the same bytes
// are the Resources/Tail file, read from the first byte.
#include <cstdint>
#include <filesystem>
#include <string>

#include "archive/signature.h"
#include "archive/unarchiver.h"
#include "fuzz/fuzz_support.h"
#include "install/properties.h"
#include "stream/records.h"

namespace {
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
    TailFields fields;
    ReadStaticFields(*tail, fields);
    LoadTailPublicKey(fields.signaturePublicKey);
    for (int entry = 0; entry < kTopLevelEntries; ++entry) {
      (void)ExtractNextEntry(*tail, scratch.Path() + "/extracted");
    }
    RBClose(*tail);
  });
  ClearLoadedPublicKey();
  scratch.Reset();
  return 0;
}
