// The end of a process whose thread could not be started.
#include "support/threads.h"

#include <pthread.h>

#include <cstring>

#include "support/log.h"

void ThreadStartFailed(const char* name, const char* reason) {
  Log("[Threads] ***** Unable to start the %s thread: %s\n", name, reason);
  ExitFailure();
}

void NameThisThread(const char* name) {
  char shortName[16] = {};
  std::strncpy(shortName, name, sizeof shortName - 1);
  (void)pthread_setname_np(pthread_self(), shortName);
}
