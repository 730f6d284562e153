#include "base/curl_library.hpp"

#include <dlfcn.h>

#include <mutex>
#include <optional>

namespace base::curl_library {

namespace {

// The run-time name of the library the header describes (its ABI has been 4
// since 2006).
constexpr const char* library_file = "libcurl.so.4";

template <typename F>
bool bind(void* handle, const char* name, F& slot, std::string& missing) {
  slot = reinterpret_cast<F>(::dlsym(handle, name));
  if (!slot && missing.empty()) missing = name;
  return slot != nullptr;
}

Result<const Api*> load() {
  static Api api;
  // The handle is never closed: curl keeps global state (TLS back end,
  // resolver threads) that must outlive every transfer.
  void* handle = ::dlopen(library_file, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return err(std::string("the HTTP library ") + library_file + " could not be loaded: " +
               (why ? why : "unknown reason"));
  }
  std::string missing;
  bind(handle, "curl_global_init", api.global_init, missing);
  bind(handle, "curl_easy_init", api.easy_init, missing);
  bind(handle, "curl_easy_setopt", api.easy_setopt, missing);
  bind(handle, "curl_easy_perform", api.easy_perform, missing);
  bind(handle, "curl_easy_getinfo", api.easy_getinfo, missing);
  bind(handle, "curl_easy_cleanup", api.easy_cleanup, missing);
  bind(handle, "curl_easy_strerror", api.easy_strerror, missing);
  bind(handle, "curl_easy_escape", api.easy_escape, missing);
  bind(handle, "curl_free", api.free, missing);
  bind(handle, "curl_slist_append", api.slist_append, missing);
  bind(handle, "curl_slist_free_all", api.slist_free_all, missing);
  bind(handle, "curl_mime_init", api.mime_init, missing);
  bind(handle, "curl_mime_free", api.mime_free, missing);
  bind(handle, "curl_mime_addpart", api.mime_addpart, missing);
  bind(handle, "curl_mime_name", api.mime_name, missing);
  bind(handle, "curl_mime_filename", api.mime_filename, missing);
  bind(handle, "curl_mime_type", api.mime_type, missing);
  bind(handle, "curl_mime_data", api.mime_data, missing);
  bind(handle, "curl_mime_filedata", api.mime_filedata, missing);
  bind(handle, "curl_url", api.url, missing);
  bind(handle, "curl_url_cleanup", api.url_cleanup, missing);
  bind(handle, "curl_url_set", api.url_set, missing);
  bind(handle, "curl_url_get", api.url_get, missing);
  if (!missing.empty())
    return err(std::string("the HTTP library ") + library_file + " has no " + missing + " (too old)");
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return err(std::string("the HTTP library ") + library_file + " could not be initialised");
  return static_cast<const Api*>(&api);
}

}  // namespace

Result<const Api*> api() {
  static std::once_flag once;
  static std::optional<Result<const Api*>> loaded;
  std::call_once(once, [] { loaded = load(); });
  return *loaded;
}

}  // namespace base::curl_library
