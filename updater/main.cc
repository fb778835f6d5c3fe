// The updater's native tool "bxupdate": see updater_tool.h.
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "updater/updater_tool.h"

int main(int argc, char** argv) {
  // The tool starts copies of itself: by the file it runs from, whatever argv[0] says.
  char self[PATH_MAX] = {};
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  const std::string tool = length > 0 ? std::string(self, static_cast<std::size_t>(length))
                                      : std::string(argc > 0 ? argv[0] : "bxupdate");
  return UpdaterToolMain(tool, std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
}
