/*
 * Manages the main window, two borderless auxiliary windows (the recording bar and the meeting
 * prompt), and the system notice sent when a meeting finishes processing. Positions are computed
 * in logical points from the main window's frame or the primary monitor, then converted to the
 * integer geometry the shell takes. The current prompt info sits in a mutex-guarded global slot,
 * and a global generation counter lets a delayed close act only on the latest prompt. Failures of
 * most shell calls are ignored; only window creation and the notification report errors.
 */
#include "app/windows.hpp"

#include <cmath>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "base/text.hpp"
#include "store/settings.hpp"

namespace app {

// Shared between threads; set_meeting_prompt and get_meeting_prompt both take its mutex and move
// or copy the info in or out.
MeetingPromptSlot MEETING_PROMPT;
// Bumped by each open_meeting_prompt; a scheduled close keeps the value it saw and does nothing
// once a later open has bumped it.
std::atomic<std::uint64_t> MEETING_PROMPT_GENERATION{0};

void to_json(base::json::Ordered& j, const MeetingPromptInfo& info) {
  j = base::json::Ordered::object();
  j["service"] = info.service;
  j["attempt"] = info.attempt;
  j["holdSecs"] = info.hold_secs;
}

void set_meeting_prompt(MeetingPromptInfo info) {
  std::lock_guard lock(MEETING_PROMPT.mutex);
  MEETING_PROMPT.info = std::move(info);
}

std::optional<MeetingPromptInfo> get_meeting_prompt() {
  std::lock_guard lock(MEETING_PROMPT.mutex);
  return MEETING_PROMPT.info;
}

// ---- placement ------------------------------------------------------------------

namespace {

constexpr double mini_margin = 24;
constexpr double prompt_right_margin = 16;
constexpr double prompt_top_margin = 40;

}  // namespace

// Puts the bar's top-left corner mini_margin points inside the bottom-right corner of outer, after
// dividing outer by the scale; at scale 2 with x 0 and width 1600, x is 800 - mini_recording_width
// - 24.
Point mini_recording_position(const shell::Geometry& outer, double scale) {
  double s = shell::usable_scale(scale);
  return {outer.x / s + outer.width / s - mini_recording_width - mini_margin,
          outer.y / s + outer.height / s - mini_recording_height - mini_margin};
}

// Right-aligned on the primary monitor, prompt_right_margin from its right edge and
// prompt_top_margin below its top, in points.
Point meeting_prompt_position(const shell::Monitor& primary) {
  double s = shell::usable_scale(primary.scale_factor);
  return {primary.x / s + primary.width / s - meeting_prompt_width - prompt_right_margin,
          primary.y / s + prompt_top_margin};
}

// Only the position is scaled; width and height pass through unchanged, and truncation drops
// fractions toward zero, so x 10.7 at scale 1 becomes 10.
shell::Geometry to_physical(Point logical, double scale, unsigned width, unsigned height) {
  double s = shell::usable_scale(scale);
  return {static_cast<int>(std::trunc(logical.x * s)), static_cast<int>(std::trunc(logical.y * s)), width, height};
}

// What the recording bar's and the prompt's pages draw: a card 24 points
// inside the window, rgba(24, 28, 30, 0.96).
constexpr unsigned aux_margin = 24;
constexpr std::uint32_t aux_backdrop = 0x181c1e;

shell::WindowOptions mini_recording_options() {
  return shell::borderless_window(mini_recording_label, "録音中", mini_recording_width, mini_recording_height);
}

shell::WindowOptions meeting_prompt_options() {
  auto o = shell::borderless_window(meeting_prompt_label, "会議が始まりました", meeting_prompt_width, meeting_prompt_height);
  // The prompt must not take the keyboard from the meeting the user is in.
  o.focus = false;
  return o;
}

// The bar the page draws: 24 points inside the window, rgba(24, 28, 30, 0.96).
shell::WindowStyle mini_recording_style() {
  return {.transparent = true, .margin = aux_margin, .backdrop = aux_backdrop, .shadow = false, .all_workspaces = false};
}
// Differs from the bar's style only in all_workspaces being true.
shell::WindowStyle meeting_prompt_style() {
  return {.transparent = true, .margin = aux_margin, .backdrop = aux_backdrop, .shadow = false, .all_workspaces = true};
}

// ---- operations -------------------------------------------------------------------

namespace {

// The shell's window geometry is in logical points, so the main window's
// frame is read with scale 1: the corner arithmetic then works in points.
std::optional<Point> mini_target(shell::Shell& shell) {
  auto main = shell.window(main_window_label);
  // Without a main window there is no target, and the bar is created or kept without being moved.
  if (!main) return std::nullopt;
  return mini_recording_position(main->geometry, 1.0);
}

// Builds a hidden borderless window, styles and places it.
base::Status<> build(shell::Shell& shell, const shell::WindowOptions& options, const shell::WindowStyle& style,
                     std::optional<Point> position) {
  auto created = shell.create_window(options);
  // Only a failed creation aborts; the style and geometry results are ignored, and without window
  // extras the window gets no custom style.
  if (!created) return created;
  if (auto* extras = shell::window_extras(shell)) (void)extras->set_window_style(options.label, style);
  if (position) (void)shell.set_geometry(options.label, to_physical(*position, 1.0, options.width, options.height));
  return base::ok_status();
}

}  // namespace

void show_main_window(shell::Shell& shell) {
  if (!shell.window(main_window_label)) return;
  (void)shell.show_window(main_window_label);
  (void)shell.focus_window(main_window_label);
}

base::Status<> open_mini_recording(shell::Shell& shell) {
  auto target = mini_target(shell);
  // An existing bar is moved to the corner at its current size instead of being rebuilt.
  if (auto existing = shell.window(mini_recording_label)) {
    if (target) {
      auto g = to_physical(*target, 1.0, existing->geometry.width, existing->geometry.height);
      (void)shell.set_geometry(mini_recording_label, g);
    }
  } else {
    auto built = build(shell, mini_recording_options(), mini_recording_style(), target);
    if (!built) return base::err(fmt::format("ミニウィンドウの作成に失敗: {}", built.error()));
  }
  (void)shell.show_window(mini_recording_label);
  (void)shell.focus_window(mini_recording_label);
  return base::ok_status();
}

void close_mini_recording(shell::Shell& shell) {
  if (shell.window(mini_recording_label)) (void)shell.request_close(mini_recording_label);
}

Scheduler runtime_scheduler() {
  return [](std::chrono::steady_clock::duration delay, std::function<void()> task) {
    base::runtime().after(delay, std::move(task));
  };
}

base::Status<> open_meeting_prompt(shell::Shell& shell, const Scheduler& schedule) {
  // An open prompt is asked to close before the new one is built, and the result of that request
  // is ignored.
  if (shell.window(meeting_prompt_label)) (void)shell.request_close(meeting_prompt_label);

  std::optional<Point> position;
  // Without window extras or a primary monitor the prompt is built with no explicit position.
  if (auto* extras = shell::window_extras(shell))
    if (auto monitor = extras->primary_monitor()) position = meeting_prompt_position(*monitor);
  auto built = build(shell, meeting_prompt_options(), meeting_prompt_style(), position);
  if (!built) return base::err(fmt::format("呼びかけの窓の作成に失敗: {}", built.error()));
  (void)shell.show_window(meeting_prompt_label);

  // fetch_add returns the old value, so adding 1 gives this open's generation: the third open sees
  // 2 and uses 3.
  std::uint64_t generation = MEETING_PROMPT_GENERATION.fetch_add(1) + 1;
  // The task holds the shell by reference, so the shell must still exist when the delay runs out.
  schedule(meeting_prompt_close_after, [&shell, generation] { close_meeting_prompt_if_current(shell, generation); });
  return base::ok_status();
}

void close_meeting_prompt_if_current(shell::Shell& shell, std::uint64_t generation) {
  // A later open has bumped the counter, so this close belongs to a replaced prompt and leaves the
  // newer one alone.
  if (MEETING_PROMPT_GENERATION.load() != generation) return;
  if (shell.window(meeting_prompt_label)) (void)shell.request_close(meeting_prompt_label);
}

base::Status<> dev_meeting_prompt() { return base::err(dev_build_only); }

// ---- end-of-processing notification -------------------------------------------------

FinishNotice finish_notice(const std::string& title, const std::string& kind, std::uint32_t action_items) {
  // An empty or whitespace-only title falls back to a generic name.
  std::string name(base::text::trim_white_space(title));
  if (name.empty()) name = "打ち合わせ";
  // Done with at least one action item shows the count; done with zero takes the next line;
  // summary_failed has its own text; any other kind gets the failure text.
  if (kind == "done" && action_items > 0)
    return {"議事録ができました", fmt::format("「{}」— アクションアイテム {} 件", name, action_items)};
  if (kind == "done") return {"議事録ができました", fmt::format("「{}」の議事録ができました", name)};
  if (kind == "summary_failed")
    return {"要約だけ作れませんでした", fmt::format("「{}」の文字起こしはできています。開いて再試行できます。", name)};
  return {"議事録を作れませんでした", fmt::format("「{}」は処理できませんでした。録音は保存されています。", name)};
}

namespace {

// Unset or unreadable settings leave the notices on.
bool finish_notifications_on() {
  auto settings = store::load_settings();
  // Notices are on unless the settings load and finish_notification is explicitly false.
  return !settings || settings->finish_notification.value_or(true);
}

// The user is looking at the main window: it is focused and on screen (the
// shell reports a minimised or hidden window as not visible).
bool main_window_in_front(shell::Shell& shell) {
  auto main = shell.window(main_window_label);
  return main && main->focused && main->visible;
}

}  // namespace

base::Status<> notify_meeting_finished(shell::Shell& shell, const std::string& title, const std::string& kind,
                                       std::uint32_t action_items) {
  // Returns success without notifying when notices are off or the main window is already in front.
  if (!finish_notifications_on() || main_window_in_front(shell)) return base::ok_status();
  auto notice = finish_notice(title, kind, action_items);
  auto shown = shell.notify({notice.heading, notice.body});
  if (!shown) return base::err(fmt::format("通知を出せませんでした: {}", shown.error()));
  return base::ok_status();
}

}  // namespace app
