// The loader behind the lazily linked libraries of a program (see
// cmake/lazy_link.cmake): the first call of any stub of a library lands
// here, the library is loaded and the stub table filled, and the call goes
// on into the real function.
#include <dlfcn.h>
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

[[noreturn]] void missing_function() {
  std::fprintf(stderr, "%s: a function of a lazily loaded library is missing from the installed version\n",
               program_invocation_short_name);
  std::abort();
}

}  // namespace

// `names` holds `count` NUL-terminated names back to back, in table order.
// A program linked against the library would not start without it, so a
// library that cannot be loaded ends the program the same way, with the
// loader's reason.
extern "C" __attribute__((visibility("hidden"))) void quellon_lazy_link_load(const char* soname, const char* names,
                                                                           void** table, unsigned count) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  // Another thread may have filled this table while this one waited; the
  // last slot is written last.
  if (__atomic_load_n(&table[count - 1], __ATOMIC_ACQUIRE) != nullptr) return;
  // Never closed: the library may keep threads and global state.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    std::fprintf(stderr, "%s: cannot load %s: %s\n", program_invocation_short_name, soname,
                 why ? why : "unknown reason");
    std::abort();
  }
  const char* name = names;
  for (unsigned i = 0; i < count; ++i) {
    void* found = ::dlsym(handle, name);
    if (!found) found = reinterpret_cast<void*>(&missing_function);
    __atomic_store_n(&table[i], found, __ATOMIC_RELEASE);
    name += std::strlen(name) + 1;
  }
}
