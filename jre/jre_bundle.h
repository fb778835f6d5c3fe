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
// folder/Contents/Home/bin/unpack200, where a runtime bundle keeps the tool; nothing is checked
// (it may name a tool of an archive still being extracted, which runs only once it verified).
std::string BundleUnpack200Path(const std::string& folder);
// The unpack200 tool of a runtime bundle in place, after giving it the install mode; empty, with
// one plain log line, when the runtime has none (no runtime from Java 14 on has one).
std::string LocateBundleUnpack200(const std::string& folder);
// Replaces plainFolder/lib/security/cacerts by a copy of overrideFile when that exists.
void OverrideCACerts(const std::string& overrideFile, const std::string& plainFolder);
