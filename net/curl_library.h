// libcurl, loaded the first time a download starts rather than when the process starts: a
// wrapper that runs what is installed downloads nothing, and mapping and relocating libcurl with
// the thirty libraries it pulls in would cost each such start about 10 ms. The calls keep
// libcurl's own types and signatures; only their addresses come from the loaded library.
#pragma once
#include <curl/curl.h>

#include <optional>
#include <string>

struct CurlLibrary {
  decltype(&curl_global_init) global_init;
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_multi_init) multi_init;
  decltype(&curl_multi_cleanup) multi_cleanup;
  decltype(&curl_multi_add_handle) multi_add_handle;
  decltype(&curl_multi_remove_handle) multi_remove_handle;
  decltype(&curl_multi_perform) multi_perform;
  decltype(&curl_multi_poll) multi_poll;
  decltype(&curl_multi_info_read) multi_info_read;
  decltype(&curl_multi_strerror) multi_strerror;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;
};

// The name the system's libcurl is loaded by.
inline constexpr const char* kCurlLibraryName = "libcurl.so.4";

// libcurl, loaded (and globally initialised) once per process; null when it cannot be loaded or
// lacks a function, with the reason in `error`. Never unloaded.
const CurlLibrary* LoadCurl(std::string* error);

// The functions above from the library of that name (loaded for good); for LoadCurl and its
// tests.
std::optional<CurlLibrary> LoadCurlLibrary(const char* name, std::string* error);
