#include "base/curl_library.hpp"

#include <mutex>
#include <optional>

namespace base::curl_library {

namespace {

Result<const Api*> load() {
  auto loaded = loaded_library::table<Api>(library_file);
  if (!loaded) return err(loaded.error());
  // Once per process: curl keeps global state (TLS back end, resolver
  // threads) that must outlive every transfer.
  if ((*loaded)->curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return err(std::string("the library ") + library_file + " could not be initialised");
  return *loaded;
}

}  // namespace

Result<const Api*> api() {
  static std::once_flag once;
  static std::optional<Result<const Api*>> loaded;
  std::call_once(once, [] { loaded = load(); });
  return *loaded;
}

}  // namespace base::curl_library
