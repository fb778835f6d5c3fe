// bxbundle bundle: a complete, signed installer bundle (App.app) in one step, described by one
// bundlekit::BundleRequest that the options fill in place; MakeBundle checks it whole before
// any long work and writes the bundle.
//
// Adding an option: give its value a home in BundleRequest (a field of `installer`, its
// InstallerBundle, when the writer takes it as it stands) and add one add_option line below that
// binds the option to that field, with a validator when the value has a form to check. Checks
// that look at files or at several fields together belong in bundlekit::CheckBundleRequest.
#include <algorithm>
#include <filesystem>
#include <memory>

#include "tools/bundle_inputs.h"
#include "tools/bxbundle/command_line.h"

namespace bxbundle {
namespace {

namespace fs = std::filesystem;

// A built executable of this tree (bxbundle is <build>/tools/bxbundle), or empty.
std::string BuiltExecutable(std::string_view relative) {
  std::error_code code;
  fs::path self = fs::read_symlink("/proc/self/exe", code);
  if (code) return {};
  fs::path candidate = self.parent_path().parent_path() / relative;
  return fs::is_regular_file(candidate, code) ? candidate.string() : std::string();
}

CLI::Validator OneOf(std::vector<std::string> choices, std::string message) {
  return CLI::Validator(
      [choices, message](std::string& text) {
        return std::find(choices.begin(), choices.end(), text) != choices.end() ? std::string()
                                                                                : message;
      },
      "");
}

}  // namespace

Command AddBundleCommand(CLI::App& bxbundle) {
  struct Options {
    bundlekit::BundleRequest request;
    std::string keyPath;
    std::string publicKeyPath;
    bool noLauncher = false;
    RuntimeOptions runtime;
  };
  auto options = std::make_shared<Options>();
  bundlekit::BundleRequest& request = options->request;
  bundlekit::InstallerBundle& installer = request.installer;
  bundlekit::TailFields& tail = installer.tail;
  CLI::App* command = AddCommand(
      bxbundle, "bundle", "Makes a complete, signed installer bundle (App.app) in one step.",
      "The bundle: Contents/MacOS/wrapper with the tail behind the marker (or, with --tail-file,\n"
      "Contents/Resources/Tail), the params file, Contents/Info.plist; the tail holds the\n"
      "updater, the runtime (with --runtime or --jlink; without, an online installer that\n"
      "takes a system runtime or downloads one from --update-url, see `bxbundle site`) and the\n"
      "application with its launcher bundle, every nested archive signed with --key.\n"
      "The updater folder holds its launch file \"BrindlexLaunch\" and its files; its splash\n"
      "image and LZMA tool come from --splash / --lzma-tool, else from the folder\n"
      "(nativesplash.png, lzma64), the tool else from xz on PATH.\n"
      "Dynamic properties put first: jre_name, and with an application app_main_class and\n"
      "app_classpath (its jars, the main jar first), which the updater reads to start it.\n"
      "Progress of each archive goes to a terminal's standard error (--quiet: none); into a\n"
      "redirected standard error only with --progress. Nothing is left behind on failure\n"
      "or interruption.");
  command->add_option("--out", request.out, "the bundle to write; must not exist")
      ->type_name("App.app")
      ->required();
  command
      ->add_option("--app-name", tail.appName,
                   "\"App Name\": names the master folder, no '-' or '/'")
      ->type_name("NAME")
      ->required();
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
  command
      ->add_option("--gu", request.updaterFolder,
                   "the updater folder with its launch file (e.g. build/demo/gu)")
      ->type_name("DIR")
      ->required();
  command->add_option("--gu-version", tail.guVersion, "the updater's version (default 1)")
      ->type_name("N");
  command->add_option("--key", options->keyPath, "private key to sign with (from keygen)")
      ->type_name("FILE")
      ->required();
  command
      ->add_option("--public-key", options->publicKeyPath,
                   "the published public key; the signing key must match it")
      ->type_name("FILE");
  command->add_option("--splash", request.splashImage, "the splash image")->type_name("PNG");
  command->add_option("--lzma-tool", request.lzmaTool, "the updater's LZMA tool")
      ->type_name("FILE");
  command
      ->add_option("--install-type", tail.installType, "perm_user (default), perm_all or temporary")
      ->type_name("TYPE")
      ->check(OneOf({"perm_user", "perm_all", "temporary"},
                    "must be perm_user, perm_all or temporary"));
  command
      ->add_option("--silent-parameter", tail.silentParameter,
                   "the argument that makes a run silent")
      ->type_name("ARG");
  command
      ->add_option("--required-java-version", tail.requiredJavaVersion,
                   "the least version of a system runtime")
      ->type_name("V");
  command
      ->add_option("--update-url", tail.updateUrl,
                   "the update site (from `bxbundle site`), or D for --param update_url")
      ->type_name("URL");
  command->add_option("--min-splash-ms", tail.minSplashMs, "\"Min Splash MS\" (default 0)")
      ->type_name("N")
      ->check(NumberIn(0, INT32_MAX, "takes milliseconds, 0 to " + std::to_string(INT32_MAX)));
  command->add_flag_callback(
      "--can-override-splash", [&tail] { tail.canOverrideSplash = "1"; },
      "let a splash_image property replace the splash");
  command
      ->add_option_function<std::string>(
          "--param",
          [&installer](const std::string& value) {
            auto [name, text] = SplitNamedValue(value);
            installer.params.push_back({name, text});
          },
          "a dynamic property; repeatable, kept in order")
      ->type_name("NAME=VALUE")
      ->trigger_on_parse()
      ->allow_extra_args(false)
      ->check(NamedValue("VALUE"));
  command
      ->add_option("--wrapper", installer.wrapperExecutable,
                   "the wrapper executable (default: this build's)")
      ->type_name("FILE");
  CLI::Option* launcher = command
                              ->add_option("--launcher", installer.launcher.executable,
                                           "the launcher executable (default: this build's)")
                              ->type_name("FILE");
  command->add_flag("--no-launcher", options->noLauncher, "no launcher bundle for the application")
      ->excludes(launcher);
  command->add_flag("--tail-file", installer.tailAsResource,
                    "store the tail as Contents/Resources/Tail");
  command->add_option("--bundle-name", installer.bundleName, "CFBundleName (default the app name)")
      ->type_name("NAME");
  command
      ->add_option("--bundle-id", installer.bundleIdentifier,
                   "CFBundleIdentifier (default com.brindlex.app.NAME)")
      ->type_name("ID");
  AddRuntimeOptions(command, options->runtime, request.jreName);

  return {
      command, [options] {
        Options& o = *options;
        bundlekit::BundleRequest& request = o.request;
        bundlekit::InstallerBundle& installer = request.installer;
        if (installer.wrapperExecutable.empty()) {
          installer.wrapperExecutable = BuiltExecutable("wrapper/wrapper");
          if (installer.wrapperExecutable.empty()) {
            return Fail("bundle", "no wrapper executable: give --wrapper FILE");
          }
        }
        if (!o.noLauncher && installer.launcher.executable.empty() && !request.appFolder.empty()) {
          installer.launcher.executable = BuiltExecutable("launcher/launcher");
          if (installer.launcher.executable.empty()) {
            return Fail("bundle", "no launcher executable: give --launcher FILE or --no-launcher");
          }
        }
        if (!RuntimeOf("bundle", o.runtime, &request.runtime)) return 1;
        installer.preset = o.runtime.compression.Apply();
        std::optional<bundlekit::Bytes> key = ReadPrivateKey("bundle", o.keyPath);
        if (!key) return 1;
        installer.privateKeyDer = std::move(*key);
        if (!o.publicKeyPath.empty()) {
          std::optional<bundlekit::Bytes> published = ReadPublicKey("bundle", o.publicKeyPath);
          if (!published) return 1;
          installer.tail.signaturePublicKey = bundlekit::ToHex(*published);
        }
        return RunLongWork(
            "bundle", request.out, o.runtime.progress,
            [&](bundlekit::ProgressLine& progress, std::string* summary, std::string* error) {
              return bundlekit::MakeBundle(request, progress, summary, error);
            });
      }};
}

}  // namespace bxbundle
