// bxbundle keygen: a new RSA key pair for signing archives.
#include <cstdio>
#include <memory>

#include "tools/bundle_writer.h"
#include "tools/bxbundle/command_line.h"

namespace bxbundle {

// Declares the keygen command, whose function runs in three stages: it refuses unsuitable output
// paths, makes the key pair in memory, then writes the two files. The paths come first so that a
// refusal costs no key generation and touches no file. The options live in a shared object that
// the parser fills and the function reads later.
Command AddKeygenCommand(CLI::App& bxbundle) {
  struct Options {
    std::string privatePath;
    std::string publicPath;
    int bits = bundlekit::kDefaultKeyBits;
    bool force = false;
  };
  auto options = std::make_shared<Options>();
  CLI::App* command = AddCommand(
      bxbundle, "keygen", "Makes a new RSA key pair for signing archives.",
      "The private key is written as PKCS #1 DER, readable by its owner only (mode 0600).\n"
      "The public key is written as the hex text of its DER SubjectPublicKeyInfo: the value\n"
      "of the tail's \"Signature Public Key\" (pass the file to tail --public-key).");
  command->add_option("--private", options->privatePath, "where the private key goes")
      ->type_name("FILE")
      ->required();
  command->add_option("--public", options->publicPath, "where the public key goes")
      ->type_name("FILE")
      ->required();
  // One text serves both the help and the validator's message, and it is built from the limits the
  // validator uses, so the three agree when a limit changes.
  const std::string range = "a multiple of 8 from " + std::to_string(bundlekit::kMinKeyBits) +
                            " to " + std::to_string(bundlekit::kMaxKeyBits);
  // The last argument of NumberIn is the step: 2049 is refused wherever the limits lie, because it
  // is no multiple of 8.
  command
      ->add_option("--bits", options->bits,
                   "key size in bits, " + range + " (default " +
                       std::to_string(bundlekit::kDefaultKeyBits) + ")")
      ->type_name("N")
      ->check(NumberIn(bundlekit::kMinKeyBits, bundlekit::kMaxKeyBits, "must be " + range, 8));
  command->add_flag("--force", options->force, "replace existing files");

  return {command, [options] {
            const Options& o = *options;
            // With one file for both, the second write below would replace the new private key
            // with the public key's text. --force does not lift this check.
            if (NameOneFile(o.privatePath, o.publicPath)) {
              return Fail("keygen", "--private and --public name one file");
            }
            // Both paths are examined before a key exists, so an existing public key file also
            // stops the command before the private key is written.
            if (RefuseExisting("keygen", o.force, o.privatePath) ||
                RefuseExisting("keygen", o.force, o.publicPath)) {
              return 1;
            }
            std::string error;
            std::optional<bundlekit::KeyPair> pair = bundlekit::GenerateKeyPair(o.bits, &error);
            if (!pair) return Fail("keygen", error);
            // The public key goes out as text, the private key as raw DER. The private key is
            // written first, and if that fails the public file is not attempted. If the second
            // write fails, the private key file is already in place, and the pubkey command can
            // make the public file from it.
            const std::string text = bundlekit::PublicKeyFileText(pair->publicKeyDer);
            // The private key file is created 0600 and stays so.
            if (!bundlekit::WriteFileAtomically(o.privatePath, pair->privateKeyDer, 0600, &error) ||
                !bundlekit::WriteFileAtomically(
                    o.publicPath, bundlekit::Bytes(text.begin(), text.end()), 0644, &error)) {
              return Fail("keygen", error);
            }
            std::printf(
                "bxbundle keygen: wrote a %d-bit private key to %s (mode 0600) and its public key "
                "to %s\n",
                o.bits, o.privatePath.c_str(), o.publicPath.c_str());
            return 0;
          }};
}

}  // namespace bxbundle
