// The launcher's tail: the ten static fields read straight from the launcher's own file behind
// the tail marker, or from the bundle's Resources/Tail from its first byte, and logged one line
// each. Runs on the main thread during start-up.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "stream/tail_format.h"

// The launcher uses the app name (master folder) and the install type (shared dir); the other
// fields are only logged. nullopt, after its failure line, when neither the executable nor the
// Resources/Tail beside its folder can be opened; the caller ends the process with status 1.
std::optional<TailFields> ReadLauncherTail(const std::string& executablePath,
                                           std::span<const uint8_t> tailMarker);

// "[Launcher] <label> = <value>\n"; a value of 100 characters or more is cut to its first 99
// and followed by "..."; no value logs "[Launcher] <label> = NULL" without a line end.
void LogLauncherProperty(std::string_view label, const std::optional<std::string>& value);
