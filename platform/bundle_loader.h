// Bundles of loadable code: a folder whose Contents/MacOS holds one executable (for a Java
// runtime bundle, a link to its VM library). Opening a bundle and loading its executable into
// the process; the logic that logs around it lives with the JNI launch.
#pragma once
#include <optional>
#include <string>

struct CodeBundle {
  std::string folder;
};

// The bundle of a folder; none when the path is not a folder.
std::optional<CodeBundle> CreateCodeBundle(const std::string& folder);
// The name of a bundle folder's executable: of the entries of Contents/MacOS whose names do not
// start with ".", the first in name (byte) order; empty when there is none. The one rule for the
// loader below and for the runtime bundle preparation.
std::string BundleExecutableName(const std::string& bundleFolder);
// Loads the bundle's executable (BundleExecutableName) so that its symbols serve the libraries
// loaded after it. On failure returns false and a reason.
[[nodiscard]] bool LoadBundleExecutable(const CodeBundle& bundle, std::string* error);
