// Wrapper properties: the params file's dynamic properties and the tail's static fields become
// the working state and the launch property list. Worker thread only; the process-wide values set
// here (public key, force-spawn flag, splash margin) are set before any thread that reads them.
#include "install/properties.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "archive/signature.h"
#include "launch/launch_app.h"
#include "stream/params_format.h"
#include "stream/records.h"
#include "support/file_ops.h"
#include "support/install_paths.h"
#include "support/log.h"
#include "support/text.h"
#include "ui/failure_window.h"
#include "ui/splash.h"

namespace {

// Limit passed to ReadFileStringField when ApplyJRENameOverride reads the name from the override
// file.
constexpr std::size_t kJRENameOverrideMax = 500;
// Values up to this length are logged whole; longer ones are cut to kLoggedPrefix characters.
constexpr std::size_t kLoggedValueMax = 100;
// One less than kLoggedValueMax, so a splash_image value of exactly 100 characters is logged whole
// by the general parameter line but cut to 99 characters plus "..." by the splash line.
constexpr std::size_t kLoggedSplashMax = 99;
// An int, unlike the limits above, because the precision argument of "%.*s" must be one.
constexpr int kLoggedPrefix = 99;

// Callers rely on this not returning: ReadDynamicProperties dereferences its parameter right after
// the check that leads here.
[[noreturn]] void MissingField(const char* source, const char* field) {
  Log("[Extractor] ***************************** The %s ends before its field %s\n", source, field);
  ExitFailure();
}

}  // namespace

void ReadStaticFields(RingBuffer& tail, TailFields& fields) {
  std::string_view missing;
  // The reader reports the field as a string_view, which need not be null-terminated, hence the
  // copy for "%s". The temporary stays alive for the whole call.
  if (!ReadTailFields(tail, fields, &missing)) MissingField("tail", std::string(missing).c_str());
}

// Ends in one of three ways: an absent or empty key returns with nothing loaded, a usable key is
// stored process-wide, and a key that cannot be imported ends the process.
void LoadTailPublicKey(const std::optional<std::string>& hex) {
  if (!hex) {
    Log("[Extractor] Public key empty (no public key)\n");
    return;
  }
  if (hex->empty()) {
    Log("[Extractor] Public key length %d (no public key)\n", 0);
    return;
  }
  // The size argument is two more than the number of digit pairs: for 8 hex digits it is 4 + 2 =
  // 6.
  const std::vector<uint8_t> der = HexToBytes(*hex, hex->size() / 2 + 2);
  Log("[Extractor] Processed public key of length %d\n", static_cast<int>(der.size()));
  Log("[Extractor] Hex: %s\n", hex->c_str());
  SetLoadedPublicKey(LoadPublicKey(der));
  // Logs the low 32 bits of the key's pointer, not key material; a failed import shows as 00000000
  // just before the exit below.
  Log("[Extractor] Public Key: %08X\n",
      static_cast<unsigned>(reinterpret_cast<uintptr_t>(LoadedPublicKey()) & 0xffffffffu));
  // Without a key every archive, downloads included, would be installed unchecked: a tail that
  // names a key that cannot be used must not lead there.
  if (!LoadedPublicKey()) {
    Log("[Extractor] ***************************** The tail's public key cannot be imported; "
        "refusing to install archives unchecked\n");
    ExitFailure();
  }
}

// Starts from an empty property list, so it has to run before AddStaticProperties, whose entries
// would otherwise be dropped. Parameters are applied in file order, so a repeated update_url or
// jre_name leaves the last value in the state.
void ReadDynamicProperties(ExtractorState& state, RingBuffer& params) {
  state.properties = PropertyList{};
  const int64_t count = ReadParamsCount(params);
  // Only a negative count means that the count could not be read. Zero is valid and simply skips
  // the loop.
  if (count < 0) MissingField("params file", "Params Count");
  Log("\n");
  Log("++++++++++++++++++++++++++++++++++++++++++++++++\n");
  Log("+++ Processing %d dynamic properties\n", static_cast<int>(count));
  Log("++++++++++++++++++++++++++++++++++++++++++++++++\n");
  for (int64_t i = 0; i < count; ++i) {
    std::string_view missing;
    const std::optional<Param> param = ReadParam(params, &missing);
    if (!param) MissingField("params file", std::string(missing).c_str());
    ApplyDynamicProperty(state, static_cast<int>(i), param->name, param->value);
  }
}

// A "/" anywhere in the text is refused, while an empty text passes. The tag and description only
// word the log line.
void RefuseSlashInFolderName(const char* tag, const char* what, const std::string& text) {
  if (text.find('/') == std::string::npos) return;
  Log("%s ***************************** Refusing %s '%s': it holds a '/' and would name a folder "
      "outside the master folder\n",
      tag, what, text.c_str());
  ExitFailure();
}

void RefuseUnusableJREName(const std::string& name) {
  // The slash is checked first, so a name such as "a/b-c" is reported for its "/" and not for its
  // "-".
  RefuseSlashInFolderName("[Extractor]", "the JRE name", name);
  if (name.find('-') == std::string::npos) return;
  Log("[Extractor] ***************************** Refusing the JRE name '%s': it holds a '-', "
      "which separates the name from the version in a runtime folder's name\n",
      name.c_str());
  ExitFailure();
}

bool MatchSilentParameter(std::optional<std::string_view> silentParameter,
                          const std::vector<std::string>& args) {
  // Without the check for an empty parameter, an empty command-line argument would equal it and
  // make the run silent.
  if (!silentParameter || silentParameter->empty()) return false;
  for (const std::string& arg : args) {
    // The whole argument must match, including case: for "--silent", neither "--silent=1" nor
    // "--Silent" counts.
    if (arg == *silentParameter) return true;
  }
  return false;
}

// Every parameter is offered to the launch property list, whether or not its name is known here.
// The chain below then also copies the names that the installer itself uses into the state or the
// process-wide settings.
void ApplyDynamicProperty(ExtractorState& state, int index, std::string_view name,
                          std::string_view value) {
  // Null-terminated copies, needed by the "%s" logging and by atoi below.
  const std::string nameText(name);
  const std::string valueText(value);
  if (valueText.size() <= kLoggedValueMax) {
    Log("[DynProps] Dynamic Param %d: %s=[%s]\n", index, nameText.c_str(), valueText.c_str());
  } else {
    Log("[DynProps] Dynamic Param %d: %s=[%.*s...]\n", index, nameText.c_str(), kLoggedPrefix,
        valueText.c_str());
  }
  (void)AddDynamicProperty(state.properties, name, value);

  if (name == "update_url") {
    state.dynamicUpdateURL = valueText;
    Log("[DynProps] Dynamic Update URL: %s\n", valueText.c_str());
  } else if (name == "wrapper_autotest") {
    // The name alone sets the flag; the value is not looked at.
    state.autotest = true;
  } else if (name == "show_no_ui") {
    // Only the exact text "true" counts, and a later "false" does not clear the flag. For
    // force_spawn below, by contrast, each occurrence overwrites the one before.
    if (value == "true") state.showNoUI = true;
  } else if (name == "force_spawn") {
    SetForceSpawn(value == "true");
  } else if (name == "splash_buffer") {
    // An empty value is skipped because atoi would turn it into 0 and replace the current setting.
    if (!value.empty()) SetSplashBuffer(std::atoi(valueText.c_str()));
  } else if (name == "splash_image") {
    if (valueText.size() <= kLoggedSplashMax) {
      Log("[DynProps] Splash Image is %s\n", valueText.c_str());
    } else {
      Log("[DynProps] Splash Image is %.*s...\n", kLoggedPrefix, valueText.c_str());
    }
    Log("[DynProps] Base64 decoding image...\n");
    state.dynamicSplashImage = Base64Decode(value);
    // A size of 0 stands for a failed decode as well as for an empty image; OverrideSplashImage
    // writes neither.
    Log("[DynProps] Decode complete [image size is %d]\n",
        state.dynamicSplashImage ? static_cast<int>(state.dynamicSplashImage->size()) : 0);
  } else if (name == "jre_name") {
    state.jreName = valueText;
    Log("[DynProps] JRE name from dynamic launch properties is %s\n", state.jreName.c_str());
  }
}

// Needs both sources read first: the tail's field decides which URL is used, and the dynamic one
// comes from the params file. If the tail asks for a dynamic URL and the params file had none, the
// choice is empty.
void ChooseUpdateURL(ExtractorState& state) {
  state.updateURLIsDynamic = state.fields.updateUrl == kDynamicUpdateURL;
  if (state.updateURLIsDynamic) {
    state.chosenUpdateURL = state.dynamicUpdateURL.value_or(std::string());
    Log("[Extractor] Will use Dynamic Update URL: %s\n", state.chosenUpdateURL.c_str());
  } else {
    state.chosenUpdateURL = state.fields.updateUrl;
    Log("[Extractor] Will use Static Update URL: %s\n", state.chosenUpdateURL.c_str());
  }
}

// Runs before FinishUpdateURL, so update_url enters the list as the tail holds it, without an
// added "/".
void AddStaticProperties(ExtractorState& state) {
  const TailFields& f = state.fields;
  PropertyList& list = state.properties;
  (void)AddStaticProperty(list, "update_url", f.updateUrl);
  (void)AddStaticProperty(list, "install_type", f.installType);
  (void)AddStaticProperty(list, "min_splash_ms", f.minSplashMs);
  (void)AddStaticProperty(list, "bxsig_public_key", f.signaturePublicKey);
  (void)AddStaticProperty(list, "can_override_splash", f.canOverrideSplash);
  (void)AddStaticProperty(list, "app_name", f.appName);
  (void)AddStaticProperty(list, "wrapper_app_version", f.appVersion);
  (void)AddStaticProperty(list, "wrapper_gu_version", f.guVersion);
  (void)AddStaticProperty(list, "silent_parameter", f.silentParameter);
  (void)AddStaticProperty(list, "java_version", f.requiredJavaVersion);
  // Passes on silence that came from a command-line argument, which the dynamic properties know
  // nothing of. A run that is not silent gets no entry from here.
  if (state.silent) (void)AddStaticProperty(list, "show_no_ui", "true");
}

// Adds a missing final "/" to the chosen URL and copies the result to the launch value it came
// from. With a static "base/app", the static launch value becomes "base/app/" and the dynamic one
// stays as read.
void FinishUpdateURL(ExtractorState& state) {
  Log("[Extractor] Update URL is currently '%s'\n", state.chosenUpdateURL.c_str());
  if (!state.chosenUpdateURL.empty() && state.chosenUpdateURL.back() != '/') {
    state.chosenUpdateURL += '/';
  }
  Log("[Extractor] Update URL is now '%s'\n", state.chosenUpdateURL.c_str());
  state.launchStaticUpdateURL = state.fields.updateUrl;
  state.launchDynamicUpdateURL = state.dynamicUpdateURL;
  if (!state.updateURLIsDynamic) {
    // Without a dynamic URL the launch value stays unset and does not become an empty string.
    state.launchStaticUpdateURL = state.chosenUpdateURL;
  } else if (state.dynamicUpdateURL) {
    state.launchDynamicUpdateURL = state.chosenUpdateURL;
  }
}

void ApplyJRENameOverride(ExtractorState& state) {
  const std::string path = PathJoin(state.masterFolder, "BXApps", "JreNameOverride");
  // Any failure to open the file, not just its absence, counts as no override. The "e" flag closes
  // the descriptor on exec, so a launched program does not inherit it.
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (!file) {
    Log("[JREOverride] No JRE name override, will continue to use %s\n", state.jreName.c_str());
    return;
  }
  Log("[JREOverride] Processing JRE Override file (JreNameOverride)\n");
  std::string name = ReadFileStringField(file, kJRENameOverrideMax);
  // A lone "-" means keep the current name. Any other text read, even an empty one, replaces it.
  if (name == "-") {
    Log("[JREOverride] Ignoring JRE name -, keeping %s\n", state.jreName.c_str());
  } else {
    state.jreName = std::move(name);
    Log("[JREOverride] JRE name overriden to %s\n", state.jreName.c_str());
  }
  std::fclose(file);
}

// The order matters throughout: the params file comes before the tail because the URL choice and
// the silent flag combine values from both, and the folder paths need the tail's install type and
// application name.
void ReadWrapperProperties(ExtractorState& state) {
  // LoadTailPublicKey sets nothing when the tail has no key, so a key loaded earlier would
  // otherwise stay in force.
  ClearLoadedPublicKey();
  InitSplash();
  const std::array<uint8_t, 128> tailMarker = MakeTailMarker();
  const std::array<uint8_t, 64> paramsMarker = MakeParamsMarker();

  // The bundle is the one around the executable's own file, also when a link started it.
  state.absoluteWrapperPath = ExecutableRealPath(state.executablePath);
  Log("[Extractor] The absolute wrapper path is %s\n", state.absoluteWrapperPath.c_str());
  Log("[Extractor] The executable name is %s\n", state.executablePath.c_str());
  state.executableFolder = ParentPath(state.absoluteWrapperPath);

  std::shared_ptr<RingBuffer> params = OpenParams(state.executableFolder, paramsMarker);
  Log("[Extractor] Found Params marker. Extracting now...\n");
  ReadDynamicProperties(state, *params);
  RBClose(*params);
  LogStageEnd("Processing dynamic properties");
  if (state.prepareOnly) {
    Log("[Extractor] This is an elevated run purely to prepare an installation. Will not show UI "
        "or launch an app\n");
  }
  Log("\n");

  LogStageStart("Extracting wrapper tail");
  // Unlike the params buffer, this one stays open in the state: the archive entries are read from
  // where the static fields end.
  state.tail = OpenTail(state.absoluteWrapperPath, state.executableFolder, tailMarker);
  ReadStaticFields(*state.tail, state.fields);
  const TailFields& f = state.fields;
  if (!f.requiredJavaVersion.empty()) {
    Log("[Extractor] Required Java version %s\n", f.requiredJavaVersion.c_str());
  }
  ChooseUpdateURL(state);
  // Must be settled before the failure window setting and AddStaticProperties, which both depend
  // on it.
  state.silent = state.showNoUI || MatchSilentParameter(f.silentParameter, state.appArgs);
  Log("[Extractor] Is silent install is %d\n", state.silent ? 1 : 0);
  // A failure from here on shows its window only on a run that shows a splash.
  SetFailureWindowAllowed(!state.hidden());
  LogStageEnd("Extracting tail");
  Log("[Extractor] Setting up static properties\n");
  AddStaticProperties(state);

  LoadTailPublicKey(f.signaturePublicKey);

  state.sharedDir = GetSharedDir(f.installType);
  Log("[Extractor] Shared dir is %s\n", state.sharedDir.c_str());
  FinishUpdateURL(state);
  state.masterFolder = MakeMasterFolderPath(state.sharedDir, f.appName);
  Log("[Extractor] Master folder is %s\n", state.masterFolder.c_str());
  OpenLogFile(state.masterFolder);

  ApplyJRENameOverride(state);
  // Checked only after the override, so that a name from either the params file or the override
  // file is covered.
  RefuseUnusableJREName(state.jreName);
  (void)MakeFolder(PathJoin(state.masterFolder, "BXAppsSharedConfig"));
}
