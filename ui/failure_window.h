// The window a failed start shows, so that a user who double-clicked the application learns
// that it failed and where to look: the application's name, the line that says why (the log's
// FailureLogLine) and the log file's path, with a Close button, for kFailureWindowTime at most.
// It is never shown for a silent run (the tail's silent parameter, "show_no_ui") or a
// prepare-only run, nor without a display.
//
// Threads: the allowed flag is set by the worker (and main, before the worker starts) and read
// by the failing thread; ShowFailureWindow runs on the thread that ends the process.
#pragma once
#include <chrono>
#include <string>

#include "platform/message_window.h"

inline constexpr std::chrono::seconds kFailureWindowTime{20};

// Whether a failure of this run may show the window: false until the installation flow starts
// (test options and the entry's own failures show none), then set by the flow.
void SetFailureWindowAllowed(bool allowed);
bool FailureWindowAllowed();

// The window for a failure of `appName` (pure); `what` says what failed ("could not be
// installed or started").
MessageWindow FailureWindowContent(const std::string& appName, const std::string& what,
                                   const std::string& failureLine, const std::string& logPath);

// The failure notice of the wrapper (support/log.h SetFailureNotice): when allowed, takes the
// splash down and shows the window until it is closed or its time is up.
void ShowFailureWindow(int status);
