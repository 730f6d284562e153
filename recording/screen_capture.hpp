#pragma once
// Screen stills taken during a recording: the application's own windows step
// aside, the monitor under the mouse pointer is photographed, the picture is
// reduced to a JPEG in the output folder, and the windows come back, on every
// path. Stills are deleted again by name when their meeting goes.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/confine.hpp"
#include "base/process.hpp"
#include "base/result.hpp"
#include "platform/screen/screen_layout.hpp"

namespace recording {

struct PhysicalPosition {
  int x = 0;
  int y = 0;
};

struct LogicalPosition {
  double x = 0;
  double y = 0;
};

// The application's own windows as the still needs them. A query that cannot
// be answered gives nullopt; a move that cannot be sent gives false.
class CaptureWindows {
 public:
  virtual ~CaptureWindows() = default;
  virtual std::vector<std::string> labels() = 0;
  virtual std::optional<bool> visible(const std::string& label) = 0;
  virtual std::optional<bool> minimized(const std::string& label) = 0;
  virtual std::optional<bool> maximized(const std::string& label) = 0;
  virtual std::optional<bool> fullscreen(const std::string& label) = 0;
  virtual std::optional<PhysicalPosition> outer_position(const std::string& label) = 0;
  virtual std::optional<double> scale_factor(const std::string& label) = 0;
  virtual bool move_to(const std::string& label, PhysicalPosition position) = 0;
  virtual bool move_to(const std::string& label, LogicalPosition position) = 0;
};

// True while one `capture_screen` runs.
extern std::atomic<bool> capture_busy;

struct MovedWindow {
  std::string label;
  LogicalPosition former;
};

// Owns the windows that were moved away. Going out of scope puts them back
// and clears `capture_busy`.
class CaptureWindowsGuard {
 public:
  CaptureWindowsGuard(CaptureWindows& windows, std::vector<MovedWindow> moved);
  ~CaptureWindowsGuard();
  CaptureWindowsGuard(const CaptureWindowsGuard&) = delete;
  CaptureWindowsGuard& operator=(const CaptureWindowsGuard&) = delete;
  // Puts the windows back now; later calls do nothing.
  void restore();
  const std::vector<MovedWindow>& moved() const { return moved_; }

 private:
  CaptureWindows& windows_;
  std::vector<MovedWindow> moved_;
};

// Moves every visible, normal (not minimised, maximised or full-screen)
// window far off every screen, noting where it was.
std::unique_ptr<CaptureWindowsGuard> hide_own_windows_for_capture(CaptureWindows& windows);
// Moves the noted windows back and empties the list; failures are ignored.
void restore_own_windows(CaptureWindows& windows, std::vector<MovedWindow>& moved);

// The tools and sources a still is made with.
struct CaptureOptions {
  std::filesystem::path output_dir;  // empty: the application's output folder
  std::string import_tool;           // ImageMagick `import`
  std::string convert_tool;          // ImageMagick `convert`
  std::function<platform::screen::ScreenLayout()> read_layout;
  std::chrono::milliseconds deadline{15000};
  std::chrono::milliseconds settle{250};
};

// /usr/bin/import and /usr/bin/convert unless the test switches
// (base/test_hooks.hpp) replace them; the X11 layout reader; the output folder left empty.
CaptureOptions default_capture_options();

inline constexpr const char* msg_output_dir_failed = "保存先を作れませんでした ({})";
inline constexpr const char* msg_busy = "いま撮っています。少し待ってからもう一度押してください。";
inline constexpr const char* msg_capture_failed = "画面を撮れませんでした。";
inline constexpr const char* msg_save_failed = "画面を保存できませんでした ({})";
inline constexpr const char* msg_delete_failed = "画面キャプチャを削除できませんでした ({})";

// The command `capture_screen`: the path of the still (in the output folder
// as it is spelled, which is opened once for the capture), or the message:
// why the output folder cannot be used when it cannot.
base::Result<std::string> capture_screen(CaptureWindows& windows, const CaptureOptions& options = default_capture_options());

enum class StepOutcome { finished, failed, timed_out };

// Runs one tool with no standard streams until it ends or the deadline
// passes (then it is killed), polling every 20 ms; `options` says where it
// starts and what it inherits (base::name_in_folder).
StepOutcome run_capture_step(const std::vector<std::string>& argv, std::chrono::steady_clock::time_point deadline,
                             base::SpawnOptions options = {});

// Photographs the monitor under the pointer (the whole screen when that
// cannot be told, or when the monitor's shot fails) into the .png sibling of
// the still named `still` in `folder`. The tools start in the folder that was
// opened and are handed plain names; what they leave is looked at and removed
// below the folder.
base::Status<> capture_screen_to(const base::OpenedRoot& folder, const std::string& still,
                                 std::chrono::steady_clock::time_point deadline, const CaptureOptions& options);
// Turns the .png sibling into the .jpg still (quality 75, at most 2048 pixels
// on the longest side); when the conversion fails the picture is kept under
// the still's name.
base::Status<> finish_capture(const base::OpenedRoot& folder, const std::string& still,
                              std::chrono::steady_clock::time_point deadline, const CaptureOptions& options);

// The command `delete_capture_files`: deletes the stills among `paths`
// (capture_*.jpg / .png directly in the output folder); the number deleted.
// The output folder is opened once for the call; when it cannot be used the
// answer is why (base::open_output_root).
base::Result<std::uint32_t> delete_capture_files(const std::vector<std::string>& paths);
// The same in `folder`, which the paths name as it is spelled.
base::Result<std::uint32_t> delete_capture_files_in(const std::vector<std::string>& paths,
                                                    const base::OpenedRoot& folder);

}  // namespace recording
