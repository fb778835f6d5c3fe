// bxbundle site: an update-site folder that publishes runtimes, application versions and updater
// versions, described by one bundlekit::SiteRequest whose description is filled by the options
// `bundle` uses for the same inputs (release_options.cc); MakeSite checks it with the bundle's
// own checks and adds to what the folder holds.
#include <memory>

#include "tools/bundle_inputs.h"
#include "tools/bxbundle/command_line.h"
#include "tools/bxbundle/release_options.h"

namespace bxbundle {

// Declares the site command around one SiteRequest. Its own option is the output folder; the rest
// come from AddReleaseOptions, bound to the request's `published` part. After parsing, the
// returned function completes that part with SettleReleaseOptions and then runs MakeSite inside
// RunLongWork, which supplies the progress line and the places for summary and error text.
Command AddSiteCommand(CLI::App& bxbundle) {
  struct Options {
    bundlekit::SiteRequest request;
    ReleaseOptions release;
  };
  auto options = std::make_shared<Options>();
  // A short name for binding the options. The object belongs to `options`, and the handler's copy
  // of that pointer keeps it alive after this function returns.
  bundlekit::SiteRequest& request = options->request;
  CLI::App* command = AddCommand(
      bxbundle, "site",
      "Makes or adds to an update-site folder: runtimes, application and updater versions.",
      "Each component is a version file \"Brindlex-NAME-version.txt\" (the version and a line\n"
      "feed) and a signed archive \"Brindlex-NAME-VERSION-archive.p2.l2\", the names the\n"
      "installer and the updater ask for: the runtime (NAME its --jre-name) with --runtime or\n"
      "--jlink, the application (NAME its --app-name) with --app-folder, the updater (NAME\n"
      "Brindlex) with --gu or --gu-version (--gu-version alone: the built-in updater, found\n"
      "as `bxbundle bundle --help` says). The options are those of `bxbundle bundle` and mean\n"
      "the same: publish a new version with the inputs its installer was made from and a\n"
      "higher --app-version (or --gu-version). What the folder holds stays: an archive of a\n"
      "version already there is kept as it is, each version file is replaced only after its\n"
      "archive is whole, and a version older than the site's is refused. Serve the folder\n"
      "over HTTP(S) at the installers' --update-url; installed copies take a newer version\n"
      "on their next start.");
  command
      ->add_option("--out", request.out,
                   "the site folder; made when missing, what it holds already stays")
      ->type_name("DIR")
      ->required();
  // The name is not required by the parser, because a site may publish a runtime or an updater
  // without an application.
  AddReleaseOptions(command, options->release, request.published, false);

  return {command, [options] {
            // Not const, unlike in the commands that just read their options: settling writes
            // defaults and keys into the request.
            Options& o = *options;
            bundlekit::SiteRequest& request = o.request;
            // The last argument keeps the built-in updater from being published unasked. Failures
            // have already printed their line, so the status is all that is left to return.
            if (!SettleReleaseOptions("site", o.release, request.published, false)) return 1;
            // The inner function captures by reference. What it uses belongs to the shared
            // options, which the handler holds throughout the call.
            return RunLongWork(
                "site", request.out, o.release.runtime.progress,
                [&](bundlekit::ProgressLine& progress, std::string* summary, std::string* error) {
                  return bundlekit::MakeSite(request, progress, summary, error);
                });
          }};
}

}  // namespace bxbundle
