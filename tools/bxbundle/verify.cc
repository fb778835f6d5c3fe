// bxbundle verify: exit status 0 only for an archive that extracts whole and whose signature
// verifies, checked by extracting it into a scratch folder that is removed.
#include <cstdio>
#include <memory>

#include "tools/bundle_check.h"
#include "tools/bxbundle/command_line.h"

namespace bxbundle {

Command AddVerifyCommand(CLI::App& bxbundle) {
  struct Options {
    std::string archive;
    std::string publicKeyPath;
    bundlekit::ExtractOptions extraction;
  };
  auto options = std::make_shared<Options>();
  CLI::App* command = AddCommand(
      bxbundle, "verify", "Checks an archive's signature by extracting it into a scratch folder.",
      "Exit status 0 when the archive extracts and its signature verifies, else 1.");
  AddArchiveCheckOptions(command, options->archive, options->publicKeyPath, options->extraction,
                         true);

  return {command, [options] {
            const Options& o = *options;
            std::optional<bundlekit::Bytes> key = ReadPublicKey("verify", o.publicKeyPath);
            if (!key) return 1;
            std::string summary, error;
            if (!bundlekit::VerifyArchive(o.archive, *key, o.extraction, &summary, &error)) {
              return Fail("verify", error);
            }
            std::printf("bxbundle verify: %s\n", summary.c_str());
            return 0;
          }};
}

}  // namespace bxbundle
