// What a Java developer hands the bundle builder, turned into the parts the installer assembly
// takes (installer_bundle.h): the inputs are checked up front with one-line reasons; the
// updater folder is completed with its splash image and LZMA tool, and the application folder
// with the application splash image that the flow expects ("Brindlex-<app name>-splash.png");
// a runtime is made with the JDK's jlink when asked for; the dynamic properties that the
// updater needs to start the application are added; then the bundle or update site is written.
// Intermediate files live in a scratch folder beside the output, removed whatever the outcome.
// Caller's thread only.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/bundle_writer.h"
#include "tools/installer_bundle.h"
#include "tools/progress_line.h"

namespace bundlekit {

// The JRE name an installer uses when none is given: the name the launcher looks for when the
// master folder holds no override, so the wrapper and the launcher find one runtime.
inline constexpr std::string_view kDefaultJreName = "Mac64JRE";

// A runtime to pack: an existing runtime home, or one made with jlink from a JDK.
struct RuntimeSource {
  std::string home;          // a runtime home with bin/java
  std::string jlinkModules;  // instead: the modules to link ("java.base,java.desktop")
  std::string jdkHome;       // the JDK whose bin/jlink runs; empty: $JAVA_HOME, else jlink on PATH
  std::string version;  // "JRE Version"; empty: the major version of the runtime's release file
};

// One installer bundle as the developer describes it, and what an update site publishes (the
// same description: SiteRequest). What passes into the bundle as it stands lives in `installer`;
// the rest is what MakeBundle turns into the bundle's parts. To add an input, add its field
// where it belongs: a field of InstallerBundle (or TailFields) reaches the writer with no
// further copy.
struct BundleRequest {
  BundleRequest();  // the defaults below

  std::string out;  // App.app, must not exist; its folder must
  // As given: the wrapper (required) and launcher executables (launcher.executable empty: no
  // launcher bundle), the tail's static fields (tail.guVersion "1", tail.minSplashMs "0",
  // tail.canOverrideSplash "0", tail.installType "perm_user"; tail.signaturePublicKey optional,
  // the published key that the signing key must match), the developer's dynamic properties
  // (after the builder's own), the signing key (required), Info.plist's names, the tail's place
  // and the preset. MakeBundle sets the updater, runtime and application folders, the runtime
  // version ("JRE Version") and the progress sink.
  InstallerBundle installer;
  // The application (optional: without one the updater downloads it).
  std::string appFolder;
  std::string mainClass;
  std::string mainJar;  // relative to the application folder; holds the main class
  // The class path, relative to the application folder; empty: the main jar, then every other
  // jar below the folder in name order.
  std::vector<std::string> classPath;
  std::vector<std::string> javaOptions;  // JVM options the application starts with
  // The updater: its folder with "BrindlexLaunch"; the splash image and LZMA tool come from the
  // options or the folder itself ("nativesplash.png", "lzma64"); the LZMA tool else from `xz`.
  // A bundle always has one; a site publishes one only when it is given.
  std::string updaterFolder;
  std::string splashImage;
  std::string lzmaTool;
  std::optional<RuntimeSource> runtime;  // none: an online installer
  std::string jreName;                   // empty: kDefaultJreName
  // A bundle may also be written as one file to download (one_file_installer.h): the file,
  // which must not exist, and the self-extracting program it starts with (required with one).
  std::string oneFile;
  std::string selfExtractor;
};

struct SiteRequest {
  // The site folder: made when missing (its folder must exist); what it holds stays.
  std::string out;
  // What to publish, described as for a bundle: the runtime (runtime, jreName), the application
  // with appFolder (installer.tail.appName and appVersion, mainClass, mainJar, classPath,
  // javaOptions, installer.launcher and the tail fields its launcher tail carries, such as the
  // install type), the updater with updaterFolder (installer.tail.guVersion, splashImage,
  // lzmaTool); installer.privateKeyDer signs, installer.preset compresses, and
  // installer.tail.signaturePublicKey, when given, must match the key. Its out, wrapper and
  // params play no part.
  BundleRequest published;
};

// The checks of a description that bundles and sites share, each failure with its one-line
// reason: names and versions (an app name that is a component name other than the updater's,
// when there is an application), the application's jar, main class, class path and JVM
// options, the JRE name, the runtime home, the key and the public key it must match.
[[nodiscard]] bool CheckInputs(const BundleRequest& request, std::string* error);
// A bundle's checks: the outputs, the wrapper, the self-extracting program, the desktop
// declarations, the app name, then CheckInputs. MakeBundle runs it
// first and checks the updater folder with its splash image and LZMA tool next, all before a
// runtime is made.
[[nodiscard]] bool CheckBundleRequest(const BundleRequest& request, std::string* error);

// The dynamic properties the builder puts first: "jre_name", and with an application
// "app_main_class", "app_classpath" (its class path relative to the application's version
// folder, joined with ":") and one "app_java_option" for each JVM option, which the updater
// reads to start the application. Every application version folder also holds the same in its
// launch file "BrindlexLaunch" (class, class path, JVM options), which the updater prefers.
inline constexpr std::string_view kMainClassParam = "app_main_class";
inline constexpr std::string_view kClasspathParam = "app_classpath";
inline constexpr std::string_view kJavaOptionParam = "app_java_option";

// Each returns false with a one-line reason; `summary` says what was written. The progress line
// shows each archive while it is written. A bundle with a one-file output is assembled in the
// scratch folder and appears with that file, or neither appears.
[[nodiscard]] bool MakeBundle(const BundleRequest& request, ProgressLine& progress,
                              std::string* summary, std::string* error);
[[nodiscard]] bool MakeSite(const SiteRequest& request, ProgressLine& progress,
                            std::string* summary, std::string* error);
// The progress line as the sink of the archive writers (none when the line is off).
ProgressSink ProgressSinkOf(ProgressLine& progress);

// The major version of a runtime home from its "release" file ("17.0.2" gives "17", "1.8.0_392"
// gives "8"); nullopt without one.
std::optional<std::string> RuntimeMajorVersion(const std::string& home);
// True when the jar's file names include the class's ("a.b.Main" as "a/b/Main.class").
bool JarHoldsClass(const Bytes& jar, std::string_view mainClass);

}  // namespace bundlekit
