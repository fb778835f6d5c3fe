// The system log line: standard error plus syslog(3), the stand-in for the platform's system
// log. Any thread; one write per line, so lines from different threads never interleave.
#include "platform/system_log.h"

#include <syslog.h>

#include <cstdarg>
#include <cstdio>
#include <string>

void SystemLog(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int length = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (length > 0) {
    text.resize(static_cast<std::size_t>(length));
    vsnprintf(text.data(), text.size() + 1, format, args);
  }
  va_end(args);
  // One line per call, as the platform's log keeps it: the caller's own line end is not doubled.
  while (!text.empty() && text.back() == '\n') text.pop_back();
  syslog(LOG_NOTICE, "%s", text.c_str());
  text += '\n';
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}
