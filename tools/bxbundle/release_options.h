// The inputs that `bxbundle bundle` and `bxbundle site` share: the application, the updater, the
// runtime, the launcher, the install type and the key, bound to one bundlekit::BundleRequest by
// the same options in both commands and completed in one place after parsing. The checks of
// their values belong to bundlekit::CheckInputs, which both commands' work runs. Also where
// bxbundle finds the parts of its own build that bundles take by default.
#pragma once
#include <string>
#include <string_view>

#include "tools/bxbundle/command_line.h"

namespace bxbundle {

struct ReleaseOptions {
  std::string keyPath;
  std::string publicKeyPath;
  bool noLauncher = false;
  RuntimeOptions runtime;
  CLI::Option* updater = nullptr;         // --gu
  CLI::Option* updaterVersion = nullptr;  // --gu-version
};

// Adds the shared options to `command`, bound to `request` and `options` (both live as long as
// the process). A bundle requires --app-name; a site needs it only with an application.
void AddReleaseOptions(CLI::App* command, ReleaseOptions& options,
                       bundlekit::BundleRequest& request, bool appNameRequired);

// What the request takes when an option was left out, and the key files read: the built-in
// updater for a bundle (`updaterByDefault`) or, for a site, when only --gu-version names one
// (a site without --gu and --gu-version publishes no updater); this build's launcher for an
// application unless --no-launcher; the runtime source and its compression. False after the
// error line.
bool SettleReleaseOptions(std::string_view command, const ReleaseOptions& options,
                          bundlekit::BundleRequest& request, bool updaterByDefault);

// A part of this build that bundles take by default, found from bxbundle's own executable (links
// resolved): in the build tree, <build>/tools/bxbundle finds <build>/<inBuild>; installed with
// `cmake --install` (<prefix>/bin/bxbundle), it finds <prefix>/lib/brindlex/<installed>. Empty
// when neither is there; `looked` then says where it looked.
std::string BuiltPart(std::string_view inBuild, std::string_view installed,
                      std::string* looked = nullptr);

}  // namespace bxbundle
