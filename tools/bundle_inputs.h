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

struct BundleRequest {
  std::string out;  // App.app, must not exist; its folder must
  std::string wrapperExecutable;
  std::string launcherExecutable;  // empty: the application gets no launcher bundle
  std::string appName;
  // The application (optional: without one the updater downloads it).
  std::string appFolder;
  std::string appVersion;
  std::string mainClass;
  std::string mainJar;  // relative to the application folder; holds the main class
  // The class path, relative to the application folder; empty: the main jar, then every other
  // jar below the folder in name order.
  std::vector<std::string> classPath;
  std::vector<std::string> javaOptions;  // JVM options the application starts with
  // The updater: its folder with "BrindlexLaunch"; the splash image and LZMA tool come from the
  // options or the folder itself ("nativesplash.png", "lzma64"); the LZMA tool else from `xz`.
  std::string updaterFolder;
  std::string updaterVersion;
  std::string splashImage;
  std::string lzmaTool;
  Bytes privateKeyDer;       // signs every nested archive (required)
  std::string publicKeyHex;  // optional: the published key, which the signing key must match
  std::optional<RuntimeSource> runtime;  // none: an online installer
  std::string jreName;                   // empty: kDefaultJreName
  std::string installType = "perm_user";
  std::string silentParameter;
  std::string requiredJavaVersion;
  std::string updateUrl;
  std::string minSplashMs = "0";
  bool canOverrideSplash = false;
  std::vector<Param> params;  // the developer's dynamic properties, after the builder's own
  bool tailAsResource = false;
  std::string bundleName;
  std::string bundleIdentifier;
  uint32_t preset = kDefaultPreset;
};

struct SiteRequest {
  std::string
      out;  // the site folder: made when missing (its folder must exist); what it holds stays
  std::optional<RuntimeSource> runtime;
  std::string jreName;  // empty: kDefaultJreName
  Bytes privateKeyDer;
  uint32_t preset = kDefaultPreset;
  // The application and the updater versions to publish, from the same inputs as a bundle: the
  // application with appFolder (appName, appVersion, mainClass, mainJar, classPath, javaOptions,
  // launcherExecutable, installType, ...), the updater with updaterFolder (updaterVersion,
  // splashImage, lzmaTool). Its out, wrapper, runtime, key and preset play no part.
  BundleRequest versions;
};

// The dynamic properties the builder puts first: "jre_name", and with an application
// "app_main_class", "app_classpath" (its class path relative to the application's version
// folder, joined with ":") and one "app_java_option" for each JVM option, which the updater
// reads to start the application. Every application version folder also holds the same in its
// launch file "BrindlexLaunch" (class, class path, JVM options), which the updater prefers.
inline constexpr std::string_view kMainClassParam = "app_main_class";
inline constexpr std::string_view kClasspathParam = "app_classpath";
inline constexpr std::string_view kJavaOptionParam = "app_java_option";

// Each returns false with a one-line reason; `summary` says what was written.
[[nodiscard]] bool MakeBundle(const BundleRequest& request, ProgressLine& progress,
                              std::string* summary, std::string* error);
[[nodiscard]] bool MakeSite(const SiteRequest& request, ProgressLine& progress,
                            std::string* summary, std::string* error);

// The major version of a runtime home from its "release" file ("17.0.2" gives "17", "1.8.0_392"
// gives "8"); nullopt without one.
std::optional<std::string> RuntimeMajorVersion(const std::string& home);
// True when the jar's file names include the class's ("a.b.Main" as "a/b/Main.class").
bool JarHoldsClass(const Bytes& jar, std::string_view mainClass);

}  // namespace bundlekit
