#pragma once
// Putting a finished text into the application that was in front when the
// take began: through the clipboard and a synthetic paste, or, when another
// application has come to the front or the focus is clearly not a place for
// text, only onto the clipboard, with the overlay saying which.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "platform/x11/front_app.hpp"
#include "platform/x11/keyboard_paste.hpp"

namespace dictation {

// The application in front at the start of a take.
struct FrontApp {
  std::string name;                 // empty when it has none
  std::optional<std::int32_t> pid;  // absent when nothing is in front
};

// The role of the focused element; absent when it cannot be known.
struct Focus {
  std::optional<std::string> role;
  // True only for the roles that can never take typed text; an unknown or
  // missing role still gets the paste.
  bool clearly_not_a_field() const;
};

// The desktop's parts that insertion uses: X11 unless a test installs
// doubles (before first use).
struct Desktop {
  std::shared_ptr<platform::x11::FrontApp> front;
  std::shared_ptr<platform::x11::FocusProbe> focus;
  std::shared_ptr<platform::x11::KeyboardPaste> keys;
};
void use_desktop(Desktop desktop);

namespace front {
FrontApp frontmost();
}  // namespace front

namespace desktop {
Focus focused_element(std::optional<std::int32_t> pid);
std::uint16_t keycode_for_v();
}  // namespace desktop

// What insertion needs of the engine that owns it.
struct InsertHooks {
  std::function<bool()> closed;             // deactivated: nothing more is shown or inserted
  std::function<bool()> active;             // a take or gesture is in progress
  std::function<std::uint64_t()> current;   // the take the overlay belongs to
  // Emits the overlay state with the extra keys (the engine's `ui`).
  std::function<void(const std::string& state, base::json::Ordered extra)> overlay;
  // Runs a function on the main thread; false when it cannot be posted.
  // Without one the key-code lookup runs on the calling thread.
  std::function<bool(std::function<void()>)> run_on_main;
  // Starts a task that may block; without one, the runtime's blocking pool.
  std::function<void(std::function<void()>)> spawn;
};

// The engine's insertion state: the last text, the paste lock and the V-key
// cell (shared with the key tap). The engine keeps one and hands it copies
// of its flags through the hooks.
class Inserter : public std::enable_shared_from_this<Inserter> {
 public:
  Inserter(InsertHooks hooks, std::shared_ptr<std::atomic<std::uint16_t>> v_key_cell);

  // Inserts `text` for take `take` (absent for paste-last) whose front
  // application was `front`; `cut` marks a take that ended early. Blocks
  // for the paste and the hold that follows it (about 1.5 s).
  void insert(const std::string& text, const std::optional<FrontApp>& front, std::optional<std::uint64_t> take,
              bool cut);
  // Inserts the last text again, on a task of its own; nothing without one.
  // The inserter must be held by a shared_ptr.
  void paste_last();
  // Looks the V key code up again (at most 300 ms) and returns the cell.
  std::uint16_t current_v_key();

  std::optional<std::string> last_text() const;

 private:
  void feedback(std::optional<std::uint64_t> take, const std::string& state, base::json::Ordered extra);

  InsertHooks hooks_;
  std::shared_ptr<std::atomic<std::uint16_t>> v_key_;
  std::mutex paste_lock_;
  mutable std::mutex last_mutex_;
  std::optional<std::string> last_text_;
};

}  // namespace dictation
