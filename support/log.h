// The log of the whole system: every line goes to standard output and, between OpenLogFile and
// CloseLogFile, to the wrapper's log file, each prefixed with "+%-8llu " (milliseconds since the
// previous line ended). Safe to call from many threads at once; lines never interleave.
#pragma once
#include <cstdint>
#include <string>

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Framed by lines of 43 asterisks and also sent to the system log.
void LogImportant(const char* format, ...) __attribute__((format(printf, 1, 2)));
void LogStageStart(const char* stage);
void LogStageEnd(const char* stage);

// Creates <master>/logs/<prefix>-%Y-%m-%d-%H-%M-%S-%03d.log (and the folders) and logs to it.
// The wrapper's files are "Wrapper-...", the updater's "Updater-...".
void OpenLogFile(const std::string& masterFolder, const char* prefix = "Wrapper");
void CloseLogFile();
// Whether lines go to standard output (the default). Off, they go only to the log file, and
// while none is open a line is not even formatted (important lines still reach the system log).
void SetLogToStandardOutput(bool on);
// Path of the open log file, or empty when none is open.
std::string LogFilePath();
// Path of the log file this process wrote last (open or closed), or empty when it wrote none.
std::string LastLogFilePath();
// The line that best says why a run failed: among the last few lines that say something (runs of
// asterisks and blank lines do not), the last one marked as a failure (asterisks, an important
// line, or words such as "Unable" or "Failed"), else the last one; without its time prefix, its
// line end and its runs of asterisks. Empty before any line.
std::string FailureLogLine();
// "[Extractor] Working dir is '<folder>'"; a working folder that does not fit 1,024 bytes with
// its NUL, or that cannot be read, logs as ''.
void LogWorkingDir();

// Wall clock in milliseconds since the epoch; 0 when the clock cannot be read.
uint64_t CurrentTimeMillis();
// Work that goes with a failed run: called by the thread that ends the process with a status
// other than 0, before the exit hook; each call again (under the exit hook of a harness, an end
// may end only its thread), so a clean-up must find its work done the second time. Registered
// before the threads that may end the process start (a failed run removes the temporary folders
// it made, wherever it fails).
using FailureCleanup = void (*)();
void AtFailureExit(FailureCleanup cleanup);
// Ends the process with status 1 (ExitWithStatus(1)).
[[noreturn]] void ExitFailure();
// Every place where the system ends the process on purpose goes through here, so that a test
// harness (the fuzz targets) can tell a specified end from a crash.
[[noreturn]] void ExitWithStatus(int status);
// Test hook, unset in the programs: called with the status before the process ends. A hook that
// does not return (pthread_exit of the calling thread, whose owner then goes on) turns the end
// into the end of that thread; a hook that returns changes nothing.
using ExitHook = void (*)(int status);
void SetExitHook(ExitHook hook);
// Called on the ending thread before a failure (a status other than 0) ends the process, after
// the failure clean-ups and the exit hook; the process ends once it returns. A program sets it
// before it starts other threads (the wrapper shows its failure window there, so it may take
// seconds, which is why it is not one of the clean-ups). Failures of other threads meanwhile
// wait for it.
using FailureNotice = void (*)(int status);
void SetFailureNotice(FailureNotice notice);
