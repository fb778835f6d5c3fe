// bxbundle bundle: a complete, signed installer bundle (App.app) in one step, described by one
// bundlekit::BundleRequest that the options fill in place; MakeBundle checks it whole before
// any long work and writes the bundle.
//
// Adding an option: give its value a home in BundleRequest (a field of `installer`, its
// InstallerBundle, when the writer takes it as it stands) and add one add_option line below that
// binds the option to that field, with a validator when the value has a form to check; an input
// that `bxbundle site` publishes too (the application, the updater, the runtime) goes into
// release_options.cc instead, which both commands share. Checks that look at files or at
// several fields together belong in bundlekit::CheckInputs (both commands) or
// bundlekit::CheckBundleRequest (bundles alone).
#include <memory>

#include "tools/bundle_inputs.h"
#include "tools/bxbundle/command_line.h"
#include "tools/bxbundle/release_options.h"

namespace bxbundle {

// Builds the subcommand in two phases that share one Options object. While the command line is
// parsed, the options write their values straight into the request through references. The
// callable in the returned Command then runs after the parse: it fills in the program parts that
// were not named, settles the release options and hands the request to MakeBundle through
// RunLongWork. A step that fails returns 1 before the long work starts, so the order of these
// checks also decides which error the user sees first.
Command AddBundleCommand(CLI::App& bxbundle) {
  struct Options {
    bundlekit::BundleRequest request;
    ReleaseOptions release;
  };
  // Kept on the heap because the option bindings below hold plain references into it and are used
  // long after this function has returned.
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
      "The updater is the built-in one unless --gu names another: bxbundle takes it from its\n"
      "own build (BUILD/updater/gu beside BUILD/tools/bxbundle) or installation\n"
      "(PREFIX/lib/brindlex/updater beside PREFIX/bin/bxbundle, see `cmake --install`), as\n"
      "it takes the wrapper and the launcher. An updater folder holds its launch file\n"
      "\"BrindlexLaunch\" and its files; its splash image and LZMA tool come from --splash /\n"
      "--lzma-tool, else from the folder (nativesplash.png, lzma64), the tool else from xz.\n"
      "Dynamic properties put first: jre_name, and with an application app_main_class,\n"
      "app_classpath (--class-path, default its jars with the main jar first) and one\n"
      "app_java_option per --java-option, which the updater reads to start it; every\n"
      "application version folder also gets them in its launch file BrindlexLaunch.\n"
      "Progress of each archive goes to a terminal's standard error (--quiet: none); into a\n"
      "redirected standard error only with --progress. Nothing is left behind on failure\n"
      "or interruption.");
  command->add_option("--out", request.out, "the bundle to write; must not exist")
      ->type_name("App.app")
      ->required();
  AddReleaseOptions(command, options->release, request, true);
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
  // The message continues the option's name once UsageProblem has dropped the colon:
  // "--min-splash-ms takes milliseconds, 0 to 2147483647".
  command->add_option("--min-splash-ms", tail.minSplashMs, "\"Min Splash MS\" (default 0)")
      ->type_name("N")
      ->check(NumberIn(0, INT32_MAX, "takes milliseconds, 0 to " + std::to_string(INT32_MAX)));
  // A callback instead of a bound bool, because the field takes the text "1". Without the flag the
  // field keeps the value it started with.
  command->add_flag_callback(
      "--can-override-splash", [&tail] { tail.canOverrideSplash = "1"; },
      "let a splash_image property replace the splash");
  // The NamedValue check runs before the callback, so a value without "=" or with an empty name
  // never reaches params. The split is at the first "=": "a=b=c" gives the name "a" and the text
  // "b=c".
  AddRepeatedOption(
      command, "--param",
      [&installer](const std::string& value) {
        auto [name, text] = SplitNamedValue(value);
        installer.params.push_back({name, text});
      },
      "NAME=VALUE", "a dynamic property; repeatable, kept in order")
      ->check(NamedValue("VALUE"));
  command
      ->add_option("--wrapper", installer.wrapperExecutable,
                   "the wrapper executable (default: this build's)")
      ->type_name("FILE");
  command->add_flag("--tail-file", installer.tailAsResource,
                    "store the tail as Contents/Resources/Tail");
  command->add_option("--bundle-name", installer.bundleName, "CFBundleName (default the app name)")
      ->type_name("NAME");
  command
      ->add_option("--bundle-id", installer.bundleIdentifier,
                   "CFBundleIdentifier (default com.brindlex.app.NAME)")
      ->type_name("ID");
  bundlekit::DesktopDeclarations& desktop = installer.desktop;
  AddRepeatedOption(
      command, "--icon", [&desktop](const std::string& file) { desktop.iconFiles.push_back(file); },
      "PNG",
      "the application's icon, 16 to 1024 pixels square; one of 256 or more serves every size "
      "the desktop wants; repeatable (one per size)");
  AddRepeatedOption(
      command, "--url-scheme",
      [&desktop](const std::string& scheme) { desktop.urlSchemes.push_back(scheme); }, "NAME",
      "a URL scheme whose links open the application (myapp for myapp://...); repeatable");
  AddRepeatedOption(
      command, "--categories",
      [&desktop](const std::string& list) {
        // For "Development;Utility" (19 characters) the first pass finds ';' at 11 and stores
        // "Development". The second starts at 12, finds no more ';', takes the size 19 as its end
        // and stores "Utility"; start becomes 20 and the loop stops.
        for (std::size_t start = 0; start <= list.size();) {
          const std::size_t end = std::min(list.find(';', start), list.size());
          // Empty pieces are dropped, so "A;;B;" yields just A and B, and an empty list adds
          // nothing. A repeated --categories appends to what is already there.
          if (end > start) desktop.categories.push_back(list.substr(start, end - start));
          start = end + 1;
        }
      },
      "LIST", "menu categories, ';' between them (Development;Utility)");
  command->add_option("--comment", desktop.comment, "the menu entry's one-line description")
      ->type_name("TEXT");
  // An empty path stands for "not asked for"; the work below tests it to decide whether a
  // self-extracting program is needed.
  command
      ->add_option("--one-file", request.oneFile,
                   "also write the bundle as one file to download and start; must not exist")
      ->type_name("FILE");
  command
      ->add_option("--self-extractor", request.selfExtractor,
                   "the one file's self-extracting program (default: this build's)")
      ->type_name("FILE");

  // Capturing the shared pointer by value keeps the option storage alive, so the returned Command
  // has to be held until the parse and the run are over. The references are taken again from it
  // here, since those of the enclosing function are not captured.
  return {command, [options] {
            Options& o = *options;
            bundlekit::BundleRequest& request = o.request;
            bundlekit::InstallerBundle& installer = request.installer;
            // Looked up after the parse, because only then is it known whether --wrapper was
            // given. An empty result from BuiltPart counts as not found, and the user is told
            // which option supplies the file.
            if (installer.wrapperExecutable.empty()) {
              installer.wrapperExecutable = BuiltPart("wrapper/wrapper", "wrapper");
              if (installer.wrapperExecutable.empty()) {
                return Fail("bundle", "no wrapper executable: give --wrapper FILE");
              }
            }
            // The self-extracting program is looked up just for --one-file, so a plain bundle can
            // still be made where that program is missing. A path given with --self-extractor is
            // left as it is.
            if (!request.oneFile.empty() && request.selfExtractor.empty()) {
              request.selfExtractor = BuiltPart("selfextract/selfextract", "selfextract");
              if (request.selfExtractor.empty()) {
                return Fail("bundle", "no self-extracting program: give --self-extractor FILE");
              }
            }
            // No error line is printed here: reporting the reason is left to SettleReleaseOptions.
            // It has to come before MakeBundle, which gets the same request.
            if (!SettleReleaseOptions("bundle", o.release, request, true)) return 1;
            // Both outputs are named so that the run knows of each; the second is an empty string
            // when --one-file was not given. Capturing by reference works because the request
            // outlives this call, which returns the final exit status.
            return RunLongWork(
                "bundle", std::vector<std::string>{request.out, request.oneFile},
                o.release.runtime.progress,
                [&](bundlekit::ProgressLine& progress, std::string* summary, std::string* error) {
                  return bundlekit::MakeBundle(request, progress, summary, error);
                });
          }};
}

}  // namespace bxbundle
