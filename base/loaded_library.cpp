/*
 * Opens shared libraries and this program's modules at most once per process, remembering each
 * answer, success or error, in a map that has its own mutex. `module_entry` locates the file with
 * `find_beside_program`, loads it with `open` and resolves the entry with `symbol`, so a module's
 * error text comes from whichever step stopped it. The `table` template in the header uses `open`
 * and `symbol` in the same way.
 */
#include "base/loaded_library.hpp"

#include <dlfcn.h>

#include <map>
#include <mutex>
#include <utility>

#include "base/app_location.hpp"
#include "base/fs.hpp"

namespace base::loaded_library {

Result<void*> open(const std::string& file) {
  static std::mutex mutex;
  static std::map<std::string, Result<void*>> opened;
  std::lock_guard lock(mutex);
  // The lookup happens under the lock and before any dlopen, so a failed file is tried only once
  // and the stored error is answered again.
  if (auto found = opened.find(file); found != opened.end()) return found->second;
  // Never closed: see the header. Bound now, so a library that does not fit
  // this program fails here with the loader's reason instead of later in the
  // middle of an action; local, so its symbols do not stand in for another's.
  Result<void*> result = err(std::string());
  if (void* handle = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    result = handle;
  } else {
    // dlerror is read at once because the next dl call replaces its text; a null reason gets the
    // fixed wording instead.
    const char* why = ::dlerror();
    result = err("the library " + file + " could not be loaded: " + (why ? why : "unknown reason"));
  }
  opened.emplace(file, result);
  return result;
}

void* symbol(void* handle, const char* name) { return ::dlsym(handle, name); }

std::optional<std::filesystem::path> find_beside_program(const std::string& file, const std::string& build_bin_dir) {
  for (const auto& candidate : app_location::beside_program(file, build_bin_dir)) {
    std::error_code ec;
    // Because the error code is used, an unreadable candidate does not throw; it counts as absent
    // and the next candidate is tried.
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

Result<void*> module_entry(const std::string& what, const std::string& file, const char* entry,
                           const std::string& build_bin_dir) {
  static std::mutex mutex;
  static std::map<std::pair<std::string, std::string>, Result<void*>> found;
  std::lock_guard lock(mutex);
  const auto key = std::make_pair(file, std::string(entry));
  // The key is the file and the entry together, so two entries of one module are remembered apart
  // while `open` still loads the file once.
  if (auto known = found.find(key); known != found.end()) return known->second;
  auto look = [&]() -> Result<void*> {
    auto path = find_beside_program(file, build_bin_dir);
    if (!path) return err("the " + what + " " + file + " was not found beside " + fs::lossy(fs::executable_path()));
    auto handle = open(path->string());
    if (!handle) return err(handle.error());
    void* address = symbol(*handle, entry);
    if (!address) return err("the " + what + " " + fs::lossy(*path) + " has no entry point " + entry);
    return address;
  };
  return found.emplace(key, look()).first->second;
}

std::string missing_function(const std::string& file, const std::string& name) {
  return "the library " + file + " has no function " + name + " (an older version than this program needs)";
}

}  // namespace base::loaded_library
