// bxbundle pubkey: the public key file of a private key.
#include <memory>

#include "tools/bundle_writer.h"
#include "tools/bxbundle/command_line.h"

namespace bxbundle {

// Declares the pubkey command. Its function reads the private key, derives the public key from it
// and writes that as text, in the same form keygen uses, so a lost public file can be made again
// from its private key.
Command AddPubkeyCommand(CLI::App& bxbundle) {
  struct Options {
    std::string privatePath;
    std::string publicPath;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  CLI::App* command = AddCommand(bxbundle, "pubkey",
                                 "Writes the public key of a private key (hex text of its DER).");
  command->add_option("--private", options->privatePath, "the private key")
      ->type_name("FILE")
      ->required();
  command->add_option("--public", options->publicPath, "where the public key goes")
      ->type_name("FILE")
      ->required();
  command->add_flag("--force", options->force, "replace an existing file");

  return {command, [options] {
            const Options& o = *options;
            // Writing the public key to the private key's own path would destroy the private key,
            // so this is refused even with --force.
            if (NameOneFile(o.privatePath, o.publicPath)) {
              return Fail("pubkey", "--private and --public name one file");
            }
            std::optional<bundlekit::Bytes> privateDer = ReadPrivateKey("pubkey", o.privatePath);
            if (!privateDer) return 1;
            // The private key is read before this check, so a bad key is reported first. Both come
            // before any write.
            if (RefuseExisting("pubkey", o.force, o.publicPath)) return 1;
            std::string error;
            std::optional<bundlekit::Bytes> publicDer = bundlekit::PublicKeyOf(*privateDer, &error);
            if (!publicDer) return Fail("pubkey", error);
            // Mode 0644 lets others read the file, unlike the 0600 that keygen gives the private
            // key.
            return WriteOutput("pubkey", o.publicPath, bundlekit::PublicKeyFileText(*publicDer),
                               0644, "public key");
          }};
}

}  // namespace bxbundle
