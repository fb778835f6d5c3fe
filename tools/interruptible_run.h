// Long builder work that leaves nothing behind when it is interrupted: the work runs in a child
// process of its own, which the caller's process supervises. A signal that would end the caller
// (Ctrl-C, a kill) reaches the child and every tool it started; once they are gone, the scratch
// folders that appeared beside the output meanwhile are removed and the caller ends with that
// signal. Call from a single-threaded process (it forks).
#pragma once
#include <functional>
#include <string>
#include <vector>

namespace bundlekit {

// Runs `work` in a child process and returns its status. `out` names the output whose scratch
// folders (ScratchFoldersOf: beside it, or inside it when it is a folder) an interrupted run
// removes when they were not there before. When the
// child ends by a signal, this process prints one line and ends by the same signal. Without a
// child (fork failed) the work runs in this process.
[[nodiscard]] int RunInterruptible(const std::string& out, const std::function<int()>& work);
// The same for work with several outputs (empty names are skipped).
[[nodiscard]] int RunInterruptible(const std::vector<std::string>& outs,
                                   const std::function<int()>& work);

}  // namespace bundlekit
