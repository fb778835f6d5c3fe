// The developer test settings of this wrapper build (see wrapper/CMakeLists.txt).
#include "wrapper/test_options.h"

const char* const kTestPublicKeyHex = BRINDLEX_TEST_PUBLIC_KEY_HEX;
const char* const kExtractTestDestination = BRINDLEX_EXTRACT_TEST_DESTINATION;
