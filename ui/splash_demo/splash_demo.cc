// splash_demo: shows the native splash on the desktop the way the installer drives it. The main
// thread runs the main loop (and receives URL open requests on the session bus); a worker thread
// makes the splash calls, then ends the process with exit, as the wrapper's worker does.
//
//   splash_demo [--margin N] [--stripes SECONDS] [image.png]
//
// Without an image it draws one of its own. It prints the latest URL request before it ends.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/main_loop.h"
#include "platform/png_image.h"
#include "ui/splash.h"
#include "ui/url_events.h"

namespace {

struct DemoOptions {
  std::string image;
  int margin = 12;
  double stripeSeconds = 3;
};

// A soft diagonal gradient with a translucent frame, written to a temporary file.
std::string WriteDemoImage() {
  const int width = 360, height = 200;
  RgbaImage image{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      bool frame = x < 6 || y < 6 || x >= width - 6 || y >= height - 6;
      image.rgba.insert(
          image.rgba.end(),
          {static_cast<uint8_t>(40 + x * 160 / width), static_cast<uint8_t>(90 + y * 120 / height),
           static_cast<uint8_t>(200 - x * 80 / width), static_cast<uint8_t>(frame ? 96 : 255)});
    }
  }
  std::string path = "/tmp/splash_demo-" + std::to_string(getpid()) + ".png";
  if (!WritePngImage(path, image)) return {};
  return path;
}

void RunDemo(DemoOptions options) {
  bool ownImage = options.image.empty();
  if (ownImage) options.image = WriteDemoImage();
  InitSplash();
  SetSplashBuffer(options.margin);
  configureSplash(options.image);
  ShowSplash();
  SetProgress(-1);
  std::this_thread::sleep_for(std::chrono::duration<double>(options.stripeSeconds));
  for (int percent = 0; percent <= 100; percent += 2) {
    SetProgress(percent);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  CleanupSplash();
  if (ownImage) unlink(options.image.c_str());
  std::optional<std::string> url = LatestURLRequest();
  std::printf("Latest URL request: %s\n", url ? url->c_str() : "(none)");
  std::fflush(stdout);
  std::exit(0);
}

bool ParseOptions(int argc, char** argv, DemoOptions& options) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--margin" || arg == "--stripes") && i + 1 < argc) {
      char* end = nullptr;
      double value = std::strtod(argv[++i], &end);
      if (!end || *end || value < 0 || value > 1000) return false;
      if (arg == "--margin")
        options.margin = static_cast<int>(value);
      else
        options.stripeSeconds = value;
    } else if (!arg.empty() && arg[0] != '-' && options.image.empty()) {
      options.image = arg;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  DemoOptions options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr, "usage: %s [--margin N] [--stripes SECONDS] [image.png]\n", argv[0]);
    return 2;
  }
  RegisterURLHandler();
  std::thread(RunDemo, options).detach();
  RunMainLoop();  // never returns: the worker ends the process
  return 0;
}
