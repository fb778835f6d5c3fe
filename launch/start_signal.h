// The start signal between the updater and an application's launcher: the updater passes the
// launcher the write end of a pipe (its number in the environment variable below); the launcher
// writes one byte into it right before the application's main method runs and closes it. The
// updater thereby tells a version that started (whatever the application does afterwards) from
// one that never reached its main method (a missing class, a runtime that cannot be loaded).
// TakeStartSignal runs on the main thread before any other thread starts; SendStartSignal on
// the launch thread.
#pragma once
#include <optional>
#include <string_view>

inline constexpr std::string_view kStartSignalVariable = "BRINDLEX_START_SIGNAL_FD";

// The descriptor named by the variable when it is open, made close-on-exec (so the application's
// own children never hold it); the variable is removed from the environment either way, so the
// application and its children never see it.
std::optional<int> TakeStartSignal();
// Writes the byte and closes the descriptor.
void SendStartSignal(int descriptor);
