// Loading libcurl on first use (see curl_library.h).
#include "net/curl_library.h"

#include <dlfcn.h>

#include <mutex>

namespace {

// `Function` is deduced from the CurlLibrary member passed in, so the address gets the type
// libcurl's header declares for that call.
template <class Function>
bool Resolve(void* library, const char* name, Function& function, std::string* error) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (function != nullptr) return true;
  if (error) *error = std::string("libcurl has no ") + name;
  return false;
}

}  // namespace

std::optional<CurlLibrary> LoadCurlLibrary(const char* name, std::string* error) {
  // RTLD_NOW makes unresolved symbols fail here instead of at a later call. RTLD_LOCAL keeps
  // libcurl's names from resolving symbols of libraries loaded afterwards.
  void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    if (error) *error = dlerror();
    return std::nullopt;
  }
  CurlLibrary curl{};
  // The chain stops at the first function not found, so `error` names that one: libz.so.1 fails
  // with curl_global_init.
  const bool whole =
      Resolve(library, "curl_global_init", curl.global_init, error) &&
      Resolve(library, "curl_easy_init", curl.easy_init, error) &&
      Resolve(library, "curl_easy_cleanup", curl.easy_cleanup, error) &&
      Resolve(library, "curl_easy_setopt", curl.easy_setopt, error) &&
      Resolve(library, "curl_easy_getinfo", curl.easy_getinfo, error) &&
      Resolve(library, "curl_easy_strerror", curl.easy_strerror, error) &&
      Resolve(library, "curl_multi_init", curl.multi_init, error) &&
      Resolve(library, "curl_multi_cleanup", curl.multi_cleanup, error) &&
      Resolve(library, "curl_multi_add_handle", curl.multi_add_handle, error) &&
      Resolve(library, "curl_multi_remove_handle", curl.multi_remove_handle, error) &&
      Resolve(library, "curl_multi_perform", curl.multi_perform, error) &&
      Resolve(library, "curl_multi_poll", curl.multi_poll, error) &&
      Resolve(library, "curl_multi_info_read", curl.multi_info_read, error) &&
      Resolve(library, "curl_multi_strerror", curl.multi_strerror, error) &&
      Resolve(library, "curl_slist_append", curl.slist_append, error) &&
      Resolve(library, "curl_slist_free_all", curl.slist_free_all, error);
  if (!whole) {
    dlclose(library);
    return std::nullopt;
  }
  // The library handle is dropped without dlclose, because the addresses in the result hold only
  // while the library stays mapped.
  return curl;
}

// Threads that arrive during the first load wait in call_once and then see its outcome. A failure
// is kept as well: later calls report the same reason without another attempt.
const CurlLibrary* LoadCurl(std::string* error) {
  static std::once_flag once;
  static std::optional<CurlLibrary> loaded;
  static std::string failure;
  std::call_once(once, [] {
    loaded = LoadCurlLibrary(kCurlLibraryName, &failure);
    if (loaded && loaded->global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      failure = "libcurl could not be initialised";
      // Clearing `loaded` makes a failed initialisation look like a failed load to callers, though
      // the library stays mapped.
      loaded.reset();
    }
  });
  if (!loaded && error) *error = failure;
  return loaded ? &*loaded : nullptr;
}
