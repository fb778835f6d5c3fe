// The report of `java -version` as the Java check reads it. The input is the report.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "jre/java_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzInit();
  RunUntilExit([&] {
    (void)ParseJavaVersionReport(std::string(reinterpret_cast<const char*>(data), size));
  });
  return 0;
}
