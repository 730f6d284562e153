// Loading the iCloud sync library at run time and its function table.
#include <cmath>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "base/fs.hpp"
#include "base/loaded_library.hpp"
#include "base/runtime.hpp"
#include "base/test_hooks.hpp"
#include "sync/cloudkit.hpp"

#ifndef QUELLON_BUILD_BIN_DIR
#error "QUELLON_BUILD_BIN_DIR must name the build's program folder"
#endif

namespace icloud {

namespace fs = std::filesystem;

std::optional<fs::path> library_path() {
  return base::loaded_library::find_beside_program(library_file_name, QUELLON_BUILD_BIN_DIR);
}

namespace {

// The library's C interface (cloudkit_library/quellon_cloudkit.h). The
// program does not build against the library, only loads it, so the types
// are spelled out here; the library's check_exports.sh holds it to the same
// eight names.
#define QUELLON_CLOUDKIT_FUNCTIONS(X)                                                     \
  X(quellon_cloudkit_init, std::int32_t())                                                \
  X(quellon_cloudkit_poll, void())                                                        \
  X(quellon_cloudkit_drain_events, char*())                                               \
  X(quellon_cloudkit_free_string, void(char*))                                            \
  X(quellon_cloudkit_fetch_audio, std::int32_t(const char*, const char*))                 \
  X(quellon_cloudkit_upload_meeting, std::int32_t(const char*))                           \
  X(quellon_cloudkit_upload_dictionary, std::int32_t(const char*))                        \
  X(quellon_cloudkit_update_recording, std::int32_t(const char*, const char*, const char*))
struct CloudkitApi {
  QUELLON_LIBRARY_TYPED_TABLE(QUELLON_CLOUDKIT_FUNCTIONS)
};

}  // namespace

base::Result<Library> load_library(const fs::path& path) {
  // An absolute path, so the loader's search never picks another copy.
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return base::err(fmt::format("{}: {}", base::fs::lossy(path), ec.message()));
  // Through the one loader of the program (base/loaded_library), which
  // never closes it: late calls of a timed-out operation still run inside
  // it.
  auto api = base::loaded_library::table<CloudkitApi>(absolute.string());
  if (!api) return base::err(api.error());
  const CloudkitApi& c = **api;
  return Library{c.quellon_cloudkit_init,         c.quellon_cloudkit_poll,
                 c.quellon_cloudkit_drain_events, c.quellon_cloudkit_free_string,
                 c.quellon_cloudkit_fetch_audio,  c.quellon_cloudkit_upload_meeting,
                 c.quellon_cloudkit_upload_dictionary, c.quellon_cloudkit_update_recording};
}

base::Result<Library> load_default_library() {
  auto path = library_path();
  if (!path) return base::err(fmt::format("{} was not found beside the program", library_file_name));
  return load_library(*path);
}

// ---- time -------------------------------------------------------------------

double time_scale() { return base::test_hooks::cloudkit_time_scale(); }

std::chrono::nanoseconds scaled(std::chrono::nanoseconds d) {
  return std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * time_scale()));
}

namespace {

class RuntimeScheduler : public Scheduler {
 public:
  void after(std::chrono::nanoseconds delay, std::function<void()> fn) override {
    base::runtime().after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(scaled(delay)),
                          std::move(fn));
  }
  void blocking(std::function<void()> work) override { base::runtime().spawn_blocking(std::move(work)); }
};

}  // namespace

Scheduler& runtime_scheduler() {
  static RuntimeScheduler* scheduler = new RuntimeScheduler();
  return *scheduler;
}

}  // namespace icloud
