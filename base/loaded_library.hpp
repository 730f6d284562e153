#pragma once
// Shared libraries and modules loaded on first use instead of at start-up.
// Audio, X, TLS, HTTP, Unicode and desktop libraries serve actions an idle
// program may never take; linking them would map them (and what they pull
// in) into every process before main() runs. Code that needs one asks for it
// here when it is about to use it: the file is opened once per process, kept
// for the life of the process (these libraries keep threads and global
// state), and a file that is missing or does not load gives an error text
// naming it, which fails the one action that needed it instead of the
// program.
//
// A C library is reached through a table of its functions, made from one
// list of their names:
//
//   #define QUELLON_FOO_FUNCTIONS(X) X(foo_open) X(foo_close)
//   struct FooApi { QUELLON_LIBRARY_TABLE(QUELLON_FOO_FUNCTIONS) };
//   ...
//   auto foo = base::loaded_library::table<FooApi>("libfoo.so.1");
//   if (!foo) return base::err(foo.error());
//   (*foo)->foo_open(...);
//
// The members keep the functions' own names and types (from the library's
// header), so a call reads as the library's documentation spells it.
#include <string>

#include "base/result.hpp"

namespace base::loaded_library {

// Opens `file` (a run-time library name such as "libpulse.so.0", or a path)
// with every symbol bound now, once per process; later calls answer the same
// handle or the same error. The error text names the file and says why.
Result<void*> open(const std::string& file);

// The address of `name` in an opened library, or null.
void* symbol(void* handle, const char* name);

// The text for a library that loaded but lacks a function this program calls.
std::string missing_function(const std::string& file, const std::string& name);

// The function table `Table` (see QUELLON_LIBRARY_TABLE) of library `file`,
// filled once per process, or why it could not be.
template <typename Table>
Result<const Table*> table(const char* file) {
  static const Result<const Table*> loaded = [file]() -> Result<const Table*> {
    auto handle = open(file);
    if (!handle) return err(handle.error());
    static Table functions;
    std::string missing;
    functions.bind([&](const char* name) {
      void* found = symbol(*handle, name);
      if (!found && missing.empty()) missing = name;
      return found;
    });
    if (!missing.empty()) return err(missing_function(file, missing));
    return static_cast<const Table*>(&functions);
  }();
  return loaded;
}

}  // namespace base::loaded_library

// The names are expanded before they are spelled out, since some libraries
// (ICU) rename their functions by macro to versioned symbols.
#define QUELLON_LIBRARY_STRING_(name) #name
#define QUELLON_LIBRARY_STRING(name) QUELLON_LIBRARY_STRING_(name)
#define QUELLON_LIBRARY_MEMBER_(fn) decltype(&::fn) fn = nullptr;
#define QUELLON_LIBRARY_BIND_(fn) fn = reinterpret_cast<decltype(fn)>(find(QUELLON_LIBRARY_STRING(fn)));
#define QUELLON_LIBRARY_TABLE(FUNCTIONS)   \
  FUNCTIONS(QUELLON_LIBRARY_MEMBER_)       \
  template <typename Find>                 \
  void bind(Find&& find) {                 \
    FUNCTIONS(QUELLON_LIBRARY_BIND_)       \
  }
