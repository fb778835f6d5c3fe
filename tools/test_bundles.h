// Installer descriptions that tests and benches start from, so that each one states only what it
// changes: the parts (executable, key, updater, runtime, application) and the fixed rest of an
// offline installer. Header-only, for tests and benches; the builder itself never uses it.
#pragma once
#include <string>
#include <string_view>

#include "tools/installer_bundle.h"

namespace bundlekit {

// The versions of every offline installer made by OfflineBundle.
inline constexpr std::string_view kOfflineUpdaterVersion = "5";
inline constexpr std::string_view kOfflineRuntimeVersion = "17";
inline constexpr std::string_view kOfflineAppVersion = "3";
// The update URL that stands for "none": nothing is fetched.
inline constexpr std::string_view kNoUpdateSite = "http://127.0.0.1:0/";

// What an offline installer is made of (named in designated initializers; the runtime is a
// home or an archive made by WriteRuntimeArchive).
struct OfflineParts {
  std::string wrapperExecutable{};
  Bytes privateKeyDer{};
  std::string updaterFolder{};  // with "BrindlexLaunch", "lzma64" and "nativesplash.png"
  std::string runtimeHome{};
  std::string runtimeArchive{};
  std::string applicationFolder{};
  std::string appName{};
  std::string jreName{};  // the "jre_name" dynamic property, the params file's only one
};

// An offline installer of the parts: the versions above, installed per user, no minimum splash
// time, a splash that the params may replace, Java 11 as the least version of a system runtime,
// no update site, every nested archive signed with the parts' key and compressed at preset 0.
inline InstallerBundle OfflineBundle(const OfflineParts& parts) {
  InstallerBundle bundle;
  bundle.wrapperExecutable = parts.wrapperExecutable;
  bundle.tail.appName = parts.appName;
  bundle.tail.appVersion = std::string(kOfflineAppVersion);
  bundle.tail.jreVersion = std::string(kOfflineRuntimeVersion);
  bundle.tail.guVersion = std::string(kOfflineUpdaterVersion);
  bundle.tail.minSplashMs = "0";
  bundle.tail.canOverrideSplash = "1";
  bundle.tail.installType = "perm_user";
  bundle.tail.requiredJavaVersion = "11";
  bundle.tail.updateUrl = std::string(kNoUpdateSite);
  bundle.params = {{"jre_name", parts.jreName}};
  bundle.privateKeyDer = parts.privateKeyDer;
  bundle.updaterFolder = parts.updaterFolder;
  bundle.runtimeHome = parts.runtimeHome;
  bundle.runtimeArchive = parts.runtimeArchive;
  bundle.applicationFolder = parts.applicationFolder;
  bundle.preset = 0;
  return bundle;
}

}  // namespace bundlekit
