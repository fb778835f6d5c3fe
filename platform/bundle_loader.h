// Loading the executable of a Java runtime bundle (<name>.plugin/Contents/MacOS/<the one entry>)
// into the process before the VM is created. The outcome is only logged.
#pragma once
#include <string>

void BundleLoader(const std::string& bundlePath);
