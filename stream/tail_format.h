// The tail: the static fields of a wrapper (eleven) or of a launcher (ten: no "Required Java
// Version") in the record encoding, followed in a wrapper's tail by the top-level archive
// entries that the installation flow takes one at a time. Its layout, limits and entry names
// are kept here once: the installation flow reads the fields from a ring buffer, the launcher
// from a plain file, and the bundle builder writes them with BuildTailFields. Where the tail
// lies (behind the tail marker or in Resources/Tail) is stream/records.h's OpenTail.
// No state; any thread.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stream/records.h"
#include "stream/ring_buffer.h"

struct TailFields {
  std::string appName;     // names the master folder and the application's version folders
  std::string appVersion;  // empty: no application entries (online wrapper)
  std::string jreVersion;  // empty: no runtime entry
  std::string guVersion;   // empty: no updater entries
  std::string minSplashMs;
  std::string signaturePublicKey;  // hex of the SubjectPublicKeyInfo DER; empty for none
  std::string canOverrideSplash;
  std::string installType;
  std::string silentParameter;
  std::string requiredJavaVersion;  // not in a launcher's tail
  std::string updateUrl;            // or kDynamicUpdateURL for the params file's update URL
};

enum class TailKind { kWrapper, kLauncher };

inline constexpr std::size_t kPublicKeyFieldMax = 8192;  // NUL included
inline constexpr std::size_t kUpdateURLFieldMax = 5000;
// "Update URL" standing for the dynamic update URL of the params file.
inline constexpr std::string_view kDynamicUpdateURL = "D";

// One static field in the order stored.
struct TailField {
  std::string_view label;
  std::size_t maximum;  // in a wrapper's tail (ring-buffer reader), NUL included
  std::string TailFields::*value;
  bool inLauncherTail;
  // The flow reads on past a missing field of these two (no key, no required version); the end
  // of the stream there leaves every later field missing as well.
  bool mayBeMissing;
};
std::span<const TailField> TailLayout();

// The top-level entries of a wrapper's tail, in the order the installation flow takes them:
// the updater's (the first is its LZMA tool "lzma64", made executable at once; the splash image,
// which a dynamic one may replace, is the second), the runtime's when "JRE Version" is not
// empty, the application's when "App Version" is not empty.
inline constexpr int kUpdaterEntryCount = 5;
inline constexpr int kRuntimeEntryCount = 1;
inline constexpr int kAppEntryCount = 2;
inline constexpr std::string_view kLzmaToolName = "lzma64";
inline constexpr std::string_view kNativeSplashName = "nativesplash.png";

// The static fields' bytes. A text that does not fit its field (in a launcher's tail one byte
// less: the launcher reads it with the plain-file reader) or holds a NUL is refused, naming it.
[[nodiscard]] std::optional<std::vector<uint8_t>> BuildTailFields(const TailFields& fields,
                                                                  TailKind kind,
                                                                  std::string* error = nullptr);

// A wrapper's static fields from its tail stream. False, with the label of the first field the
// stream ended before in `missingField`, when a field that must be there is missing.
[[nodiscard]] bool ReadTailFields(RingBuffer& tail, TailFields& fields,
                                  std::string_view* missingField);
// A launcher's ten static fields from its file, positioned at the first; past the end of the
// file the fields read as empty.
TailFields ReadLauncherTailFields(std::FILE* file);
