// The options `bundle` and `site` share (see release_options.h).
#include "tools/bxbundle/release_options.h"

#include <algorithm>
#include <filesystem>

namespace bxbundle {
namespace {

namespace fs = std::filesystem;

// Fills one BundleRequest in two steps. AddReleaseOptions runs before parsing and binds options to
// the fields of the request and of ReleaseOptions, so both objects must outlive the parse.
// SettleReleaseOptions runs after it: it supplies the parts that were not named, using BuiltPart
// to find the updater and the launcher, and reads the key files. The option pointers stored in the
// first step let the second tell an option left out from one that was given.
CLI::Validator OneOf(std::vector<std::string> choices, std::string message) {
  return CLI::Validator(
      [choices = std::move(choices), message = std::move(message)](std::string& text) {
        return std::find(choices.begin(), choices.end(), text) != choices.end() ? std::string()
                                                                                : message;
      },
      "");
}

}  // namespace

std::string BuiltPart(std::string_view inBuild, std::string_view installed, std::string* looked) {
  std::error_code code;
  // The link names the running program's file whatever way it was started. When it cannot be read
  // the result is empty and `looked` is left as it was.
  const fs::path self = fs::read_symlink("/proc/self/exe", code);
  if (code) return {};
  // Drops the program's name and its folder: /opt/x/bin/bxbundle gives /opt/x.
  const fs::path top = self.parent_path().parent_path();
  // The order matters: the build tree's part is taken before an installed one.
  const fs::path candidates[] = {top / inBuild, top / "lib/brindlex" / installed};
  for (const fs::path& candidate : candidates) {
    // With an error code, a path that cannot be examined counts as absent instead of throwing.
    if (fs::exists(candidate, code)) return candidate.string();
  }
  if (looked != nullptr) *looked = candidates[0].string() + " or " + candidates[1].string();
  return {};
}

void AddReleaseOptions(CLI::App* command, ReleaseOptions& options,
                       bundlekit::BundleRequest& request, bool appNameRequired) {
  bundlekit::InstallerBundle& installer = request.installer;
  bundlekit::TailFields& tail = installer.tail;
  command
      ->add_option("--app-name", tail.appName,
                   "\"App Name\": names the master folder, no '-' or '/'")
      ->type_name("NAME")
      ->required(appNameRequired);
  command
      ->add_option("--app-folder", request.appFolder, "the application's folder (jars, resources)")
      ->type_name("DIR");
  command->add_option("--app-version", tail.appVersion, "the application's version (whole number)")
      ->type_name("N");
  command->add_option("--main-class", request.mainClass, "the application's main class")
      ->type_name("CLASS");
  command
      ->add_option("--main-jar", request.mainJar,
                   "the jar holding the main class, relative to --app-folder")
      ->type_name("JAR");
  // The callback form is needed because one argument may hold several entries. It captures
  // `request` by reference, so the request must still exist when the command line is parsed.
  AddRepeatedOption(
      command, "--class-path",
      [&request](const std::string& value) {
        // For \"a.jar:lib/b.jar\" the colon is at 5, so \"a.jar\" is added and start becomes 6. No
        // further colon is found, and the count passed to substr then exceeds what is left, which
        // substr cuts to the rest, \"lib/b.jar\". An empty piece, as in \"a::b\" or after a final
        // colon, is added as an empty entry.
        for (std::size_t start = 0;;) {
          const std::size_t colon = value.find(':', start);
          request.classPath.push_back(value.substr(start, colon - start));
          if (colon == std::string::npos) break;
          start = colon + 1;
        }
      },
      "PATH", "class path relative to --app-folder, ':' between entries; repeatable");
  AddRepeatedOption(
      command, "--java-option",
      [&request](const std::string& value) { request.javaOptions.push_back(value); }, "OPTION",
      "a JVM option of the application (-Xmx512m); repeatable, in order");
  // The option itself is kept, since its count after parsing decides whether the built-in updater
  // is looked for.
  options.updater =
      command
          ->add_option("--gu", request.updaterFolder,
                       "the updater folder (default: the built-in updater, see below)")
          ->type_name("DIR");
  options.updaterVersion =
      command->add_option("--gu-version", tail.guVersion, "the updater's version (default 1)")
          ->type_name("N");
  command->add_option("--key", options.keyPath, "private key to sign with (from keygen)")
      ->type_name("FILE")
      ->required();
  command
      ->add_option("--public-key", options.publicKeyPath,
                   "the published public key; the signing key must match it")
      ->type_name("FILE");
  command->add_option("--splash", request.splashImage, "the splash image")->type_name("PNG");
  command
      ->add_option("--lzma-tool", request.lzmaTool,
                   "the updater's LZMA tool lzma64 (default: its folder's, else xz)")
      ->type_name("FILE");
  command
      ->add_option("--install-type", tail.installType, "perm_user (default), perm_all or temporary")
      ->type_name("TYPE")
      ->check(OneOf({"perm_user", "perm_all", "temporary"},
                    "must be perm_user, perm_all or temporary"));
  CLI::Option* launcher = command
                              ->add_option("--launcher", installer.launcher.executable,
                                           "the launcher executable (default: this build's)")
                              ->type_name("FILE");
  // Naming a launcher and asking for none contradict each other, so giving both is a parse error.
  command->add_flag("--no-launcher", options.noLauncher, "no launcher bundle for the application")
      ->excludes(launcher);
  AddRuntimeOptions(command, options.runtime, request.jreName);
}

// Must run after parsing, because it relies on option counts. It changes the request step by step
// and stops at the first failure, so after false the request may be half filled and the caller has
// to end the command.
bool SettleReleaseOptions(std::string_view command, const ReleaseOptions& options,
                          bundlekit::BundleRequest& request, bool updaterByDefault) {
  bundlekit::InstallerBundle& installer = request.installer;
  const bool updaterNamed = options.updater->count() > 0;
  // Three cases. A site given neither --gu nor --gu-version has no updater. Without --gu, a
  // bundle, or a site given --gu-version, takes the built-in one: for a site with just
  // --gu-version 3, the version's count is 1, so this test fails and the next branch looks it up.
  // With --gu the folder stays as the parser set it.
  if (!updaterByDefault && !updaterNamed && options.updaterVersion->count() == 0) {
    request.updaterFolder.clear();  // a site that publishes no updater
  } else if (!updaterNamed) {
    std::string looked;
    request.updaterFolder = BuiltPart("updater/gu", "updater", &looked);
    if (request.updaterFolder.empty()) {
      Fail(command, "no built-in updater (looked for " + looked + "): give --gu DIR");
      return false;
    }
  }
  // A launcher is looked for just when there is an application to launch, none was named and
  // --no-launcher is absent. A request without an application folder therefore does not fail over
  // a missing launcher.
  if (!options.noLauncher && installer.launcher.executable.empty() && !request.appFolder.empty()) {
    installer.launcher.executable = BuiltPart("launcher/launcher", "launcher");
    if (installer.launcher.executable.empty()) {
      Fail(command, "no launcher executable: give --launcher FILE or --no-launcher");
      return false;
    }
  }
  if (!RuntimeOf(command, options.runtime, &request.runtime)) return false;
  installer.preset = options.runtime.compression.Apply();
  std::optional<bundlekit::Bytes> key = ReadPrivateKey(command, options.keyPath);
  if (!key) return false;
  installer.privateKeyDer = std::move(*key);
  // The published key is optional. It is stored as hex here and is not compared with the signing
  // key in this function.
  if (!options.publicKeyPath.empty()) {
    std::optional<bundlekit::Bytes> published = ReadPublicKey(command, options.publicKeyPath);
    if (!published) return false;
    installer.tail.signaturePublicKey = bundlekit::ToHex(*published);
  }
  return true;
}

}  // namespace bxbundle
