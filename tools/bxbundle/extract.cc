// bxbundle extract: an archive extracted as the wrapper extracts it, into its destination only
// when it decoded whole and verified.
#include <cstdio>
#include <memory>

#include "tools/bundle_check.h"
#include "tools/bxbundle/command_line.h"

namespace bxbundle {

// Declares the extract command and the work behind it. The options are bound to one shared Options
// object, which the parser fills and the returned function reads once parsing is over. That
// function reads the public key if one was named, hands archive, key and destination to
// ExtractIntoPlace, and turns the outcome into a summary line with status 0 or an error through
// Fail.
Command AddExtractCommand(CLI::App& bxbundle) {
  struct Options {
    std::string archive;
    std::string destination;
    std::string publicKeyPath;
    bundlekit::ExtractOptions extraction;
  };
  // CLI11 keeps references to the fields bound below, and the handler runs after this function has
  // returned. The handler's copy of the pointer keeps the fields alive for both.
  auto options = std::make_shared<Options>();
  CLI::App* command = AddCommand(
      bxbundle, "extract", "Extracts an archive through the system's own extraction chain.",
      "With --public-key the signature is checked as the wrapper checks it. The archive is\n"
      "extracted into a scratch folder beside --to and moved there only when it decoded whole\n"
      "and its signature verified; otherwise nothing reaches --to and the exit status is 1.");
  AddArchiveCheckOptions(command, options->archive, options->publicKeyPath, options->extraction,
                         false);
  command->add_option("--to", options->destination, "destination: an empty or new folder")
      ->type_name("DIR")
      ->required();

  return {command, [options] {
            const Options& o = *options;
            bundlekit::Bytes key;
            // Without --public-key the key stays empty and is passed on that way.
            if (!o.publicKeyPath.empty()) {
              std::optional<bundlekit::Bytes> der = ReadPublicKey("extract", o.publicKeyPath);
              if (!der) return 1;
              key = std::move(*der);
            }
            std::string summary, error;
            if (!bundlekit::ExtractIntoPlace(o.archive, key, o.destination, o.extraction, &summary,
                                             &error)) {
              return Fail("extract", error);
            }
            std::printf("bxbundle extract: %s\n", summary.c_str());
            return 0;
          }};
}

}  // namespace bxbundle
