// The params file: the bundle's dynamic properties. Any leading bytes (a property list, say),
// the params marker, "Params Count", then that many "Param Name" / "Param Value" pairs in the
// record encoding; nothing after the last pair is read. Its names, limits, writer and readers
// are kept here once: the installation flow reads it from the ring buffer that OpenParams
// (stream/records.h) starts, the bundle builder writes it with BuildParams. No state.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "stream/records.h"
#include "stream/ring_buffer.h"

// Contents/Resources/<kParamsFileName>, else the older Resources/params.lproj/locversion.plist.
inline constexpr std::string_view kParamsFileName = "AppParams.excludefromsigning";
inline constexpr std::string_view kLegacyParamsFolder = "params.lproj";
inline constexpr std::string_view kLegacyParamsFileName = "locversion.plist";

inline constexpr std::size_t kParamNameMax = kDefaultFieldMax;  // NUL included
inline constexpr std::size_t kParamValueMax = 200000;

struct Param {
  std::string name;
  std::string value;
  bool operator==(const Param&) const = default;
};

// `leadingBytes`, the params marker (behind a joint byte when the leading bytes end in a part of
// it), "Params Count", then the pairs. Refused (naming why): leading bytes that hold the marker,
// a name or value that does not fit or holds a NUL.
[[nodiscard]] std::optional<std::vector<uint8_t>> BuildParams(
    std::span<const Param> params, std::span<const uint8_t> leadingBytes = {},
    std::string* error = nullptr);

// "Params Count" of a stream positioned behind the marker; -1 when the stream ends first.
int64_t ReadParamsCount(RingBuffer& params);
// The next pair; nullopt, with the label of the field the stream ended before in
// `missingField`, when the stream ends first.
std::optional<Param> ReadParam(RingBuffer& params, std::string_view* missingField);
