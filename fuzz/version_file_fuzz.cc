// The version file of the runtime download, read as the installer reads it before it names the
// runtime archive: ReadVersionFile, then the refusal of a version that would name a folder
// elsewhere. A version that is read stops before the first line end or space and is at most
// kMaxVersionTextLength characters. The input is the file.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "install/extractor_state.h"
#include "install/runtime_provisioning.h"
#include "support/update_site.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInit();
  static ScratchFolder scratch("version");
  const std::string path = scratch.Path() + "/version.txt";
  WriteWholeFile(path, {data, size});
  RunUntilExit([&] {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    std::string version;
    const VersionFileStatus status = ReadVersionFile(file, version);
    if (file) std::fclose(file);
    if (status == VersionFileStatus::kRead &&
        (version.size() > kMaxVersionTextLength ||
         version.find_first_of(kVersionTextEnds) != std::string::npos)) {
      std::abort();
    }
    RefuseSlashInFolderName("[JREDownload]", "the JRE version", version);
  });
  scratch.Reset();
  return 0;
}
