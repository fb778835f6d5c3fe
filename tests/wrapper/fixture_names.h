// What the shared wrapper test fixtures (made by make_fixtures.cc at build time) hold, for the
// maker and the tests alike.
#pragma once
#include <cstdint>
#include <string_view>

struct Rgb {
  uint8_t r, g, b;
};

namespace fixture {

inline constexpr std::string_view kGuMainClass = "standin.Gu";
inline constexpr std::string_view kCompatClass = "standin.Compat";
inline constexpr std::string_view kAppMainClass = "standin.App";
// The launch file's one extra argument: it comes right after the launch properties file.
inline constexpr std::string_view kLaunchFileExtraArg = "--from-launch-file";
inline constexpr std::string_view kGuCacerts = "stand-in certificate store\n";
inline constexpr int kSplashWidth = 240;
inline constexpr int kSplashHeight = 160;
inline constexpr Rgb kSplashColour{200, 30, 160};
inline constexpr Rgb kOverrideColour{20, 180, 60};

}  // namespace fixture
