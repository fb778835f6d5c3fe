// The tail's static fields: layout, writer and the two readers.
#include "stream/tail_format.h"

namespace {

// The row order is the stored order: the bytes carry no labels, just each text and its NUL, so
// moving or inserting a row makes existing tails read into the wrong fields. The two flags are
// inLauncherTail and mayBeMissing.
constexpr TailField kLayout[] = {
    {"App Name", kDefaultFieldMax, &TailFields::appName, true, false},
    {"App Version", kDefaultFieldMax, &TailFields::appVersion, true, false},
    {"JRE Version", kDefaultFieldMax, &TailFields::jreVersion, true, false},
    {"GU Version", kDefaultFieldMax, &TailFields::guVersion, true, false},
    {"Min Splash MS", kDefaultFieldMax, &TailFields::minSplashMs, true, false},
    {"Signature Public Key", kPublicKeyFieldMax, &TailFields::signaturePublicKey, true, true},
    {"Can Override Splash", kDefaultFieldMax, &TailFields::canOverrideSplash, true, false},
    {"Install Type", kDefaultFieldMax, &TailFields::installType, true, false},
    {"Silent Parameter", kDefaultFieldMax, &TailFields::silentParameter, true, false},
    {"Required Java Version", kDefaultFieldMax, &TailFields::requiredJavaVersion, false, true},
    {"Update URL", kUpdateURLFieldMax, &TailFields::updateUrl, true, false},
};

bool InTail(const TailField& field, TailKind kind) {
  return kind == TailKind::kWrapper || field.inLauncherTail;
}

}  // namespace

std::span<const TailField> TailLayout() { return kLayout; }

std::optional<std::vector<uint8_t>> BuildTailFields(const TailFields& fields, TailKind kind,
                                                    std::string* error) {
  Records out;
  for (const TailField& field : kLayout) {
    if (!InTail(field, kind)) continue;
    // With a maximum of 5000, a wrapper takes up to 4999 characters and a launcher one fewer.
    const std::size_t maximum =
        kind == TailKind::kLauncher ? FileFieldMax(field.maximum) : field.maximum;
    AppendStringField(out, fields.*field.value, maximum);
  }
  // Checked once after the loop, so a refused text never yields a partial tail.
  if (!out.ok()) {
    if (error != nullptr) *error = "tail: " + out.error;
    return std::nullopt;
  }
  return std::move(out.bytes);
}

// Walks every row without InTail, so it suits only a wrapper's tail. On false, the fields before
// the missing one are already stored in `fields`.
bool ReadTailFields(RingBuffer& tail, TailFields& fields, std::string_view* missingField) {
  for (const TailField& field : kLayout) {
    std::optional<std::string> text = ReadStringField(tail, field.maximum);
    if (!text && !field.mayBeMissing) {
      if (missingField != nullptr) *missingField = field.label;
      return false;
    }
    // A missing optional field becomes empty, just like one stored empty.
    fields.*field.value = text.value_or(std::string());
  }
  return true;
}

TailFields ReadLauncherTailFields(std::FILE* file) {
  TailFields fields;
  for (const TailField& field : kLayout) {
    // The skipped row consumes nothing from the file, so requiredJavaVersion stays empty and the
    // next read gets "Update URL".
    if (InTail(field, TailKind::kLauncher)) {
      fields.*field.value = ReadFileStringField(file, field.maximum);
    }
  }
  return fields;
}
