// Supervision of long builder work (see interruptible_run.h). The supervisor blocks the signals
// it forwards and takes them with sigwaitinfo, so no handler and no process-wide state are needed.
#include "tools/interruptible_run.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "tools/output_file.h"

namespace bundlekit {
namespace {

constexpr int kForwardedSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Restores the signal mask and SIGCHLD's action when the supervision ends.
class SignalScope {
 public:
  SignalScope() {
    ::sigemptyset(&watched_);
    for (int signal : kForwardedSignals) {
      // A signal the caller ignores (a background job's SIGINT, nohup's SIGHUP) stays ignored.
      struct sigaction current {};
      if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
      ::sigaddset(&watched_, signal);
    }
    ::sigaddset(&watched_, SIGCHLD);
    // An ignored SIGCHLD would reap the child before waitpid could read its status.
    struct sigaction childDefault {};
    childDefault.sa_handler = SIG_DFL;
    ::sigemptyset(&childDefault.sa_mask);
    ::sigaction(SIGCHLD, &childDefault, &previousChildAction_);
    ::pthread_sigmask(SIG_BLOCK, &watched_, &previousMask_);
  }
  ~SignalScope() {
    RestoreMask();
    ::sigaction(SIGCHLD, &previousChildAction_, nullptr);
  }
  SignalScope(const SignalScope&) = delete;
  SignalScope& operator=(const SignalScope&) = delete;

  // In the child before the work, and in the parent before it ends by the child's signal.
  void RestoreMask() { ::pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr); }
  const sigset_t& watched() const { return watched_; }

 private:
  sigset_t watched_{};
  sigset_t previousMask_{};
  struct sigaction previousChildAction_ {};
};

// Forwards every watched signal to the worker's process group until the worker has ended;
// its wait status.
int SuperviseUntilEnd(pid_t worker, const sigset_t& watched) {
  for (;;) {
    siginfo_t info{};
    const int signal = ::sigwaitinfo(&watched, &info);
    if (signal < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (signal != SIGCHLD) {
      ::kill(-worker, signal);
      continue;
    }
    int raw = 0;
    if (::waitpid(worker, &raw, WNOHANG) == worker) return raw;
  }
  int raw = 0;
  while (::waitpid(worker, &raw, 0) < 0 && errno == EINTR) {
  }
  return raw;
}

}  // namespace

int RunInterruptible(const std::string& out, const std::function<int()>& work) {
  return RunInterruptible(std::vector<std::string>{out}, work);
}

int RunInterruptible(const std::vector<std::string>& outs, const std::function<int()>& work) {
  const auto scratchFolders = [&outs] {
    std::vector<std::string> found;
    for (const std::string& out : outs) {
      if (out.empty()) continue;
      std::vector<std::string> of = ScratchFoldersOf(out);
      found.insert(found.end(), of.begin(), of.end());
    }
    std::sort(found.begin(), found.end());
    return found;
  };
  const std::vector<std::string> before = scratchFolders();
  SignalScope signals;
  // The tools that the worker leaves when it ends become children of this process.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  std::fflush(nullptr);
  const pid_t worker = ::fork();
  if (worker < 0) {
    signals.RestoreMask();
    return work();
  }
  if (worker == 0) {
    // The worker leads a process group of its own with the tools it runs (jlink), so that one
    // signal reaches them all.
    ::setpgid(0, 0);
    signals.RestoreMask();
    const int status = work();
    std::fflush(nullptr);
    ::_exit(status);
  }
  ::setpgid(worker, worker);  // also here: a signal may come before the child runs
  const int raw = SuperviseUntilEnd(worker, signals.watched());
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);

  // A tool of the worker may still be writing into the scratch folders: end it first. The
  // tools the worker left are this process's children now (it is their subreaper), so their end
  // can be waited for; a tool stuck in the kernel gets two seconds.
  ::kill(-worker, SIGKILL);
  for (int i = 0; i < 200; ++i) {
    const pid_t ended = ::waitpid(-worker, nullptr, WNOHANG);
    if (ended < 0 && errno != EINTR) break;  // none left
    if (ended == 0) ::usleep(10000);
  }
  for (const std::string& folder : scratchFolders()) {
    if (!std::binary_search(before.begin(), before.end(), folder)) {
      std::error_code ignored;
      std::filesystem::remove_all(folder, ignored);
    }
  }
  const int signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : SIGTERM;
  // After a progress line that a terminal shows unfinished.
  std::fprintf(stderr, "%sbxbundle: interrupted (%s); nothing was written\n",
               ::isatty(STDERR_FILENO) == 1 ? "\n" : "", ::strsignal(signal));
  signals.RestoreMask();
  ::signal(signal, SIG_DFL);
  ::raise(signal);
  return 128 + signal;
}

}  // namespace bundlekit
