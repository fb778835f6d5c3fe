// The system log line: the Linux stand-in for the platform's system log. One line goes to
// standard error and to syslog(3). Safe to call from any thread.
#pragma once

void SystemLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
