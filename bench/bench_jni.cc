// Start-up cost of a Java main class run in-process through JNILaunch (the small driver
// tests/java/jni_driver) against `java -cp DIR Main` of the same class on the same runtime:
// whole processes, spawned alternately, to their exit. The runtime keeps its class-data sharing
// archive in use (no option that disables it is passed to either).
//
// Run: bench_jni [--benchmark_...]; BENCH_JAVA_HOME picks the runtime (default: the JDK 17 home).
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/bench_process.h"


namespace {

const std::string kDriver = std::string(BENCH_BUILD_DIR) + "/tests/java/jni_driver";
const std::string kClasses = std::string(BENCH_BUILD_DIR) + "/tests/java/classes";
constexpr const char* kMainClass = "probe.Hello";

std::string JavaHome() {
  const char* home = std::getenv("BENCH_JAVA_HOME");
  return home && *home ? home : "/usr/lib/jvm/java-17-openjdk-amd64";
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
