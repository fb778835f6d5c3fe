// Start-up cost of a Java main class run in-process through JNILaunch (the small driver
// tests/java/jni_driver) against `java -cp DIR Main` of the same class on the same runtime:
// whole processes, spawned alternately, to their exit. The runtime keeps its class-data sharing
// archive in use (no option that disables it is passed to either).
//
// Run: bench_jni [--benchmark_...]; BENCH_JAVA_HOME picks the runtime (default: the JDK 17 home).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_pairs.h"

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
    state.SkipWithError(
        "cannot run java or the JNI driver (build jni_driver and java_test_fixtures)");
    return;
  }
  CompareProcesses(state, "jni", jni, "java", java);
}
BENCHMARK(BM_MainClassStartup_JNIvsJava)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
