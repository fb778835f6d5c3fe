// What the animated progress bar costs: the CPU time of this process while a 640 x 480 splash
// runs its stripes for 10 seconds on a private Xvfb, against the same process for 10 seconds with
// the splash shown and still. The counters give both as a percentage of one core, and the number
// of redraws the stripes made (one every 0.03 seconds is the cadence).
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/png_image.h"
#include "tests/ui/test_servers.h"
#include "ui/splash.h"
#include "ui/splash_view.h"

namespace {

constexpr auto kPhase = std::chrono::seconds(10);
constexpr int kWidth = 640, kHeight = 480;

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

// Percentage of one core this process used during `phase`.
double CpuPercentDuring(std::chrono::seconds phase) {
  double cpuBefore = CpuSeconds();
  auto wallBefore = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(phase);
  double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
  return (CpuSeconds() - cpuBefore) / wall * 100;
}

std::string WriteImage(int width, int height) {
  RgbaImage image{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      image.rgba.insert(image.rgba.end(), {uint8_t(x), uint8_t(y), uint8_t(x ^ y), 255});
    }
  }
  std::string path = "/tmp/bench_splash-" + std::to_string(getpid()) + ".png";
  return WritePngImage(path, image) ? path : std::string();
}

void BM_SplashStripesCpu(benchmark::State& state) {
  test_servers::PrivateXServer xserver;
  if (!xserver.Start(1024, 768)) {
    state.SkipWithError("Xvfb did not start");
    return;
  }
  setenv("DISPLAY", xserver.display.c_str(), 1);
  auto loop = std::make_unique<test_servers::MainLoopThread>();
  std::string image = WriteImage(kWidth, kHeight - kSplashBarHeight);
  InitSplash();
  configureSplash(image);
  ShowSplash();
  SetProgress(50);
  if (!CurrentSplashStatus().onDisplay) {
    state.SkipWithError("no window on the display");
    return;
  }
  // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the loop variable only counts the runs
  for (auto _ : state) {
    double idle = CpuPercentDuring(kPhase);
    uint64_t drawsBefore = CurrentSplashStatus().draws;
    SetProgress(-1);
    double stripes = CpuPercentDuring(kPhase);
    uint64_t draws = CurrentSplashStatus().draws - drawsBefore;
    SetProgress(50);
    state.SetIterationTime(static_cast<double>(kPhase.count()));
    state.counters["idle_cpu_percent"] = idle;
    state.counters["stripes_cpu_percent"] = stripes;
    state.counters["stripes_cost_percent"] = stripes - idle;
    state.counters["stripe_draws"] = static_cast<double>(draws);
    std::printf("splash %dx%d: idle %.3f %% of a core, stripes %.3f %% (%llu draws in %lld s)\n",
                kWidth, kHeight, idle, stripes, static_cast<unsigned long long>(draws),
                static_cast<long long>(kPhase.count()));
  }
  CleanupSplash();
  loop.reset();
  unlink(image.c_str());
  unsetenv("DISPLAY");
}
BENCHMARK(BM_SplashStripesCpu)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
