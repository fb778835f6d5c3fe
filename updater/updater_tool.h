// The updater's native tool "bxupdate", shipped in every version folder of the built-in updater
// beside its Java entry (an executable archive entry, so it arrives executable). The Java entry
// hands it the start; it starts the application and leaves the update check to a detached copy
// of itself:
//   bxupdate start PROPERTIES [ARGS...]   start the newest whole application version (the
//                                         wrapper's launch properties file and arguments), then
//                                         the detached update check; waits for the application
//                                         and ends with its status
//   bxupdate update --master DIR --app-name NAME [--update-url URL] [--public-key HEX]
//                   [--jre-name NAME] [--running-app V] [--running-updater V] [--app-only]
//                                         the update check and the upkeep, in the foreground
//   bxupdate detach COMMAND...            runs `bxupdate COMMAND...` in a session of its own
//                                         with no terminal and no standard streams, and returns
//                                         at once
//   bxupdate fetch URL FOLDER HEX         one archive downloaded, verified and extracted
// Without a command it says what it is (for a reader of an installed updater folder).
// Every check, download, failed verification and install goes to the log file
// logs/Updater-<time>.log of the master folder.
#pragma once
#include <string>
#include <vector>

// How long the start waits for the launcher's signal before it takes the application for
// started all the same (a launcher that does not send it).
inline constexpr int kStartWindowMillis = 30000;

// The tool's command line without the program name; returns the exit status.
int UpdaterToolMain(const std::string& tool, const std::vector<std::string>& args);
