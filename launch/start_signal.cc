// The launcher's side of the start signal (see start_signal.h).
#include "launch/start_signal.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

std::optional<int> TakeStartSignal() {
  const std::string name(kStartSignalVariable);
  const char* value = std::getenv(name.c_str());
  std::optional<int> descriptor;
  if (value != nullptr && *value != 0) {
    char* end = nullptr;
    const long number = std::strtol(value, &end, 10);
    // The whole text must be a number, so "7x" is refused. Descriptors 0 to 2 are the standard
    // streams, and F_GETFD fails for one that is not open.
    if (*end == 0 && number > 2 && number < 1024 &&
        fcntl(static_cast<int>(number), F_GETFD) != -1) {
      descriptor = static_cast<int>(number);
      (void)fcntl(*descriptor, F_SETFD, FD_CLOEXEC);
    }
  }
  // Only after the last use of `value`, which points into the environment.
  unsetenv(name.c_str());
  return descriptor;
}

void SendStartSignal(int descriptor) {
  const char started = '1';
  // Only an interrupted write is repeated; after another error the descriptor is still closed.
  while (write(descriptor, &started, 1) < 0 && errno == EINTR) {
  }
  close(descriptor);
}
