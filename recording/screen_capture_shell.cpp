/*
 * Presents the shell's windows as CaptureWindows for the screen still. Each query looks the window
 * up by label and answers nullopt once it is gone. Positions are read from and written to the
 * shell's geometry; a move changes only x and y and keeps the size.
 */
#include "recording/screen_capture_shell.hpp"

#include <cmath>

namespace recording {

namespace {

class ShellWindows : public CaptureWindows {
 public:
  explicit ShellWindows(shell::Shell& shell) : shell_(shell) {}

  std::vector<std::string> labels() override {
    std::vector<std::string> out;
    for (const auto& w : shell_.windows()) out.push_back(w.label);
    return out;
  }
  std::optional<bool> visible(const std::string& label) override {
    auto w = shell_.window(label);
    if (!w) return std::nullopt;
    return w->visible;
  }
  // These nullopt answers are read by hide_own_windows_for_capture as "not in that state", so
  // every visible window is moved.
  std::optional<bool> minimized(const std::string&) override { return std::nullopt; }
  std::optional<bool> maximized(const std::string&) override { return std::nullopt; }
  std::optional<bool> fullscreen(const std::string&) override { return std::nullopt; }
  std::optional<PhysicalPosition> outer_position(const std::string& label) override {
    auto w = shell_.window(label);
    if (!w) return std::nullopt;
    return PhysicalPosition{w->geometry.x, w->geometry.y};
  }
  std::optional<double> scale_factor(const std::string& label) override {
    if (!shell_.window(label)) return std::nullopt;
    // With a scale of 1.0, the noted logical position equals the physical one.
    return 1.0;
  }
  bool move_to(const std::string& label, PhysicalPosition p) override {
    auto w = shell_.window(label);
    if (!w) return false;
    auto g = w->geometry;
    g.x = p.x;
    g.y = p.y;
    return shell_.set_geometry(label, g).ok();
  }
  bool move_to(const std::string& label, LogicalPosition p) override {
    // lround rounds halves away from zero, so 99.5 becomes pixel 100.
    return move_to(label, PhysicalPosition{static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y))});
  }

 private:
  shell::Shell& shell_;
};

}  // namespace

std::unique_ptr<CaptureWindows> shell_capture_windows(shell::Shell& shell) {
  return std::make_unique<ShellWindows>(shell);
}

}  // namespace recording
