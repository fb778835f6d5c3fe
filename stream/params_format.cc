// The params file's writer and readers.
#include "stream/params_format.h"

// Writes a params file as one byte vector and reads it back field by field from a ring buffer.
// Both directions use the same order and the same two length limits, so changing one side alone
// breaks the round trip. Reading consumes the stream: take the count once, then the pairs.
std::optional<std::vector<uint8_t>> BuildParams(std::span<const Param> params,
                                                std::span<const uint8_t> leadingBytes,
                                                std::string* error) {
  const std::array<uint8_t, 64> marker = MakeParamsMarker();
  MarkerScan scan{marker};
  scan.Push(leadingBytes);
  const std::optional<std::vector<uint8_t>> joint = MarkerJoint(scan);
  if (!joint) {
    if (error != nullptr) *error = "the leading bytes already hold the params marker";
    return std::nullopt;
  }
  Records out;
  out.bytes.assign(leadingBytes.begin(), leadingBytes.end());
  out.bytes.insert(out.bytes.end(), joint->begin(), joint->end());
  out.bytes.insert(out.bytes.end(), marker.begin(), marker.end());
  // The count precedes the pairs because nothing marks their end: two params give the count 2,
  // then four string fields.
  AppendLongField(out, static_cast<int64_t>(params.size()));
  for (const Param& param : params) {
    AppendStringField(out, param.name, kParamNameMax);
    AppendStringField(out, param.value, kParamValueMax);
  }
  // One check covers the count and every pair, since a failed append is kept in the records'
  // error.
  if (!out.ok()) {
    if (error != nullptr) *error = "params: " + out.error;
    return std::nullopt;
  }
  // The move is needed: returning a member by name would copy the bytes.
  return std::move(out.bytes);
}

int64_t ReadParamsCount(RingBuffer& params) { return ReadLongField(params); }

std::optional<Param> ReadParam(RingBuffer& params, std::string_view* missingField) {
  std::optional<std::string> name = ReadStringField(params, kParamNameMax);
  if (!name) {
    // The label is a string literal, so the view stays valid after the return.
    if (missingField != nullptr) *missingField = "Param Name";
    return std::nullopt;
  }
  std::optional<std::string> value = ReadStringField(params, kParamValueMax);
  if (!value) {
    // The name read just before is dropped and has already left the stream, so the call can't be
    // retried.
    if (missingField != nullptr) *missingField = "Param Value";
    return std::nullopt;
  }
  return Param{std::move(*name), std::move(*value)};
}
