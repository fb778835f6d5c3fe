// Loading libcurl on first use: the system's library with every function, and the failures a
// missing or foreign library gives.
#include "net/curl_library.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(LoadCurl, GivesTheSystemsLibraryInitialisedOnce) {
  std::string error;
  const CurlLibrary* curl = LoadCurl(&error);
  ASSERT_NE(curl, nullptr) << error;
  EXPECT_EQ(LoadCurl(nullptr), curl);
  CURL* easy = curl->easy_init();
  ASSERT_NE(easy, nullptr);
  EXPECT_EQ(curl->easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:1/"), CURLE_OK);
  EXPECT_STREQ(curl->easy_strerror(CURLE_COULDNT_CONNECT), "Couldn't connect to server");
  curl->easy_cleanup(easy);
}

TEST(LoadCurlLibrary, AMissingOrForeignLibraryIsRefusedWithTheReason) {
  std::string error;
  EXPECT_FALSE(LoadCurlLibrary("libno-such-curl.so.0", &error));
  EXPECT_NE(error.find("libno-such-curl.so.0"), std::string::npos) << error;
  error.clear();
  EXPECT_FALSE(LoadCurlLibrary("libz.so.1", &error));
  EXPECT_EQ(error, "libcurl has no curl_global_init");
}

}  // namespace
