// Loading the iCloud sync library at run time and its function table.
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/app_location.hpp"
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
  for (const auto& candidate : base::app_location::beside_program(library_file_name, QUELLON_BUILD_BIN_DIR)) {
    std::error_code ec;
    if (fs::is_regular_file(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

namespace {

template <class F>
bool look_up(void* handle, const char* name, F*& out, std::string& missing) {
  out = reinterpret_cast<F*>(base::loaded_library::symbol(handle, name));
  if (out == nullptr && missing.empty()) missing = name;
  return out != nullptr;
}

}  // namespace

base::Result<Library> load_library(const fs::path& path) {
  // An absolute path, so the loader's search never picks another copy.
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return base::err(fmt::format("{}: {}", base::fs::lossy(path), ec.message()));
  // Through the one loader of the program (base/loaded_library), which
  // never closes it: late calls of a timed-out operation still run inside
  // it.
  auto opened = base::loaded_library::open(absolute.string());
  if (!opened) return base::err(opened.error());
  void* handle = *opened;
  std::int32_t (*init)() = nullptr;
  void (*poll)() = nullptr;
  char* (*drain)() = nullptr;
  void (*free_string)(char*) = nullptr;
  std::int32_t (*fetch)(const char*, const char*) = nullptr;
  std::int32_t (*upload_meeting)(const char*) = nullptr;
  std::int32_t (*upload_dictionary)(const char*) = nullptr;
  std::int32_t (*update)(const char*, const char*, const char*) = nullptr;
  std::string missing;
  look_up(handle, "quellon_cloudkit_init", init, missing);
  look_up(handle, "quellon_cloudkit_poll", poll, missing);
  look_up(handle, "quellon_cloudkit_drain_events", drain, missing);
  look_up(handle, "quellon_cloudkit_free_string", free_string, missing);
  look_up(handle, "quellon_cloudkit_fetch_audio", fetch, missing);
  look_up(handle, "quellon_cloudkit_upload_meeting", upload_meeting, missing);
  look_up(handle, "quellon_cloudkit_upload_dictionary", upload_dictionary, missing);
  look_up(handle, "quellon_cloudkit_update_recording", update, missing);
  if (!missing.empty())
    return base::err(fmt::format("{}: the function {} is missing", base::fs::lossy(absolute), missing));
  return Library{init, poll, drain, free_string, fetch, upload_meeting, upload_dictionary, update};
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
