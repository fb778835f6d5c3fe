// The end of a process whose thread could not be started.
#include "support/threads.h"

#include "support/log.h"

void ThreadStartFailed(const char* name, const char* reason) {
  Log("[Threads] ***** Unable to start the %s thread: %s\n", name, reason);
  ExitFailure();
}
