// The native tool's commands (see updater_tool.h).
#include "updater/updater_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "platform/handles.h"
#include "platform/process.h"
#include "support/install_paths.h"
#include "support/log.h"
#include "support/text.h"
#include "updater/app_start.h"
#include "updater/launch_properties.h"
#include "updater/update_check.h"
#include "updater/versions.h"

namespace {

namespace fs = std::filesystem;

// Turns one command word into a handler call and the handler's result into the process exit
// status, with 2 for a command line it cannot use. A start reads the launch properties, tries the
// installed versions in the order StartOrder gives, records those that fail and waits for the one
// that runs. The update check leaves that process in two hops: StartDetached runs the tool's
// `detach` command, and RunDetach spawns the real command in a new session. The request crosses as
// text, so UpdateArguments and RunUpdateCommand must agree on the option names.
int Usage(const std::string& why) {
  std::fprintf(stderr, "bxupdate: %s (commands: start, update, detach, fetch)\n", why.c_str());
  return 2;
}

// What a reader of an installed updater folder learns by running the file.
int SayWhatThisIs() {
  std::printf(
      "bxupdate: the native tool of the built-in updater of Brindlex installers. Started by\n"
      "the updater's Java entry (lib/brindlex-updater.jar) with the wrapper's launch properties,\n"
      "it starts the newest whole version of the installed application and then checks the\n"
      "update site in the background, installing newer signed versions for the next start.\n"
      "Its log files are logs/Updater-*.log of the master folder.\n"
      "Commands: start PROPERTIES [ARGS...], update --master DIR --app-name NAME ..., detach\n"
      "COMMAND..., fetch URL FOLDER PUBLIC-KEY.\n");
  return 0;
}

// strtoll stops at the first character it cannot use, so "12x" leaves `end` on the x and is
// refused. Empty text needs its own test, because there `end` already points at the terminator.
// Negative numbers are refused because UpdateArguments treats a negative version as one to leave
// out. On failure *version keeps its earlier value.
bool ToVersion(const std::string& text, int64_t* version) {
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (text.empty() || *end != 0 || value < 0) return false;
  *version = value;
  return true;
}

// The inverse of RunUpdateCommand. Empty strings and negative versions are left out, so the
// receiving process keeps its own defaults for them. appOnly is not passed on; RunStart sets it on
// a copy that it runs in its own process.
std::vector<std::string> UpdateArguments(const UpdateRequest& request) {
  std::vector<std::string> args = {"update", "--master", request.master, "--app-name",
                                   request.appName};
  auto add = [&](const char* option, const std::string& value) {
    if (!value.empty()) {
      args.push_back(option);
      args.push_back(value);
    }
  };
  add("--update-url", request.updateURL);
  add("--public-key", request.publicKeyHex);
  add("--jre-name", request.jreName);
  if (request.runningApp >= 0) add("--running-app", std::to_string(request.runningApp));
  if (request.runningUpdater >= 0) add("--running-updater", std::to_string(request.runningUpdater));
  return args;
}

// Starts `tool args...` through `detach`, so that it ends up in a session of its own, a child
// of no process of the start (nothing waits for it, and it holds no terminal or pipe).
void StartDetached(const std::string& tool, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {tool, "detach"};
  argv.insert(argv.end(), args.begin(), args.end());
  UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  SpawnOptions options;
  options.standardInput = null.get();
  options.standardOutput = null.get();
  options.standardError = null.get();
  pid_t pid = -1;
  // A check that cannot be started is logged and dropped. The function returns nothing, so the
  // status of the start does not depend on it.
  if (SpawnWithOptions(argv, &pid, options) != 0) {
    Log("[Updater] ***** Unable to start the update check\n");
    return;
  }
  (void)WaitProcess(pid);  // `detach` returns as soon as it has started the check
  Log("[Updater] Update check started beside the application\n");
}

// Runs in the short-lived middle process. It does not wait for the child: 0 means the spawn
// succeeded, 1 that it did not. When this process then exits, the child loses its parent and is
// adopted by the system, which is what frees the start from having to reap it.
int RunDetach(const std::string& tool, const std::vector<std::string>& command) {
  if (command.empty()) return Usage("detach needs a command");
  std::vector<std::string> argv = {tool};
  argv.insert(argv.end(), command.begin(), command.end());
  UniqueFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  SpawnOptions options;
  options.standardInput = null.get();
  options.standardOutput = null.get();
  options.standardError = null.get();
  // Without a new session the child would stay in the session of the start and could be ended by a
  // hangup of its terminal.
  options.newSession = true;
  pid_t pid = -1;
  return SpawnWithOptions(argv, &pid, options) == 0 ? 0 : 1;
}

// Returns the application's own exit status once a version has started, the status of the last
// failed attempt when none did, and 1 when there was nothing to try.
int RunStart(const std::string& tool, const std::string& propertiesPath,
             const std::vector<std::string>& args) {
  std::optional<LaunchProperties> properties = ReadLaunchPropertiesFile(propertiesPath);
  if (!properties) {
    // Failures up to OpenLogFile go to stderr, because the log belongs to the master folder and
    // that is not known until app_dir has been read.
    std::fprintf(stderr, "[Updater] Unable to read the launch properties file %s\n",
                 propertiesPath.c_str());
    return 1;
  }
  const std::string updaterFolder = properties->Static("app_dir").value_or("");
  const std::string appName = properties->Static("app_name").value_or("");
  if (updaterFolder.empty() || !IsComponentName(appName)) {
    std::fprintf(stderr, "[Updater] The launch properties name no updater folder or app name\n");
    return 1;
  }
  // The master folder is the parent of the updater folder: "/m/x" gives "/m". The path must come
  // without a trailing slash, since the parent of "/m/x/" is "/m/x".
  const std::string master = fs::path(updaterFolder).parent_path().string();
  OpenLogFile(master, "Updater");
  Log("[Updater] Starting %s (updater folder %s)\n", appName.c_str(), updaterFolder.c_str());
  // A hand-over file for this start alone: it is not needed again.
  if (::unlink(propertiesPath.c_str()) != 0) {
    Log("[Updater] The launch properties file %s stays\n", propertiesPath.c_str());
  }

  UpdateRequest request;
  request.tool = tool;
  request.master = master;
  request.appName = appName;
  request.updateURL = ChosenUpdateURL(*properties);
  request.publicKeyHex = properties->Static("bxsig_public_key").value_or("");
  request.jreName = properties->Static("jre_name").value_or("");
  request.runningUpdater = FolderVersion(fs::path(updaterFolder).filename().string());
  Log("[Updater] Update URL: '%s'; silent: %s\n", request.updateURL.c_str(),
      properties->Static("show_no_ui").value_or("") == "true" ? "yes" : "no");

  // Reads the disk at each call, because it runs again after a first installation. Folders that
  // are not whole are logged and never reach the start order.
  auto startable = [&] {
    std::vector<int64_t> versions;
    for (const VersionFolder& folder : ListVersionFolders(master, appName)) {
      if (IsStartableAppFolder(PathJoin(master, folder.name), appName)) {
        versions.push_back(folder.version);
      } else {
        Log("[Updater] %s is not whole: not started\n", folder.name.c_str());
      }
    }
    return versions;
  };
  std::vector<int64_t> versions = startable();
  if (versions.empty() && !request.updateURL.empty()) {
    // An online installer's first start: there is nothing to start before the site answers.
    Log("[Updater] No version of %s installed yet: installing it from the update site\n",
        appName.c_str());
    // The flag is set on a copy so that the request used for the later detached check stays
    // without it.
    UpdateRequest first = request;
    first.appOnly = true;
    (void)RunUpdate(first);
    // The result of RunUpdate is ignored. What decides is whether a startable folder exists now,
    // so the folders are listed again.
    versions = startable();
  }
  // Reached when there is no update URL, or when the installation left no startable folder. The
  // detached check still runs, so a later start may find a version.
  if (versions.empty()) {
    LogImportant("[Updater] No installed version of %s to start\n", appName.c_str());
    StartDetached(tool, UpdateArguments(request));
    return 1;
  }

  const std::set<int64_t> failedSet = ReadFailedStarts(master, appName);
  // Failed versions move to the end but stay in the list: with 3, 2 and 1 installed and 3 marked
  // as failed, the order is 2, 1, 3. A marked version thus gets another chance when the others do
  // not start.
  const std::vector<int64_t> order =
      StartOrder(versions, std::vector<int64_t>(failedSet.begin(), failedSet.end()));
  const std::string urlRequest = properties->Dynamic("url_req").value_or("");
  int status = 1;
  for (int64_t version : order) {
    const std::string folder = PathJoin(master, VersionFolderName(appName, version));
    std::optional<AppLaunch> launch = ReadAppLaunch(folder, *properties);
    // A folder without a usable launch description is passed over without a failed-start mark, and
    // `status` keeps its value from before.
    if (!launch) {
      LogImportant("[Updater] %s names no main class: not started\n", folder.c_str());
      continue;
    }
    const std::vector<std::string> command = AppCommand(folder, appName, *launch, urlRequest, args);
    Log("[Updater] Starting %s version %lld:\n", appName.c_str(), static_cast<long long>(version));
    for (const std::string& part : command) Log("[Updater]   %s\n", part.c_str());
    StartedApp started = StartWithSignal(command, kStartWindowMillis);
    if (started.outcome == StartOutcome::kStarted) {
      Log("[Updater] %s version %lld started\n", appName.c_str(), static_cast<long long>(version));
      // Clearing the mark puts the version back in its normal place at the next start. The test
      // against the set read earlier avoids touching the record when there is no mark.
      if (failedSet.count(version) != 0) (void)MarkFailedStart(master, appName, version, false);
      // Set before the arguments are built, so that the check is told which version is in use. The
      // check is started before the wait below, which would otherwise hold it back until the
      // application ends.
      request.runningApp = version;
      StartDetached(tool, UpdateArguments(request));
      // A positive pid is a process still to be waited for; otherwise the status already collected
      // is used.
      status = started.pid > 0 ? WaitForApp(started.pid) : started.exitStatus;
      Log("[Updater] %s ended with status %d\n", appName.c_str(), status);
      return status;
    }
    // Kept for the return after the loop: if version 3 fails with 1 and version 2 then fails with
    // 134, the start ends with 134.
    status = started.exitStatus;
    (void)MarkFailedStart(master, appName, version, true);
    LogImportant(
        "[Updater] %s version %lld did not start (status %d): it is not picked again while an "
        "older whole version exists\n",
        appName.c_str(), static_cast<long long>(version), status);
  }
  LogImportant("[Updater] No version of %s started\n", appName.c_str());
  // A version published since may start where these did not.
  StartDetached(tool, UpdateArguments(request));
  return status;
}

int RunUpdateCommand(const std::string& tool, const std::vector<std::string>& args) {
  UpdateRequest request;
  request.tool = tool;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& option = args[i];
    // The one option without a value, so it is handled before the test for a following argument
    // and may stand last.
    if (option == "--app-only") {
      request.appOnly = true;
      continue;
    }
    if (i + 1 >= args.size()) return Usage(option + " needs a value");
    const std::string& value = args[++i];
    if (option == "--master") {
      request.master = value;
    } else if (option == "--app-name") {
      request.appName = value;
    } else if (option == "--update-url") {
      request.updateURL = value;
      if (!request.updateURL.empty() && request.updateURL.back() != '/') request.updateURL += '/';
    } else if (option == "--public-key") {
      request.publicKeyHex = value;
    } else if (option == "--jre-name") {
      request.jreName = value;
    } else if (option == "--running-app") {
      if (!ToVersion(value, &request.runningApp)) return Usage("not a version: " + value);
    } else if (option == "--running-updater") {
      if (!ToVersion(value, &request.runningUpdater)) return Usage("not a version: " + value);
    } else {
      return Usage("unknown option " + option);
    }
  }
  // Checked after the loop so that options may come in any order, and before the log is opened,
  // which needs the master folder.
  if (request.master.empty() || !IsComponentName(request.appName)) {
    return Usage("update needs --master and --app-name");
  }
  OpenLogFile(request.master, "Updater");
  return RunUpdate(request);
}

}  // namespace

int UpdaterToolMain(const std::string& tool, const std::vector<std::string>& args) {
  // The empty test must come first, because front() on an empty vector is undefined.
  if (args.empty() || args.front() == "--help") return SayWhatThisIs();
  const std::string& command = args.front();
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "start") {
    if (rest.empty()) return Usage("start needs the launch properties file");
    return RunStart(tool, rest.front(), std::vector<std::string>(rest.begin() + 1, rest.end()));
  }
  if (command == "update") return RunUpdateCommand(tool, rest);
  if (command == "detach") return RunDetach(tool, rest);
  if (command == "fetch") {
    if (rest.size() != 3) return Usage("fetch needs URL FOLDER PUBLIC-KEY");
    return RunFetch(rest[0], rest[1], rest[2]);
  }
  return Usage("unknown command " + command);
}
