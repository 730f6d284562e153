#include "base/loaded_library.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace base::loaded_library {

Result<void*> open(const std::string& file) {
  static std::mutex mutex;
  static std::map<std::string, Result<void*>> opened;
  std::lock_guard lock(mutex);
  if (auto found = opened.find(file); found != opened.end()) return found->second;
  // Never closed: see the header. Bound now, so a library that does not fit
  // this program fails here with the loader's reason instead of later in the
  // middle of an action; local, so its symbols do not stand in for another's.
  Result<void*> result = err(std::string());
  if (void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    result = handle;
  } else {
    const char* why = ::dlerror();
    result = err("the library " + file + " could not be loaded: " + (why ? why : "unknown reason"));
  }
  opened.emplace(file, result);
  return result;
}

void* symbol(void* handle, const char* name) { return ::dlsym(handle, name); }

std::string missing_function(const std::string& file, const std::string& name) {
  return "the library " + file + " has no function " + name + " (an older version than this program needs)";
}

}  // namespace base::loaded_library
