// Start-up cost of a Java main class run in-process through JNILaunch (the small driver
// tests/java/jni_driver) against `java -cp DIR Main` of the same class on the same runtime:
// whole processes, spawned alternately, to their exit. The runtime keeps its class-data sharing
// archive in use (no option that disables it is passed to either).
//
// Run: bench_jni [--benchmark_...]; BENCH_JAVA_HOME picks the runtime (default: the JDK 17 home).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/process.h"


namespace {

const std::string kDriver = std::string(BENCH_BUILD_DIR) + "/tests/java/jni_driver";
const std::string kClasses = std::string(BENCH_BUILD_DIR) + "/tests/java/classes";
constexpr const char* kMainClass = "probe.Hello";

std::string JavaHome() {
  const char* home = std::getenv("BENCH_JAVA_HOME");
  return home && *home ? home : "/usr/lib/jvm/java-17-openjdk-amd64";
}

// Wall time in seconds of one process from spawn to exit, its output discarded; -1 on failure.
double TimeProcess(const std::vector<std::string>& argv) {
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) return -1;
  SpawnOptions options;
  options.standardOutput = devNull;
  options.errorToOutput = true;
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int error = SpawnWithOptions(argv, &pid, options);
  close(devNull);
  if (error != 0) return -1;
  const int status = WaitProcess(pid);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? seconds : -1;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t n = values.size();
  return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double Mean(const std::vector<double>& values) {
  double sum = 0;
  for (double v : values) sum += v;
  return values.empty() ? 0 : sum / values.size();
}

// One iteration = one `java` process and one driver process, in alternating order.
void BM_MainClassStartup_JNIvsJava(benchmark::State& state) {
  const std::string home = JavaHome();
  const std::vector<std::string> java = {home + "/bin/java", "-cp", kClasses, kMainClass};
  const std::vector<std::string> jni = {kDriver, home, kMainClass, "-cp", kClasses};
  // Warm the file cache for both, untimed.
  if (TimeProcess(java) < 0 || TimeProcess(jni) < 0) {
    state.SkipWithError("cannot run java or the JNI driver (build jni_driver and java_test_fixtures)");
    return;
  }
  std::vector<double> javaTimes, jniTimes;
  bool javaFirst = true;
  for (auto _ : state) {
    double a = javaFirst ? TimeProcess(java) : TimeProcess(jni);
    double b = javaFirst ? TimeProcess(jni) : TimeProcess(java);
    const double javaTime = javaFirst ? a : b;
    const double jniTime = javaFirst ? b : a;
    if (javaTime < 0 || jniTime < 0) {
      state.SkipWithError("a process failed");
      return;
    }
    javaTimes.push_back(javaTime);
    jniTimes.push_back(jniTime);
    javaFirst = !javaFirst;
  }
  state.counters["java_mean_ms"] = Mean(javaTimes) * 1e3;
  state.counters["jni_mean_ms"] = Mean(jniTimes) * 1e3;
  state.counters["java_median_ms"] = Median(javaTimes) * 1e3;
  state.counters["jni_median_ms"] = Median(jniTimes) * 1e3;
  state.counters["ratio_mean"] = Mean(jniTimes) / Mean(javaTimes);
  state.counters["ratio_median"] = Median(jniTimes) / Median(javaTimes);
}
BENCHMARK(BM_MainClassStartup_JNIvsJava)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
