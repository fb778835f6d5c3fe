// From a developer's inputs to a written installer bundle or update site (see bundle_inputs.h).
#include "tools/bundle_inputs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "support/update_site.h"
#include "tools/one_file_installer.h"
#include "tools/output_file.h"

namespace bundlekit {
namespace {

namespace fs = std::filesystem;

// Eight bytes without a zero among them, so the view made from the literal covers them all. The
// \x89 escape ends at 'P', which is not a hex digit.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Inputs made on the way (the completed updater and application folders, a jlink'ed runtime)
// go into a scratch folder beside the output (".<name>.inputs-XXXXXX"), on its file system.
constexpr std::string_view kInputsTag = "inputs";

// The error_code form makes a missing or unreadable path give false instead of throwing. Links are
// followed, so a link to a regular file counts as a file.
bool IsFile(const std::string& path) {
  std::error_code code;
  return fs::is_regular_file(path, code);
}

bool IsFolder(const std::string& path) {
  std::error_code code;
  return fs::is_directory(path, code);
}

// The output must be new and its folder must exist: checked before any long work.
bool CheckOutput(const std::string& out, std::string* error) {
  if (out.empty()) return Fail(error, "no output given");
  std::error_code code;
  // symlink_status does not follow links, so a dangling link counts as an existing output. A path
  // whose status cannot be read has a type other than not_found and is refused as well.
  if (fs::symlink_status(out, code).type() != fs::file_type::not_found) {
    return Fail(error, "the output exists already: " + out);
  }
  // A bare name such as "setup" has no parent path; it lies in the working folder, which "."
  // stands for.
  fs::path parent = fs::path(out).has_parent_path() ? fs::path(out).parent_path() : fs::path(".");
  if (!IsFolder(parent.string())) {
    return Fail(error, "the output's folder does not exist: " + parent.string());
  }
  return true;
}

// The path of a program on PATH, or empty.
std::string FindOnPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  // The default applies only when PATH is not set at all. A PATH that is set but empty searches
  // nothing and gives an empty result.
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    // With no colon left, the substr above took the whole rest and the loop ends after this
    // folder. Empty parts are skipped: "/a::/b" tries /a and then /b.
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (folder.empty()) continue;
    std::string candidate = std::string(folder) + "/" + std::string(name);
    // access grants X_OK for a searchable folder too, hence the second test.
    if (::access(candidate.c_str(), X_OK) == 0 && IsFile(candidate)) return candidate;
  }
  return {};
}

// The first source that is set decides: jdkHome, then a non-empty JAVA_HOME, then PATH. Once a JDK
// home is chosen, a missing bin/jlink is an error and PATH is not tried. An empty result means
// failure, with the reason in `error`.
std::string JlinkOf(const RuntimeSource& source, std::string* error) {
  std::string jdk = source.jdkHome;
  if (jdk.empty()) {
    if (const char* javaHome = std::getenv("JAVA_HOME"); javaHome != nullptr && *javaHome != 0) {
      jdk = javaHome;
    }
  }
  if (jdk.empty()) {
    std::string onPath = FindOnPath("jlink");
    if (onPath.empty()) {
      Fail(error, "no jlink: give --jdk HOME (a JDK), set JAVA_HOME, or put jlink on PATH");
      return {};
    }
    return onPath;
  }
  std::string jlink = jdk + "/bin/jlink";
  if (!IsFile(jlink)) {
    Fail(error, "the JDK has no bin/jlink: " + jdk);
    return {};
  }
  return jlink;
}

// Checks the source and, for jlink, makes the runtime into the scratch folder; the home to pack.
std::optional<std::string> ProvideRuntime(const RuntimeSource& source, const ScratchFolder& scratch,
                                          ProgressLine& progress, std::string* error) {
  // An empty module list selects a ready runtime. Its home is returned as it is, without a copy,
  // so the packing reads the developer's own folder.
  if (source.jlinkModules.empty()) {
    if (!IsFile(source.home + "/bin/java")) {
      Fail(error, "the runtime home has no bin/java: " + source.home);
      return std::nullopt;
    }
    return source.home;
  }
  const std::string jlink = JlinkOf(source, error);
  if (jlink.empty()) return std::nullopt;
  // jlink creates its output folder itself and refuses one that exists, so nothing may make this
  // folder beforehand.
  const std::string home = scratch.work("runtime");
  const std::string log = scratch.work("jlink.log");
  progress.Note("making a runtime with jlink (" + source.jlinkModules + ")");
  int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  SpawnOptions options;
  options.standardOutput = out;
  // Both output streams of jlink go into one log, so the first line read back on failure is found
  // whichever stream it was written to.
  options.errorToOutput = true;
  pid_t pid = 0;
  int started = SpawnWithOptions({jlink, "--add-modules", source.jlinkModules, "--strip-debug",
                                  "--no-man-pages", "--no-header-files", "--output", home},
                                 &pid, options);
  // The child has its own copy of the descriptor by now; this one is closed on success and failure
  // alike.
  if (out >= 0) ::close(out);
  if (started != 0) {
    Fail(error, "cannot run " + jlink + ": " + std::strerror(started));
    return std::nullopt;
  }
  const int status = WaitProcess(pid);
  // A failed wait, a death by signal and a nonzero exit status all count as failure. WEXITSTATUS
  // has a meaning only after WIFEXITED, so the order of the tests matters.
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // jlink's own first line says what was wrong (e.g. an unknown module).
    std::ifstream reason(log);
    std::string line;
    std::getline(reason, line);
    Fail(error, "jlink failed" + (line.empty() ? std::string() : ": " + line));
    return std::nullopt;
  }
  return home;
}

// A version given by the developer wins over the runtime's release file. Both end at the
// whole-number check, but only the release file's value is shortened first: "17.0.2" there becomes
// 17, while a given version must pass as it stands. `version` may already be written when this
// returns false.
bool SettleRuntimeVersion(const RuntimeSource& source, const std::string& home,
                          std::string* version, std::string* error) {
  if (!source.version.empty()) {
    *version = source.version;
  } else if (std::optional<std::string> major = RuntimeMajorVersion(home)) {
    *version = *major;
  } else {
    return Fail(error, "cannot tell the runtime's version (no JAVA_VERSION in " + home +
                           "/release): give --jre-version");
  }
  if (!IsWholeNumber(*version)) {
    return Fail(error, "the runtime version must be a whole number, not '" + *version + "'");
  }
  return true;
}

bool FileStartsWith(const std::string& path, std::string_view head) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(head.size(), '\0');
  // A file shorter than `head` makes the read fail, so it gives false just like a missing file,
  // and no partly filled buffer is compared.
  return in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) && bytes == head;
}

// Every ".jar" below the application folder, relative and sorted, the main jar first.
std::string ApplicationClasspath(const std::string& folder, const std::string& mainJar) {
  std::vector<std::string> jars;
  std::error_code code;
  // The iterator does not descend into linked folders by default, while a link to a jar file
  // counts as a file. An error on opening the folder or stepping on ends the walk with the jars
  // found so far.
  for (auto it = fs::recursive_directory_iterator(folder, code); !code && it != fs::end(it);
       it.increment(code)) {
    if (!it->is_regular_file(code) || it->path().extension() != ".jar") continue;
    std::string relative = fs::relative(it->path(), folder, code).string();
    if (relative != mainJar) jars.push_back(relative);
  }
  // Directory order differs between file systems; sorting gives the same class path for the same
  // files. With main jar app.jar and the files lib/b.jar and lib/a.jar the result is
  // "app.jar:lib/a.jar:lib/b.jar".
  std::sort(jars.begin(), jars.end());
  std::string classpath = mainJar;
  for (const std::string& jar : jars) classpath += ":" + jar;
  return classpath;
}

// The application's class path, relative to its folder.
std::vector<std::string> ClasspathOf(const BundleRequest& request) {
  // A given class path replaces the search completely and is used in its own order; the main jar
  // is not added to it.
  if (!request.classPath.empty()) return request.classPath;
  std::vector<std::string> entries;
  const std::string joined = ApplicationClasspath(request.appFolder, request.mainJar);
  for (std::size_t start = 0;;) {
    const std::size_t colon = joined.find(':', start);
    // With no colon left the count is npos, which takes the rest. "app.jar:lib/a.jar" has its
    // colon at 7, giving substr(0, 7), then start 8 and the remainder. There is at least one
    // entry, as the joined text begins with the main jar.
    entries.push_back(joined.substr(start, colon == std::string::npos ? colon : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return entries;
}

// Judges the text alone, without looking at the disk. Whole path parts are compared, so
// "lib/..x.jar" passes, while "lib/../x.jar" is refused although it would stay inside the folder.
bool IsRelativeInside(const std::string& path) {
  fs::path relative(path);
  return !path.empty() && !relative.is_absolute() &&
         std::none_of(relative.begin(), relative.end(),
                      [](const fs::path& part) { return part == ".."; });
}

bool CheckApplication(const BundleRequest& request, std::string* error) {
  if (request.appFolder.empty()) {
    // Without a folder, the options that describe an application must be empty too, or they would
    // be dropped without a word. The app name is not among them, since CheckBundleRequest wants it
    // even for a bundle without an application.
    if (!request.installer.tail.appVersion.empty() || !request.mainClass.empty() ||
        !request.mainJar.empty()) {
      return Fail(error, "an app version, main class or main jar needs an application folder");
    }
    if (!request.installer.launcher.executable.empty()) {
      return Fail(error, "a launcher bundle needs an application folder");
    }
    if (!request.classPath.empty() || !request.javaOptions.empty()) {
      return Fail(error, "a class path or JVM options need an application folder");
    }
    return true;
  }
  if (!IsFolder(request.appFolder)) {
    return Fail(error, "the application folder does not exist: " + request.appFolder);
  }
  if (request.installer.tail.appVersion.empty()) {
    return Fail(error, "an application needs its version");
  }
  if (request.mainClass.empty()) return Fail(error, "an application needs its main class");
  if (request.mainJar.empty()) return Fail(error, "an application needs its main jar");
  fs::path jar(request.mainJar);
  if (jar.is_absolute() ||
      std::any_of(jar.begin(), jar.end(), [](const fs::path& part) { return part == ".."; })) {
    return Fail(error, "the main jar is named relative to the application folder, not '" +
                           request.mainJar + "'");
  }
  const std::string jarPath = request.appFolder + "/" + request.mainJar;
  if (!IsFile(jarPath)) {
    return Fail(error, "the main class jar is missing: " + jarPath);
  }
  // The jar is read whole because both tests below work on its bytes: the first four for the
  // format, all of them for the class name.
  std::optional<Bytes> bytes = ReadWholeFile(jarPath, error);
  if (!bytes) return false;
  // These four bytes open a zip entry's local header. The size test comes first so that the
  // comparison cannot run past the end of a tiny file.
  if (bytes->size() < 4 || !std::equal(bytes->begin(), bytes->begin() + 4, "PK\x03\x04")) {
    return Fail(error, "the main class jar is not a jar: " + jarPath);
  }
  if (!JarHoldsClass(*bytes, request.mainClass)) {
    return Fail(error, "the main class " + request.mainClass + " is not in " + jarPath);
  }
  const std::string& launcher = request.installer.launcher.executable;
  if (!launcher.empty() && !IsFile(launcher)) {
    return Fail(error, "the launcher executable is missing: " + launcher);
  }
  for (const std::string& entry : request.classPath) {
    // JoinedClasspath puts the entries together with ':', so an entry holding one would come out
    // as two.
    if (!IsRelativeInside(entry) || entry.find(':') != std::string::npos) {
      return Fail(error,
                  "a class path entry is named relative to the application folder, "
                  "without ':' or '..', not '" +
                      entry + "'");
    }
  }
  for (const std::string& option : request.javaOptions) {
    if (!option.starts_with("-")) {
      return Fail(error, "a JVM option begins with '-', not '" + option + "'");
    }
  }
  return true;
}

// The content decides, not the file's extension: a JPEG renamed to .png is refused.
bool CheckSplashImage(const std::string& path, std::string* error) {
  if (!IsFile(path)) return Fail(error, "the splash image is missing: " + path);
  if (!FileStartsWith(path, kPngSignature)) {
    return Fail(error, "the splash image is not a PNG file: " + path);
  }
  return true;
}

// `staged`: links to every entry of `folder`, with `extras` (name, file) added or put in place
// of the folder's own entries of those names; the archive writer follows the links, and the
// developer's folder is never changed.
bool LinkFolder(const std::string& folder, const std::string& staged,
                const std::vector<std::pair<std::string, std::string>>& extras,
                std::string* error) {
  std::error_code code;
  fs::create_directory(staged, code);
  auto link = [&](const fs::path& target, const std::string& name) {
    // The targets are made absolute because a relative link target is resolved from the folder
    // that holds the link, not from the working folder. Once a link has failed, the later ones are
    // skipped, so its error is still in `code` at the end.
    if (!code) fs::create_symlink(fs::absolute(target, code), fs::path(staged) / name, code);
  };
  // Only top-level entries are linked; a subfolder is one link to the whole of it. An extra can
  // therefore replace a top-level name, but nothing deeper.
  for (const auto& item : fs::directory_iterator(folder, code)) {
    const std::string name = item.path().filename().string();
    // An entry that an extra replaces has to be left out here, since create_symlink fails on a
    // name that is already taken.
    const bool replaced = std::any_of(extras.begin(), extras.end(),
                                      [&](const auto& extra) { return extra.first == name; });
    if (!replaced) link(item.path(), name);
  }
  for (const auto& [name, target] : extras) link(target, name);
  if (code) return Fail(error, "cannot prepare the files of " + folder + ": " + code.message());
  return true;
}

// The updater folder with its splash image and LZMA tool (links in the scratch folder).
std::optional<std::string> CompleteUpdater(const BundleRequest& request,
                                           const ScratchFolder& scratch, std::string* splashUsed,
                                           std::string* error) {
  const std::string& folder = request.updaterFolder;
  if (!IsFolder(folder)) {
    Fail(error, "the updater folder does not exist: " + folder);
    return std::nullopt;
  }
  if (!IsFile(folder + "/" + std::string(kLaunchFileName))) {
    Fail(error,
         "the updater folder has no launch file " + std::string(kLaunchFileName) + ": " + folder);
    return std::nullopt;
  }
  std::string splash = request.splashImage;
  if (splash.empty()) splash = folder + "/" + std::string(kNativeSplashName);
  // This hint is for the case that no image was named. A named image that is missing gets its own
  // message from CheckSplashImage.
  if (request.splashImage.empty() && !IsFile(splash)) {
    Fail(error, "no splash image: give --splash PNG or put nativesplash.png in " + folder);
    return std::nullopt;
  }
  if (!CheckSplashImage(splash, error)) return std::nullopt;
  *splashUsed = splash;
  // The request's tool comes first, then the one in the updater folder, then xz on PATH. A named
  // tool that is not a file is an error and does not fall through to the others.
  std::string tool = request.lzmaTool;
  if (tool.empty() && IsFile(folder + "/" + std::string(kLzmaToolName))) {
    tool = folder + "/" + std::string(kLzmaToolName);
  }
  if (tool.empty()) tool = FindOnPath("xz");
  if (tool.empty() || !IsFile(tool)) {
    Fail(error, tool.empty() ? "no LZMA tool: give --lzma-tool FILE (xz is not on PATH)"
                             : "the LZMA tool is missing: " + tool);
    return std::nullopt;
  }

  // Both extras are linked even when they come from the updater folder itself; the folder's own
  // entries of those names are then left out, and the links lead to the same files.
  const std::string staged = scratch.work("updater");
  if (!LinkFolder(folder, staged,
                  {{std::string(kNativeSplashName), splash}, {std::string(kLzmaToolName), tool}},
                  error)) {
    return std::nullopt;
  }
  return staged;
}

// The application folder as the flow expects it: with the application's splash image
// "Brindlex-<app name>-splash.png" (the bundle's splash unless the folder has its own), and its
// launch file "BrindlexLaunch", which tells the updater how this version starts.
std::optional<std::string> CompleteApplication(const BundleRequest& request,
                                               const std::string& splash,
                                               const ScratchFolder& scratch, std::string* error) {
  LaunchFile launch;
  launch.mainClass = request.mainClass;
  launch.appName = request.installer.tail.appName;
  // The same function feeds JoinedClasspath, so the launch file and the bundle's class path
  // parameter list the same entries in the same order.
  launch.classpath = ClasspathOf(request);
  launch.appJvmOptions = request.javaOptions;
  std::optional<Bytes> launchBytes = BuildLaunchFile(launch, error);
  // The launch file is written under a name of its own beside the staged folder, because
  // LinkFolder makes nothing but links. The link then gives it the name the updater looks for.
  const std::string launchPath = scratch.work("application-launch");
  if (!launchBytes || !WriteFileAtomically(launchPath, *launchBytes, 0644, error)) {
    return std::nullopt;
  }
  // The generated launch file takes the place of one in the application folder, whereas the splash
  // image is added only when the folder has none of that name.
  std::vector<std::pair<std::string, std::string>> extras = {
      {std::string(kLaunchFileName), launchPath}};
  const std::string name = "Brindlex-" + request.installer.tail.appName + "-splash.png";
  // `splash` may be empty only when the folder has its own image; MakeSite makes sure of that
  // before it calls this.
  if (!IsFile(request.appFolder + "/" + name)) extras.emplace_back(name, splash);
  const std::string staged = scratch.work("application");
  if (!LinkFolder(request.appFolder, staged, extras, error)) return std::nullopt;
  return staged;
}

std::string JoinedClasspath(const BundleRequest& request) {
  std::string joined;
  for (const std::string& entry : ClasspathOf(request)) {
    joined += (joined.empty() ? "" : ":") + entry;
  }
  return joined;
}

// The sum goes into the summary texts alone, so an error ends the walk with what was counted so
// far and fails nothing.
uint64_t TreeBytes(const std::string& path) {
  uint64_t total = 0;
  std::error_code code;
  for (auto it = fs::recursive_directory_iterator(path, code); !code && it != fs::end(it);
       it.increment(code)) {
    if (it->is_regular_file(code)) total += it->file_size(code);
  }
  return total;
}

// The checks, the bundle and the site all take the name from here, so the default that is
// validated is also the one that is written.
std::string JreNameOf(const std::string& given) {
  return given.empty() ? std::string(kDefaultJreName) : given;
}

}  // namespace

std::optional<std::string> RuntimeMajorVersion(const std::string& home) {
  std::ifstream release(home + "/release");
  std::string line;
  while (std::getline(release, line)) {
    constexpr std::string_view key = "JAVA_VERSION=";
    if (!line.starts_with(key)) continue;
    // The quotes are removed, then a leading "1.": "1.8.0_392" becomes 8.0_392 and, cut at the
    // first non-digit, 8. "17.0.2" gives 17.
    std::string value = line.substr(key.size());
    value.erase(std::remove(value.begin(), value.end(), '"'), value.end());
    if (value.starts_with("1.")) value.erase(0, 2);  // "1.8.0_392": Java 8
    std::size_t end = value.find_first_not_of("0123456789");
    // For a value of digits alone, such as "21", `end` is npos and substr keeps all of it. A value
    // that does not begin with a digit becomes empty and gives no version.
    value = value.substr(0, end);
    if (value.empty()) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

// Turns com.example.Main into com/example/Main.class and searches the raw bytes for it without
// parsing the zip entries. A nested class has to be given with its '$', as in
// com.example.Outer$Main, because each dot becomes a slash.
bool JarHoldsClass(const Bytes& jar, std::string_view mainClass) {
  if (mainClass.empty()) return false;
  std::string name(mainClass);
  std::replace(name.begin(), name.end(), '.', '/');
  name += ".class";
  // Zip stores every file name uncompressed in its headers and central directory.
  return std::search(jar.begin(), jar.end(), name.begin(), name.end()) != jar.end();
}

BundleRequest::BundleRequest() {
  // Defaults for fields a developer may leave alone; a caller overwrites them after construction.
  // MakeSite can meet an empty updater version only when a caller has cleared this one.
  installer.tail.guVersion = "1";
  installer.tail.minSplashMs = "0";
  installer.tail.canOverrideSplash = "0";
  installer.tail.installType = "perm_user";
}

ProgressSink ProgressSinkOf(ProgressLine& progress) {
  if (progress.mode() == ProgressMode::kOff) return {};
  // The sink holds a reference, so the ProgressLine has to outlive each bundle or archive call
  // that is given it. When progress is off, the empty sink above is returned instead.
  return [&progress](const ArchiveProgress& report) {
    progress.Update(report.archive, report.bytesIn, report.contentBytes, report.bytesOut,
                    report.done);
  };
}

// The checks that a bundle and a site have in common. They read files but write nothing, so a
// refusal here costs no clean-up and comes before any runtime is made or archive packed.
bool CheckInputs(const BundleRequest& request, std::string* error) {
  const InstallerBundle& installer = request.installer;
  // A copy, so that the runtime's version can be set for the checks while the request stays as it
  // was. That version may still be empty here; SettleRuntimeVersion finds it later.
  TailFields tail = installer.tail;
  if (request.runtime) tail.jreVersion = request.runtime->version;
  // The names are checked when there is an application or a name was given. A site that publishes
  // a runtime alone has neither and needs only its versions checked.
  if (!request.appFolder.empty() || !tail.appName.empty()) {
    if (!CheckTailNamesAndVersions(tail, error)) return false;
    // The updater's version folders carry its component name: an application of that name
    // would share them.
    if (tail.appName == kUpdaterComponent) {
      return Fail(error, "the app name cannot be \"" + std::string(kUpdaterComponent) +
                             "\", the updater's own name");
    }
  } else if (!CheckTailVersions(tail, error)) {
    return false;
  }
  if (!CheckApplication(request, error)) return false;
  if (installer.privateKeyDer.empty()) return Fail(error, "no signing key given");
  const std::string jreName = JreNameOf(request.jreName);
  if (!IsValidComponentName(jreName)) {
    return Fail(error, "the JRE name must be a name without '-' or '/', not '" + jreName + "'");
  }
  // A ready runtime can be checked at once. With jlink there is no home to look at yet, and
  // ProvideRuntime judges the result by jlink's exit status.
  if (request.runtime && request.runtime->jlinkModules.empty() &&
      !IsFile(request.runtime->home + "/bin/java")) {
    return Fail(error, "the runtime home has no bin/java: " + request.runtime->home);
  }
  // A mismatched key is found before the runtime is made.
  if (!tail.signaturePublicKey.empty()) {
    // The keys are compared as bytes after decoding, not as hex text. A public key that is not
    // valid hex counts as a mismatch, and without a public key the test is skipped.
    std::optional<Bytes> derived = PublicKeyOf(installer.privateKeyDer, error);
    if (!derived) return false;
    std::optional<Bytes> given = FromHex(tail.signaturePublicKey);
    if (!given || *given != *derived) {
      return Fail(error, "the signing key does not match the public key");
    }
  }
  return true;
}

bool CheckBundleRequest(const BundleRequest& request, std::string* error) {
  if (!CheckOutput(request.out, error)) return false;
  const std::string& wrapper = request.installer.wrapperExecutable;
  if (!IsFile(wrapper)) return Fail(error, "the wrapper executable is missing: " + wrapper);
  if (!request.oneFile.empty()) {
    if (!CheckOutput(request.oneFile, error)) return false;
    // Neither output exists at this point, so they can be compared only as text. Normalizing makes
    // "dist/./setup" and "dist/setup" equal.
    if (fs::path(request.oneFile).lexically_normal() == fs::path(request.out).lexically_normal()) {
      return Fail(error, "the one file and the bundle cannot have one name: " + request.out);
    }
    if (!IsFile(request.selfExtractor)) {
      return Fail(error, "the self-extracting program is missing: " + request.selfExtractor);
    }
  }
  if (!CheckDesktopDeclarations(request.installer.desktop, error)) return false;
  // The builder writes these from the application's options, and the application's launch file
  // says the same; a second value would start it differently in each updater.
  const std::pair<std::string_view, std::string_view> own[] = {{kMainClassParam, "--main-class"},
                                                               {kClasspathParam, "--class-path"},
                                                               {kJavaOptionParam, "--java-option"}};
  // MakeBundle appends the request's parameters behind the ones it writes itself, so a name given
  // here as well would end up in the bundle twice.
  for (const Param& param : request.installer.params) {
    for (const auto& [name, option] : own) {
      if (param.name == name) {
        return Fail(error, "the property " + param.name + " is written from " +
                               std::string(option) + ", not given as a parameter");
      }
    }
  }
  // A bundle names its application (the master folder's name) also when it carries none.
  return CheckTailNamesAndVersions(request.installer.tail, error) && CheckInputs(request, error);
}

// The bundle assembled in the scratch folder, the one file made from it and moved into place
// (copied when it lies on another file system), then the bundle: a failure before the bundle
// is published leaves neither.
bool WriteBundleAndOneFile(const InstallerBundle& bundle, const BundleRequest& request,
                           ScratchFolder& scratch, std::string* error) {
  if (!WriteInstallerBundle(bundle, scratch.result(), error)) return false;
  const std::string made = scratch.work("one-file");
  if (!WriteOneFileInstaller(scratch.result(), request.selfExtractor, made, bundle.preset, error)) {
    return false;
  }
  // RENAME_NOREPLACE makes the kernel refuse the move when something took the name after
  // CheckOutput ran, where a plain rename would overwrite it.
  if (::renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, request.oneFile.c_str(), RENAME_NOREPLACE) !=
      0) {
    // EXDEV is the one error with a way round: the scratch folder lies beside request.out, and the
    // one file may belong on another file system. The copy goes into a second scratch folder
    // beside its target, so a half-written file never bears the final name.
    if (errno != EXDEV) return Fail(error, SystemError("cannot create " + request.oneFile));
    ScratchFolder beside;
    if (!beside.Create(request.oneFile, kInputsTag, error)) return false;
    std::error_code code;
    fs::copy_file(made, beside.result(), code);
    if (code) return Fail(error, "cannot write " + request.oneFile + ": " + code.message());
    if (!beside.Publish(request.oneFile, error)) return false;
  }
  // The one file already stands under its final name here, outside the scratch folder, so it has
  // to be unlinked by hand when the bundle cannot follow it.
  if (!scratch.Publish(request.out, error)) {
    ::unlink(request.oneFile.c_str());
    return false;
  }
  return true;
}

bool MakeBundle(const BundleRequest& request, ProgressLine& progress, std::string* summary,
                std::string* error) {
  if (!CheckBundleRequest(request, error)) return false;
  // The staged updater and application folders, and a runtime made by jlink, lie in this scratch
  // folder, so it has to stay until the bundle is written.
  ScratchFolder scratch;
  if (!scratch.Create(request.out, kInputsTag, error)) return false;
  std::string splash;
  std::optional<std::string> updater = CompleteUpdater(request, scratch, &splash, error);
  if (!updater) return false;
  std::optional<std::string> application;
  if (!request.appFolder.empty()) {
    application = CompleteApplication(request, splash, scratch, error);
    if (!application) return false;
  }

  // The work goes on in a copy, because the folders and the runtime version filled in below differ
  // from what the request holds.
  InstallerBundle bundle = request.installer;
  bundle.updaterFolder = *updater;
  bundle.applicationFolder = application.value_or("");
  if (request.runtime) {
    std::optional<std::string> home = ProvideRuntime(*request.runtime, scratch, progress, error);
    // The settled version goes straight into the bundle's tail, and the summary reads it there.
    // Without a runtime the tail keeps the version the request gave.
    if (!home || !SettleRuntimeVersion(*request.runtime, *home, &bundle.tail.jreVersion, error)) {
      return false;
    }
    bundle.runtimeHome = *home;
  }
  const std::string jreName = JreNameOf(request.jreName);
  // The assignment drops the parameters copied along with the installer; they are appended again
  // below, behind the builder's own. Each JVM option becomes a parameter of its own under the same
  // name, in the order given.
  bundle.params = {{"jre_name", jreName}};
  if (!request.appFolder.empty()) {
    bundle.params.push_back({std::string(kMainClassParam), request.mainClass});
    bundle.params.push_back({std::string(kClasspathParam), JoinedClasspath(request)});
    for (const std::string& option : request.javaOptions) {
      bundle.params.push_back({std::string(kJavaOptionParam), option});
    }
  }
  bundle.params.insert(bundle.params.end(), request.installer.params.begin(),
                       request.installer.params.end());
  bundle.progress = ProgressSinkOf(progress);
  // Without a one file the bundle is written directly to its place. Otherwise both are assembled
  // in the scratch folder first.
  if (request.oneFile.empty()) {
    if (!WriteInstallerBundle(bundle, request.out, error)) return false;
  } else if (!WriteBundleAndOneFile(bundle, request, scratch, error)) {
    return false;
  }

  if (summary != nullptr) {
    const TailFields& tail = bundle.tail;
    std::string what =
        request.appFolder.empty() ? "" : ", app " + tail.appName + " " + tail.appVersion;
    *summary = std::string(request.runtime ? "offline" : "online") + " installer " + request.out +
               ": updater " + tail.guVersion +
               (request.runtime ? ", runtime " + jreName + " " + tail.jreVersion : "") + what +
               ", " + FormatBytes(TreeBytes(request.out));
    if (!request.oneFile.empty()) {
      *summary += "; one file " + request.oneFile + ", " + FormatBytes(TreeBytes(request.oneFile));
    }
  }
  return true;
}

bool MakeSite(const SiteRequest& request, ProgressLine& progress, std::string* summary,
              std::string* error) {
  if (request.out.empty()) return Fail(error, "no output given");
  std::error_code code;
  // Noted before anything is made, since it decides both whether the output checks apply and
  // whether a failure may remove the folder.
  const bool existed = fs::symlink_status(request.out, code).type() != fs::file_type::not_found;
  if (existed && !IsFolder(request.out)) {
    return Fail(error, "the site exists and is not a folder: " + request.out);
  }
  if (!existed && !CheckOutput(request.out, error)) return false;
  const BundleRequest& versions = request.published;
  // Only the common checks apply: a site needs no wrapper executable and no desktop declarations
  // from CheckBundleRequest.
  if (!CheckInputs(versions, error)) return false;
  const std::optional<RuntimeSource>& runtime = versions.runtime;
  const std::string jreName = JreNameOf(versions.jreName);
  const std::vector<uint8_t>& key = versions.installer.privateKeyDer;
  const bool withApp = !versions.appFolder.empty();
  const bool withUpdater = !versions.updaterFolder.empty();
  if (!runtime && !withApp && !withUpdater) {
    return Fail(error,
                "nothing to publish: give a runtime (--runtime or --jlink), an application "
                "(--app-folder) or an updater (--gu or --gu-version)");
  }
  if (withUpdater && versions.installer.tail.guVersion.empty()) {
    return Fail(error, "an updater needs its version");
  }
  const TailFields& tail = versions.installer.tail;

  // A site made here is removed again when publishing fails; an existing one keeps its files.
  struct NewSite {
    // Set only after the folder was made here, so the destructor leaves an existing site alone. It
    // runs on each failing return below, until `keep` is set.
    std::string folder;
    bool keep = false;
    ~NewSite() {
      std::error_code ignored;
      if (!folder.empty() && !keep) fs::remove_all(folder, ignored);
    }
  } made;
  if (!existed) {
    // create_directory also returns false when the folder has appeared since the first look, so
    // `made` does not take charge of a folder that someone else created.
    if (!fs::create_directory(request.out, code)) {
      return Fail(error, "cannot make the site folder " + request.out + ": " + code.message());
    }
    made.folder = request.out;
  }
  std::vector<std::string> parts;
  {
    // This scratch folder lies inside the site. The block ends its life before the site's size is
    // summed up, and before `made` could remove the site around it.
    ScratchFolder scratch;
    if (!scratch.Create(request.out + "/.bxbundle", kInputsTag, error)) return false;
    if (runtime) {
      std::string version = runtime->version;
      // With a given version whose archive is already in the site, the runtime need not be made at
      // all. Without one, the version is known only once the runtime exists.
      const bool kept =
          !version.empty() &&
          fs::exists(request.out + "/" + SiteRuntimeArchiveName(jreName, version), code);
      if (!kept) {
        std::optional<std::string> home = ProvideRuntime(*runtime, scratch, progress, error);
        if (!home || !SettleRuntimeVersion(*runtime, *home, &version, error)) return false;
        const std::string archive = request.out + "/" + SiteRuntimeArchiveName(jreName, version);
        // Looked up again because the version may have been found just now: an archive of that
        // version already in the site is left as it is.
        if (!fs::exists(archive, code) &&
            !WriteRuntimeArchive(*home, key, Compression::kXz, versions.installer.preset, archive,
                                 ProgressSinkOf(progress), error)) {
          return false;
        }
      }
      // The version file is written after the archive, so that it does not announce a runtime
      // whose archive failed to be written. It is also written for a kept archive, which makes the
      // site point to the requested version.
      const std::string text = BuildVersionFile(version);
      if (!WriteFileAtomically(request.out + "/" + SiteVersionFileName(jreName),
                               Bytes(text.begin(), text.end()), 0644, error)) {
        return false;
      }
      parts.push_back(SiteVersionFileName(jreName) + " (" + version + ") and " +
                      SiteRuntimeArchiveName(jreName, version) + (kept ? " (kept)" : ""));
    }
    if (withApp || withUpdater) {
      std::string splash, updater, application;
      if (withUpdater) {
        std::optional<std::string> completed = CompleteUpdater(versions, scratch, &splash, error);
        if (!completed) return false;
        updater = *completed;
      }
      if (withApp) {
        // Without an updater the application's splash image is --splash or its folder's own.
        if (splash.empty()) splash = versions.splashImage;
        if (!splash.empty() && !CheckSplashImage(splash, error)) return false;
        // The name has to match the one CompleteApplication builds. When the folder has this file,
        // `splash` may stay empty, because it is not used there.
        if (splash.empty() &&
            !IsFile(versions.appFolder + "/Brindlex-" + tail.appName + "-splash.png")) {
          return Fail(error, "the application needs its splash image: give --splash PNG");
        }
        std::optional<std::string> completed =
            CompleteApplication(versions, splash, scratch, error);
        if (!completed) return false;
        application = *completed;
      }
      // An empty folder path stands for a component that is not being published; at least one of
      // the two is set here.
      InstallerBundle bundle = versions.installer;
      bundle.updaterFolder = updater;
      bundle.applicationFolder = application;
      bundle.progress = ProgressSinkOf(progress);
      std::vector<SiteAddition> added;
      if (!AddComponentsToSite(bundle, request.out, &added, error)) return false;
      for (const SiteAddition& addition : added) {
        // CheckInputs refuses an application with the updater's component name, so this label
        // cannot hide one.
        const std::string what =
            addition.component == kUpdaterComponent ? "updater" : addition.component;
        parts.push_back(what + " " + addition.version + (addition.kept ? " (kept)" : ""));
      }
    }
  }
  // Everything is published at this point, so a new site now outlives this call.
  made.keep = true;
  if (summary != nullptr) {
    std::string joined;
    for (const std::string& part : parts) joined += (joined.empty() ? "" : ", ") + part;
    *summary =
        "update site " + request.out + ": " + joined + ", " + FormatBytes(TreeBytes(request.out));
  }
  return true;
}

}  // namespace bundlekit
