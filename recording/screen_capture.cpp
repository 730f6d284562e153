#include "recording/screen_capture.hpp"

#include <sys/stat.h>

#include <csignal>
#include <thread>

#include "base/clock.hpp"
#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/test_hooks.hpp"
#include "base/utf8.hpp"

namespace recording {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

std::atomic<bool> capture_busy{false};

namespace {

constexpr PhysicalPosition off_screen{-30000, -30000};
constexpr auto poll_interval = std::chrono::milliseconds(20);

std::string fill(std::string_view message, const std::string& text) {
  std::string out(message);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, text);
  return out;
}

std::string os_text(const std::error_code& ec) { return base::fs::errno_text(ec.value()); }

bool non_empty_file(const fs::path& p) {
  std::error_code ec;
  const auto size = fs::file_size(p, ec);
  return !ec && size > 0;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

std::uint64_t wall_ms() {
  const auto since = base::clock().now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

std::string crop_geometry(const platform::screen::Rect& r) {
  auto offset = [](int v) { return (v < 0 ? "-" : "+") + std::to_string(v < 0 ? -v : v); };
  return std::to_string(r.width) + "x" + std::to_string(r.height) + offset(r.x) + offset(r.y);
}

// One shot of the root window, cropped to `monitor` when given. Counts as
// finished only when a non-empty picture was written.
StepOutcome shot(const fs::path& picture, const std::optional<platform::screen::Rect>& monitor,
                 steady_clock::time_point deadline, const CaptureOptions& options) {
  std::vector<std::string> argv = {options.import_tool, "-silent", "-window", "root"};
  if (monitor) argv.insert(argv.end(), {"-crop", crop_geometry(*monitor), "+repage"});
  argv.push_back("png:" + picture.string());
  const auto outcome = run_capture_step(argv, deadline);
  if (outcome == StepOutcome::finished && !non_empty_file(picture)) return StepOutcome::failed;
  return outcome;
}

std::string tool(std::optional<std::string> replacement, const char* fallback) {
  return replacement ? *replacement : fallback;
}

}  // namespace

// ---- windows ---------------------------------------------------------------------

CaptureWindowsGuard::CaptureWindowsGuard(CaptureWindows& windows, std::vector<MovedWindow> moved)
    : windows_(windows), moved_(std::move(moved)) {}

CaptureWindowsGuard::~CaptureWindowsGuard() {
  restore();
  capture_busy.store(false);
}

void CaptureWindowsGuard::restore() { restore_own_windows(windows_, moved_); }

std::unique_ptr<CaptureWindowsGuard> hide_own_windows_for_capture(CaptureWindows& windows) {
  std::vector<MovedWindow> moved;
  for (const auto& label : windows.labels()) {
    if (!windows.visible(label).value_or(false)) continue;
    // A window filling the screen stays: it is what the user wants to keep.
    if (windows.minimized(label).value_or(false) || windows.fullscreen(label).value_or(false) ||
        windows.maximized(label).value_or(false))
      continue;
    const auto position = windows.outer_position(label);
    const auto scale = windows.scale_factor(label);
    if (!position || !scale || *scale <= 0) continue;
    if (!windows.move_to(label, off_screen)) continue;
    moved.push_back({label, {position->x / *scale, position->y / *scale}});
  }
  return std::make_unique<CaptureWindowsGuard>(windows, std::move(moved));
}

void restore_own_windows(CaptureWindows& windows, std::vector<MovedWindow>& moved) {
  auto taken = std::move(moved);
  moved.clear();
  for (const auto& w : taken) (void)windows.move_to(w.label, w.former);
}

// ---- tools -----------------------------------------------------------------------

CaptureOptions default_capture_options() {
  CaptureOptions options;
  options.import_tool = tool(base::test_hooks::import_tool(), "/usr/bin/import");
  options.convert_tool = tool(base::test_hooks::convert_tool(), "/usr/bin/convert");
  options.read_layout = platform::screen::read_screen_layout;
  return options;
}

StepOutcome run_capture_step(const std::vector<std::string>& argv, steady_clock::time_point deadline) {
  base::SpawnOptions spawn_options;
  spawn_options.in = base::Stdio::null;
  spawn_options.out = base::Stdio::null;
  spawn_options.err = base::Stdio::null;
  auto child = base::spawn(argv, spawn_options);
  if (!child) return StepOutcome::failed;
  for (;;) {
    if (auto status = child->try_wait()) return status->success() ? StepOutcome::finished : StepOutcome::failed;
    if (steady_clock::now() >= deadline) {
      child->kill(SIGKILL);
      child->wait();
      return StepOutcome::timed_out;
    }
    std::this_thread::sleep_for(poll_interval);
  }
}

base::Status<> capture_screen_to(const fs::path& still, steady_clock::time_point deadline,
                                 const CaptureOptions& options) {
  const auto layout = options.read_layout ? options.read_layout() : platform::screen::ScreenLayout{};
  const auto display = platform::screen::monitor_under_pointer(layout);
  auto picture = still;
  picture.replace_extension("png");

  StepOutcome outcome;
  if (display) {
    outcome = shot(picture, layout.monitors[static_cast<std::size_t>(*display - 1)], deadline, options);
    if (outcome == StepOutcome::failed) outcome = shot(picture, std::nullopt, deadline, options);
  } else {
    outcome = shot(picture, std::nullopt, deadline, options);
  }
  if (outcome == StepOutcome::finished) return base::ok_status();
  remove_quietly(picture);
  return base::err(msg_capture_failed);
}

base::Status<> finish_capture(const fs::path& still, steady_clock::time_point deadline,
                              const CaptureOptions& options) {
  auto picture = still;
  picture.replace_extension("png");
  const auto outcome = run_capture_step({options.convert_tool, "png:" + picture.string(), "-resize", "2048x2048>",
                                         "-quality", "75", "jpeg:" + still.string()},
                                        deadline);
  if (outcome == StepOutcome::finished && non_empty_file(still)) {
    remove_quietly(picture);
    return base::ok_status();
  }
  // Without a conversion the still keeps the PNG picture under its name.
  remove_quietly(still);
  std::error_code ec;
  fs::rename(picture, still, ec);
  if (ec) return base::err(fill(msg_save_failed, os_text(ec)));
  return base::ok_status();
}

// ---- commands --------------------------------------------------------------------

base::Result<std::string> capture_screen(CaptureWindows& windows, const CaptureOptions& options) {
  fs::path dir = options.output_dir;
  try {
    if (dir.empty()) dir = base::paths::output_dir();
  } catch (const std::exception& e) {
    return base::err(fill(msg_output_dir_failed, e.what()));
  }
  if (auto made = base::fs::create_dirs(dir); !made) return base::err(fill(msg_output_dir_failed, made.error()));
  const auto still = dir / ("capture_" + std::to_string(wall_ms()) + ".jpg");

  if (capture_busy.exchange(true)) return base::err(msg_busy);
  const auto deadline = steady_clock::now() + options.deadline;
  base::Status<> made = base::ok_status();
  {
    auto guard = hide_own_windows_for_capture(windows);  // puts the windows back and clears the flag
    std::this_thread::sleep_for(options.settle);
    made = capture_screen_to(still, deadline, options);
    if (made) made = finish_capture(still, deadline, options);
  }
  if (!made) return base::err(made.error());
  if (!non_empty_file(still)) {
    remove_quietly(still);
    return base::err(msg_capture_failed);
  }
  ::chmod(still.c_str(), base::fs::private_file_mode);
  return base::utf8::lossy(still.string());
}

namespace {

bool capture_file_name(const std::string& name) {
  return base::utf8::is_valid(name) && name.size() >= 8 && name.starts_with("capture_") &&
         (name.ends_with(".jpg") || name.ends_with(".png"));
}

}  // namespace

base::Result<std::uint32_t> delete_capture_files_in(const std::vector<std::string>& paths, const fs::path& output_dir) {
  std::uint32_t deleted = 0;
  std::string messages;
  for (const auto& text : paths) {
    const fs::path path(text);
    if (!capture_file_name(path.filename().string()) || path.parent_path() != output_dir) continue;
    // The folder, links resolved, must be the output folder itself.
    const auto target = base::confine_new_file(path, output_dir);
    if (!target) continue;
    std::error_code ec;
    if (fs::remove(*target, ec)) {
      ++deleted;
    } else if (ec && ec != std::errc::no_such_file_or_directory) {
      if (!messages.empty()) messages += "\n";
      messages += fill(msg_delete_failed, os_text(ec));
    }
  }
  if (!messages.empty()) return base::err(messages);
  return deleted;
}

base::Result<std::uint32_t> delete_capture_files(const std::vector<std::string>& paths) {
  return delete_capture_files_in(paths, base::paths::output_dir());
}

}  // namespace recording
