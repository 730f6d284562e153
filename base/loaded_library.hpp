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
// header), so a call reads as the library's documentation spells it. A
// library whose header this program does not build against (our own iCloud
// library) spells the types out instead, with QUELLON_LIBRARY_TYPED_TABLE
// and a list of X(name, function type).
//
// A module of this program (a shared object built with it) is found beside
// the program as the helper programs are, and reached through one entry
// point: `module_entry`.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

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
// filled once per process and file, or why it could not be.
template <typename Table>
Result<const Table*> table(const std::string& file) {
  static std::mutex mutex;
  // Never freed, like the libraries the tables point into.
  static auto& loaded = *new std::map<std::string, Result<const Table*>>();
  std::lock_guard lock(mutex);
  if (auto found = loaded.find(file); found != loaded.end()) return found->second;
  auto fill = [&file]() -> Result<const Table*> {
    auto handle = open(file);
    if (!handle) return err(handle.error());
    auto functions = std::make_unique<Table>();
    std::string missing;
    functions->bind([&](const char* name) {
      void* found = symbol(*handle, name);
      if (!found && missing.empty()) missing = name;
      return found;
    });
    if (!missing.empty()) return err(missing_function(file, missing));
    return static_cast<const Table*>(functions.release());
  };
  return loaded.emplace(file, fill()).first->second;
}

// The first regular file named `file` where this program looks for its
// helpers (base/app_location's `beside_program`), if any.
std::optional<std::filesystem::path> find_beside_program(const std::string& file, const std::string& build_bin_dir);

// The entry point `entry` of this program's module `file` (`what` names it in
// texts: "the desktop module"), found with `find_beside_program` and opened
// with `open`, once per process, file and entry; or why there is none: not found
// beside the program, not loadable, or without the entry point.
Result<void*> module_entry(const std::string& what, const std::string& file, const char* entry,
                           const std::string& build_bin_dir);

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
#define QUELLON_LIBRARY_TYPED_MEMBER_(fn, type) std::add_pointer_t<type> fn = nullptr;
#define QUELLON_LIBRARY_TYPED_BIND_(fn, type) fn = reinterpret_cast<std::add_pointer_t<type>>(find(#fn));
#define QUELLON_LIBRARY_TYPED_TABLE(FUNCTIONS) \
  FUNCTIONS(QUELLON_LIBRARY_TYPED_MEMBER_)     \
  template <typename Find>                     \
  void bind(Find&& find) {                     \
    FUNCTIONS(QUELLON_LIBRARY_TYPED_BIND_)     \
  }
