// The tail and params markers as hex text, for tests only: the bytes exist only in memory while
// a test runs, never whole in a binary. The bundle format fixes these values.
#pragma once
#include <string>
#include <string_view>

#include "support/text.h"

inline constexpr std::string_view kTailMarkerHex =
    "1d432a505b7a1f642347212417323c50"
    "216c0466295c297b0b5b19332f4f0f4d"
    "2758182415394e792b7615593d574900"
    "112905652b1070665e2d406075433008"
    "614a747e401b533b5646371e4b2c7259"
    "30443a3c2f44782b2665717139732523"
    "101451243170104a0d05572a060a5321"
    "4d2c130036291a74472d1a552c2f4263";
inline constexpr std::string_view kParamsMarkerHex =
    "59bdc952aa35adbb10efde672c47e0b5"
    "d4821f8152a102442aebaa7b793b9345"
    "aed2097a3e2f2efaff1df09b197c15b8"
    "1e6dc610417e5ced51b1191c3ce294d8";

inline std::string BytesFromHex(std::string_view hex) {
  const std::vector<uint8_t> bytes = HexToBytes(hex, hex.size() / 2 + 1);
  return {bytes.begin(), bytes.end()};
}
