// The working state of one installation run (RunExtractor): what the properties stage reads from
// the params file and the tail, and what the decision, extraction and runtime stages derive from
// it. One state per process, made and owned by the worker thread; no other thread ever touches
// it. The process-wide values that other threads read (the loaded public key, the unpack200
// path, the force-spawn flag, the splash margin) live in their own modules and are set by the
// worker before the threads that read them start.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launch/property_list.h"
#include "stream/ring_buffer.h"
#include "stream/tail_format.h"
#include "support/install_lock.h"

struct ExtractorState {
  // ---- Arguments of RunExtractor
  std::string executablePath;       // as invoked
  std::string absoluteWrapperPath;  // the executable's own file, links resolved
  std::string executableFolder;
  std::vector<std::string> appArgs;  // the command line without the executable path
  bool prepareOnly = false;

  // ---- Dynamic properties
  PropertyList properties;                      // handed to the Java side at the launch
  std::optional<std::string> dynamicUpdateURL;  // as read, for the property list
  bool autotest = false;                        // once set, stays set
  bool showNoUI = false;                        // once set, stays set
  std::optional<std::vector<uint8_t>> dynamicSplashImage;
  std::string jreName;  // then the override file

  // ---- Static properties and what follows from them
  // The tail's eleven static fields. A field that the tail ends before stops the run, except the
  // two that may be missing (the public key and the required Java version), which read as empty.
  TailFields fields;
  bool updateURLIsDynamic = false;  // "Update URL" was "D"
  std::string chosenUpdateURL;      // ends in "/" once the locations are known (unless empty)
  // The update URLs as handed to the launch and the runtime search: the chosen one carries the
  // added "/", the other is as read.
  std::string launchStaticUpdateURL;
  std::optional<std::string> launchDynamicUpdateURL;
  bool silent = false;
  std::string sharedDir;
  std::string masterFolder;
  std::shared_ptr<RingBuffer> tail;  // positioned after the static fields

  // ---- The install section: from the decision to the launch
  InstallLock installLock;

  // ---- Extraction
  std::string guLocation;           // GU temporary folder, then the GU version folder
  std::string cacertsOverridePath;  // GU version folder / "cacerts"

  bool hidden() const { return silent || prepareOnly; }
  bool hasGU() const { return !fields.guVersion.empty(); }
  bool offlineApp() const { return !fields.appVersion.empty(); }
};

// Ends the process with status 1 when the text holds a "/": a JRE name or version becomes part
// of a folder name in the master folder, and a "/" would put that folder somewhere else.
void RefuseSlashInFolderName(const char* tag, const char* what, const std::string& text);
// Ends the process with status 1 when the JRE name holds a "/" (as above) or a "-": the version
// of a runtime folder ("Brindlex-<name>-<version>-complete") is found by splitting its name at
// "-", so a runtime installed under such a name would never be found again.
void RefuseUnusableJREName(const std::string& name);
