#pragma once
// The application shell's windows as the screen still sees them.
#include <memory>

#include "recording/screen_capture.hpp"
#include "shell/shell.hpp"

namespace recording {

// Every window of the shell is one of the application's own. The shell keeps
// window positions in the same pixels it reports and offers no minimised,
// maximised or full-screen query (those count as "not in that state") and no
// scale factor (1.0).
std::unique_ptr<CaptureWindows> shell_capture_windows(shell::Shell& shell);

}  // namespace recording
