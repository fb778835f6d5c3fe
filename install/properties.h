// The first stage of the installation flow: the dynamic properties of the params file, the tail's
// static fields, the silent rule, the launch properties, the public key, the update URL, the
// master folder with its log file, and the JRE name override file. Worker thread only.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "install/extractor_state.h"

// True when the silent parameter is present, not empty, and equal (exactly) to one of the
// arguments.
[[nodiscard]] bool MatchSilentParameter(std::optional<std::string_view> silentParameter,
                                        const std::vector<std::string>& args);

// One dynamic property (index from 0): logs it, adds it to the property list and applies the
// names the flow interprets ("update_url", "wrapper_autotest", "show_no_ui", "force_spawn",
// "splash_buffer", "splash_image", "jre_name").
void ApplyDynamicProperty(ExtractorState& state, int index, std::string_view name,
                          std::string_view value);
// "Params Count" and the name/value pairs of an open params stream, each applied in turn; ends
// the process with status 1 when the stream ends before a field.
void ReadDynamicProperties(ExtractorState& state, RingBuffer& params);
// The eleven static fields of an open tail stream; ends the process with status 1 when the
// stream ends before a required field.
void ReadStaticFields(RingBuffer& tail, TailFields& fields);
// Imports the tail's "Signature Public Key" hex text as the process-wide key (none: no key).
void LoadTailPublicKey(const std::optional<std::string>& hex);
// The chosen update URL from "Update URL" ("D": the dynamic one), with its log line.
void ChooseUpdateURL(ExtractorState& state);
// The eleven static launch properties in their order (the last only for a silent run).
void AddStaticProperties(ExtractorState& state);
// Appends "/" to a non-empty chosen update URL that lacks one and sets the launch forms of the
// two update URLs, with the "currently" and "now" log lines.
void FinishUpdateURL(ExtractorState& state);
// Reads masterFolder/BXApps/JreNameOverride when it exists ("-" keeps the current name).
void ApplyJRENameOverride(ExtractorState& state);

// The whole stage, from the splash set-up to the shared configuration folder. Ends the process
// with status 1 when the params file, the tail or one of its required fields is missing, when the
// tail's public key cannot be imported, or when the JRE name holds a "/".
void ReadWrapperProperties(ExtractorState& state);
