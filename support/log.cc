// The process-wide log: standard output plus the optional log file, with the elapsed-time prefix.
// Any thread may log at once (worker, stage threads, extractor threads). One mutex guards the
// last log time and the log file, and is held for a whole line, or for the whole frame of
// LogImportant and of a stage banner, so that no line interleaves with another and each prefix
// measures from the end of the line written just before it. The system-log copy of an important
// line is sent after the lock is released.
#include "support/log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/handles.h"
#include "platform/system_log.h"
#include "support/file_ops.h"
#include "support/text.h"

namespace {

constexpr char kAsteriskLine[] = "*******************************************\n";
constexpr char kPlusLine[] = "++++++++++++++++++++++++++++++++++++++++++++++++\n";
constexpr char kHyphenLine[] = "------------------------------------------------\n";
constexpr std::size_t kWorkingDirBytes = 1024;
constexpr int kLogNameAttempts = 1000;

// How many of the last lines that say something are kept for FailureLogLine.
constexpr std::size_t kRecentMessages = 4;

struct RecentMessage {
  std::string text;
  bool failure = false;
};

struct LogState {
  std::mutex mutex;
  uint64_t lastLogTime = 0;          // guarded by mutex; 0 until the first line is written
  FILE* file = nullptr;              // guarded by mutex
  std::string filePath;              // guarded by mutex
  std::string lastFilePath;          // guarded by mutex
  std::deque<RecentMessage> recent;  // guarded by mutex; newest last
};

// Read without the lock before a line is formatted: when neither target takes it, the line is
// not made at all. Written under the lock (fileOpen) or before the threads that log (toStdout).
std::atomic<bool> gToStandardOutput{true};
std::atomic<bool> gFileOpen{false};

bool NobodyReads() {
  return !gToStandardOutput.load(std::memory_order_relaxed) && !gFileOpen.load();
}

// Never destroyed: threads that are never joined may still log while the process exits.
LogState& State() {
  static LogState* state = new LogState;
  return *state;
}

// Writes one prefixed line to the log file and standard output. Caller holds state.mutex.
void WriteLineLocked(LogState& state, std::string_view message) {
  uint64_t now = CurrentTimeMillis();
  // A clock that stepped back gives 0 rather than a huge unsigned value.
  uint64_t elapsed =
      (state.lastLogTime == 0 || now < state.lastLogTime) ? 0 : now - state.lastLogTime;
  char prefix[32];
  int prefixLength =
      snprintf(prefix, sizeof prefix, "+%-8llu ", static_cast<unsigned long long>(elapsed));
  std::string line;
  line.reserve(static_cast<std::size_t>(prefixLength) + message.size());
  line.append(prefix, static_cast<std::size_t>(prefixLength));
  line.append(message);
  if (state.file) {
    fwrite(line.data(), 1, line.size(), state.file);
    fflush(state.file);
  }
  if (gToStandardOutput.load(std::memory_order_relaxed)) {
    fwrite(line.data(), 1, line.size(), stdout);
    fflush(stdout);
  }
  fflush(stderr);
  state.lastLogTime = CurrentTimeMillis();
}

// A stage banner: rule, "<label><stage>\n", rule. Caller holds state.mutex.
void WriteFrameLocked(LogState& state, const char* rule, std::string_view label,
                      const char* stage) {
  std::string line(label);
  line += stage ? stage : "";
  line += '\n';
  WriteLineLocked(state, rule);
  WriteLineLocked(state, line);
  WriteLineLocked(state, rule);
}

// A message as a failure window shows it: one line, runs of asterisks and surplus blanks gone.
std::string Tidied(std::string_view message) {
  std::string out;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '*' && i + 2 < message.size() && message[i + 1] == '*' && message[i + 2] == '*') {
      while (i + 1 < message.size() && message[i + 1] == '*') ++i;
      continue;
    }
    const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (blank && (out.empty() || out.back() == ' ')) continue;
    out += blank ? ' ' : c;
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

bool SaysItFailed(std::string_view message, bool important) {
  if (important || message.find("***") != std::string_view::npos) return true;
  std::string lower(message);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view word :
       {"error", "unable", "failed", "refus", "cannot", "can't", "couldn't", "could not"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Keeps the message for FailureLogLine. Caller holds state.mutex.
void NoteMessageLocked(LogState& state, std::string_view message, bool important) {
  std::string text = Tidied(message);
  if (text.empty()) return;
  state.recent.push_back({std::move(text), SaysItFailed(message, important)});
  if (state.recent.size() > kRecentMessages) state.recent.pop_front();
}

// One log call: the plain line, or, when important, the line framed by asterisk lines (all
// under one hold of the lock) and then also sent to the system log. The system log is written
// outside the lock: a system log that stalls must stall only this thread, not every thread's log.
void WriteMessage(const char* format, va_list args, bool important) {
  if (!important && NobodyReads()) return;
  std::string message = FormatTextV(format, args);
  LogState& state = State();
  {
    std::lock_guard lock(state.mutex);
    NoteMessageLocked(state, message, important);
    if (!important) {
      WriteLineLocked(state, message);
      return;
    }
    WriteLineLocked(state, kAsteriskLine);
    WriteLineLocked(state, message);
    WriteLineLocked(state, kAsteriskLine);
  }
  SystemLog("%s", message.c_str());
}

}  // namespace

void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteMessage(format, args, false);
  va_end(args);
}

void LogImportant(const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteMessage(format, args, true);
  va_end(args);
}

void LogStageStart(const char* stage) {
  if (NobodyReads()) return;
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  WriteFrameLocked(state, kPlusLine, "+++ Start: ", stage);
}

void LogStageEnd(const char* stage) {
  if (NobodyReads()) return;
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  WriteFrameLocked(state, kHyphenLine, "--- End: ", stage);
}

void OpenLogFile(const std::string& masterFolder, const char* prefix) {
  struct timeval now {};
  int millis = 0;
  if (gettimeofday(&now, nullptr) == 0) {
    millis = static_cast<int>(now.tv_usec / 1000);
  } else {
    now.tv_sec = time(nullptr);
  }
  // Date and milliseconds come from one clock reading, so they never straddle a second.
  struct tm local {};
  time_t seconds = now.tv_sec;
  localtime_r(&seconds, &local);
  char date[64];
  strftime(date, sizeof date, "%Y-%m-%d-%H-%M-%S", &local);
  char stem[96];
  snprintf(stem, sizeof stem, "%s-%03d", date, millis);

  const std::string logs = PathJoin(masterFolder, "logs");
  (void)MakeFolder(masterFolder);
  (void)MakeFolder(logs);
  // Each start gets a file of its own, also when another started in the same millisecond: the
  // name is created exclusively, with "_2", "_3", ... behind the milliseconds when it is taken
  // (sorting after the plain name). Never through a link, at the folder or the file.
  UniqueFd folder(open(logs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  std::string name;
  UniqueFd fd;
  for (int attempt = 1; folder && !fd && attempt <= kLogNameAttempts; ++attempt) {
    name = std::string(prefix) + "-" + std::string(stem) +
           (attempt == 1 ? "" : "_" + std::to_string(attempt)) + ".log";
    fd = UniqueFd(openat(folder.get(), name.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd && errno != EEXIST) break;
  }
  if (name.empty()) name = std::string(prefix) + "-" + std::string(stem) + ".log";
  const std::string path = PathJoin(logs, name);
  Log("[Extractor] Logging to %s\n", path.c_str());
  FILE* file = fd ? fdopen(fd.get(), "w") : nullptr;
  if (!file) return;   // logging goes on to standard output alone
  (void)fd.release();  // the stream owns it now
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  if (state.file) fclose(state.file);
  state.file = file;
  state.filePath = path;
  gFileOpen.store(true);
  state.lastFilePath = path;
}

void CloseLogFile() {
  LogState& state = State();
  // The closing line and the close under one hold, so no other thread's line lands after it.
  std::lock_guard lock(state.mutex);
  WriteLineLocked(state, "[Utils] Closing logging file.\n");
  if (state.file) {
    fclose(state.file);
    state.file = nullptr;
    state.filePath.clear();
    gFileOpen.store(false);
  }
}

void SetLogToStandardOutput(bool on) { gToStandardOutput.store(on); }

std::string LogFilePath() {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  return state.filePath;
}

std::string LastLogFilePath() {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  return state.lastFilePath;
}

std::string FailureLogLine() {
  LogState& state = State();
  std::lock_guard lock(state.mutex);
  for (auto it = state.recent.rbegin(); it != state.recent.rend(); ++it) {
    if (it->failure) return it->text;
  }
  return state.recent.empty() ? std::string() : state.recent.back().text;
}

void LogWorkingDir() {
  // A working folder longer than the 1,024-byte buffer, or one that is gone, logs as empty.
  char buffer[kWorkingDirBytes];
  const char* dir = getcwd(buffer, sizeof buffer) ? buffer : "";
  Log("[Extractor] Working dir is '%s'\n", dir);
}

uint64_t CurrentTimeMillis() {
  struct timeval now {};
  if (gettimeofday(&now, nullptr) != 0) return 0;
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_usec) / 1000u;
}

namespace {
std::atomic<ExitHook> exitHook{nullptr};

struct FailureCleanups {
  std::mutex mutex;
  std::vector<FailureCleanup> cleanups;
};

FailureCleanups& TheFailureCleanups() {
  static auto* cleanups = new FailureCleanups;  // never destroyed: any thread may end the process
  return *cleanups;
}
std::atomic<FailureNotice> failureNotice{nullptr};
}  // namespace

void SetExitHook(ExitHook hook) { exitHook.store(hook); }
void SetFailureNotice(FailureNotice notice) { failureNotice.store(notice); }

void AtFailureExit(FailureCleanup cleanup) {
  FailureCleanups& all = TheFailureCleanups();
  std::lock_guard lock(all.mutex);
  if (std::find(all.cleanups.begin(), all.cleanups.end(), cleanup) == all.cleanups.end()) {
    all.cleanups.push_back(cleanup);
  }
}

void ExitWithStatus(int status) {
  if (status != 0) {
    FailureCleanups& all = TheFailureCleanups();
    std::vector<FailureCleanup> due;
    {
      std::lock_guard lock(all.mutex);
      due = all.cleanups;
    }
    for (FailureCleanup cleanup : due) cleanup();
  }
  if (ExitHook hook = exitHook.load()) hook(status);
  if (FailureNotice notice = failureNotice.load(); notice && status != 0) {
    // One notice: a second failure meanwhile waits here until the first has ended the process.
    static std::mutex* noticeMutex = new std::mutex;  // never destroyed: held until exit
    noticeMutex->lock();
    notice(status);
  }
  exit(status);
}

void ExitFailure() { ExitWithStatus(1); }
