// bxbundle site: an update-site folder with the runtime's version file and signed archive,
// described by one bundlekit::SiteRequest that the options fill in place (add an option as in
// bundle.cc: a field of the request, or of the BundleRequest it publishes versions from, and
// one line that binds it).
#include <memory>

#include "tools/bundle_inputs.h"
#include "tools/bxbundle/command_line.h"

namespace bxbundle {

Command AddSiteCommand(CLI::App& bxbundle) {
  struct Options {
    bundlekit::SiteRequest request;
    std::string keyPath;
    RuntimeOptions runtime;
  };
  auto options = std::make_shared<Options>();
  bundlekit::SiteRequest& request = options->request;
  CLI::App* command = AddCommand(
      bxbundle, "site",
      "Makes an update-site folder: the runtime's version file and signed archive.",
      "The folder holds \"Brindlex-NAME-version.txt\" (the version and a line feed) and\n"
      "\"Brindlex-NAME-VERSION-archive.p2.l2\", the names an online installer asks for; serve\n"
      "it over HTTP(S) and give its URL to `bxbundle bundle --update-url`.");
  command
      ->add_option("--out", request.out,
                   "the site folder; made when missing, what it holds already stays")
      ->type_name("DIR")
      ->required();
  command->add_option("--key", options->keyPath, "private key to sign with: the installers' key")
      ->type_name("FILE")
      ->required();
  AddRuntimeOptions(command, options->runtime, request.jreName);

  return {command, [options] {
            Options& o = *options;
            bundlekit::SiteRequest& request = o.request;
            if (!RuntimeOf("site", o.runtime, &request.runtime)) return 1;
            request.preset = o.runtime.compression.Apply();
            std::optional<bundlekit::Bytes> key = ReadPrivateKey("site", o.keyPath);
            if (!key) return 1;
            request.privateKeyDer = std::move(*key);
            return RunLongWork(
                "site", request.out, o.runtime.progress,
                [&](bundlekit::ProgressLine& progress, std::string* summary, std::string* error) {
                  return bundlekit::MakeSite(request, progress, summary, error);
                });
          }};
}

}  // namespace bxbundle
