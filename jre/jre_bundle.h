// Preparation of an installed Java runtime bundle: <name>.plugin keeps Contents/Home as a link
// to the plain folder <name> that holds the runtime's files, and Contents/MacOS/<executable> is
// re-made as a link to the runtime library. Also the helpers that locate and unlock `java` and
// `unpack200` in a bundle and the certificate-store override. No shell: each step is a system
// call, logged with the text of the command it stands for. Worker thread only.
#pragma once
#include <functional>
#include <string>

// Returns the plain folder (the bundle path without ".plugin"). `beforePlacing`, when given, is
// called with the folder that holds the runtime's files under a passing name, right before that
// folder takes the plain folder's name: what it does there is in place the moment the runtime
// can be found.
std::string PrepareJREBundle(
    const std::string& bundlePath,
    const std::function<void(const std::string& staging)>& beforePlacing = {});
// folder/Contents/Home/bin/java after setting its mode to 0755 (returned even if that fails).
std::string LocateBundleJava(const std::string& folder);
// folder/Contents/Home/bin/unpack200 after setting its mode to 0777 (returned even if that fails).
std::string LocateBundleUnpack200(const std::string& folder);
// Replaces plainFolder/lib/security/cacerts by a copy of overrideFile when that exists.
void OverrideCACerts(const std::string& overrideFile, const std::string& plainFolder);
