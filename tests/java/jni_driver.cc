// A small program that runs a Java main class in its own process through JNILaunch, for the
// start-up benchmark (bench/bench_jni.cc):
//   jni_driver JRE_HOME CLASS [-cp ENTRY]... [-o OPTION]... [-- ARGUMENT...]
// Its exit status is that of java after the launch (2 for a bad command line).
#include <cstdio>
#include <string>
#include <vector>

#include "launch/jni_launch.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s JRE_HOME CLASS [-cp ENTRY]... [-o OPTION]... [-- ARG...]\n",
                 argv[0]);
    return 2;
  }
  std::vector<std::string> classPath, options, args;
  int i = 3;
  for (; i < argc; ++i) {
    const std::string flag = argv[i];
    if (flag == "--") {
      ++i;
      break;
    }
    if (i + 1 >= argc || (flag != "-cp" && flag != "-o")) {
      std::fprintf(stderr, "unexpected argument %s\n", argv[i]);
      return 2;
    }
    (flag == "-cp" ? classPath : options).push_back(argv[++i]);
  }
  for (; i < argc; ++i) args.push_back(argv[i]);
  return JavaExitStatus(JNILaunch(argv[2], argv[1], options, classPath, args));
}
