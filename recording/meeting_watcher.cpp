/*
 * Detects an online meeting run by another application and decides when to ask the user whether to
 * record it. Each tick reads the audio-process list through a SystemView and keeps the processes
 * that are both capturing and playing. It classifies each identifier as a meeting application, a
 * browser or other, and for browsers looks for a meeting in the window titles. The result becomes
 * a MeetingHit whose key names the episode. Watcher carries the episode state across ticks: start
 * time, absence time, prompt count and whether a recording was seen. watch_step wraps one tick
 * with the settings switch, the suppression hook and the prompt task, and run_meeting_watcher
 * loops it on its own thread with shorter waits while an episode is active.
 */
#include "recording/meeting_watcher.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include "base/clock.hpp"
#include "base/fs.hpp"
#include "base/icu_library.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "base/test_hooks.hpp"
#include "base/utf8.hpp"
#include "platform/meetings/audio_clients.hpp"
#include "platform/meetings/window_titles.hpp"
#include "store/event_log.hpp"
#include "store/settings.hpp"

namespace micwatch {

namespace {

using namespace std::string_view_literals;

// Meeting applications: macOS bundle ids, then the executable names of the
// same applications on Linux.
constexpr std::string_view meeting_apps[] = {
    "us.zoom.xos", "com.microsoft.teams", "com.microsoft.teams2", "Cisco-Systems.Spark", "com.google.meetings",
    "com.webex.meetingmanager",
    // Linux
    "zoom", "teams", "teams-for-linux", "CiscoCollabHost"};

// Browsers: macOS bundle ids, then Linux executable names. Every WebKit
// process of macOS counts as well (see `is_browser`).
constexpr std::string_view browsers[] = {
    "com.apple.Safari", "com.google.Chrome", "com.google.Chrome.beta", "com.brave.Browser", "org.mozilla.firefox",
    "com.microsoft.edgemac", "company.thebrowser.Browser",
    // Linux
    "chrome", "chromium", "brave", "firefox", "firefox-esr", "msedge", "opera", "vivaldi-bin"};

// Windows executable names; `classify` compares them after ASCII lower-casing, so "Zoom.EXE"
// matches as well.
constexpr std::string_view windows_meeting_apps[] = {"zoom.exe", "teams.exe", "webex.exe", "ms-teams.exe",
                                                     "webexmta.exe"};
constexpr std::string_view windows_browsers[] = {"arc.exe",    "brave.exe",  "opera.exe",  "chrome.exe",
                                                 "msedge.exe", "firefox.exe", "vivaldi.exe"};

struct NamePair {
  std::string_view name;
  std::string_view service;
};

// `service_name` looks these up by the lower-cased full name; a listed .exe with no entry here,
// such as "arc.exe", is shown as its name without the extension.
constexpr NamePair windows_services[] = {
    {"zoom.exe", "Zoom"},         {"teams.exe", "Microsoft Teams"}, {"ms-teams.exe", "Microsoft Teams"},
    {"webex.exe", "Webex"},       {"webexmta.exe", "Webex"},        {"brave.exe", "Brave"},
    {"chrome.exe", "Google Chrome"}, {"msedge.exe", "Microsoft Edge"}, {"firefox.exe", "Firefox"}};

// Keys are matched case-sensitively after `service_name` strips a helper suffix; names not found
// here fall back to their last dot-separated part.
constexpr NamePair services[] = {
    {"us.zoom.xos", "Zoom"},
    {"com.microsoft.teams", "Microsoft Teams"},
    {"com.microsoft.teams2", "Microsoft Teams"},
    {"Cisco-Systems.Spark", "Webex"},
    {"com.webex.meetingmanager", "Webex"},
    {"com.hnc.Discord", "Discord"},
    {"com.tinyspeck.slackmacgap", "Slack"},
    {"com.apple.Safari", "Safari"},
    {"com.google.Chrome", "Google Chrome"},
    {"com.apple.WebKit.GPU", "ブラウザ"},
    {"com.apple.WebKit.WebContent", "ブラウザ"},
    // Linux
    {"zoom", "Zoom"},
    {"teams", "Microsoft Teams"},
    {"teams-for-linux", "Microsoft Teams"},
    {"CiscoCollabHost", "Webex"}};

template <class List>
bool listed(const List& list, std::string_view name) {
  return std::find(std::begin(list), std::end(list), name) != std::end(list);
}

// The first entry with an equal name wins; an unknown name gives nothing rather than a default.
template <class Pairs>
std::optional<std::string_view> lookup(const Pairs& pairs, std::string_view name) {
  for (const auto& p : pairs)
    if (p.name == name) return p.service;
  return std::nullopt;
}

// Only A-Z change; every other byte, including those of multibyte UTF-8 sequences, passes through
// untouched.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ASCII only: titles are already lower-cased by ICU, so a non-ASCII letter never counts as a
// letter in the code-boundary checks.
bool is_lower(char32_t c) { return c >= U'a' && c <= U'z'; }
bool is_alnum(char32_t c) { return is_lower(c) || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9'); }

// The characters of `title` in Unicode lower case (full case mapping), or
// nothing when ICU cannot be loaded (the log says why, once).
std::optional<std::u32string> unicode_lower(const std::string& title) {
  auto library = base::icu::icu_library();
  if (!library) {
    // The warning is logged once per process, even though every call made without ICU returns
    // here.
    static std::once_flag said;
    std::call_once(said, [&] { base::log::warn("[meeting] window titles are not matched: " + library.error()); });
    return std::nullopt;
  }
  const auto& icu = **library;
  const std::string text = base::utf8::lossy(title);
  // One UTF-8 byte never makes more than one UTF-16 unit; full case mapping
  // grows a unit to at most three, and a unit never takes more than three
  // UTF-8 bytes.
  std::u16string wide(text.size() + 1, u'\0');
  std::int32_t wide_length = 0;
  UErrorCode status = U_ZERO_ERROR;
  icu.u_strFromUTF8(wide.data(), static_cast<std::int32_t>(wide.size()), &wide_length, text.data(),
                    static_cast<std::int32_t>(text.size()), &status);
  // A conversion failure gives an empty string, not nothing, so the title matches no meeting and
  // no warning is logged.
  if (U_FAILURE(status)) return std::u32string();
  std::u16string lower(static_cast<std::size_t>(wide_length) * 3 + 1, u'\0');
  const std::int32_t lower_length = icu.u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()),
                                                     wide.data(), wide_length, "", &status);
  if (U_FAILURE(status)) return std::u32string();
  // Each UTF-16 unit takes at most three UTF-8 bytes, and a surrogate pair takes four bytes for
  // two units, so three bytes per unit is enough.
  std::string lowered(static_cast<std::size_t>(lower_length) * 3, '\0');
  std::int32_t length = 0;
  icu.u_strToUTF8(lowered.data(), static_cast<std::int32_t>(lowered.size()), &length, lower.data(), lower_length,
                  &status);
  lowered.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  std::u32string out;
  std::size_t pos = 0;
  // Decoding stops at the first sequence that does not decode; the characters before it are kept.
  while (pos < lowered.size()) {
    auto c = base::utf8::decode(lowered, pos);
    if (!c) break;
    out.push_back(*c);
  }
  return out;
}

// Checks the fixed 3-4-3 shape starting at `i`: letters at offsets 0-2, 4-7 and 9-11, hyphens at 3
// and 8. The caller must ensure i + 12 <= c.size(), because nothing here checks bounds.
bool code_shape_at(const std::u32string& c, std::size_t i) {
  for (std::size_t k = 0; k < 12; ++k) {
    const bool hyphen = k == 3 || k == 8;
    if (hyphen ? c[i + k] != U'-' : !is_lower(c[i + k])) return false;
  }
  return true;
}

// A code directly followed by ".png" or ".com/" is a file or host name, not a
// meeting: a dot followed by a run of 2 to 4 letters or digits disqualifies.
bool looks_like_extension(const std::u32string& c, std::size_t after) {
  if (after >= c.size() || c[after] != U'.') return false;
  std::size_t run = 0;
  while (after + 1 + run < c.size() && is_alnum(c[after + 1 + run])) ++run;
  // For example, "abc-defg-hij.png" gives a run of 3 and is rejected, and ".html" gives 4. A run
  // of 1, or of 5 or more, leaves the code accepted.
  return run >= 2 && run <= 4;
}

// Returns the first acceptable match, scanning from the left; the loop bound keeps every
// `code_shape_at` read inside the string.
std::optional<std::string> meet_code(const std::u32string& c) {
  for (std::size_t i = 0; i + 12 <= c.size(); ++i) {
    if (!code_shape_at(c, i)) continue;
    // A letter directly before or after means the shape is part of a longer word, as in
    // "xabc-defg-hij"; a digit, space or punctuation next to it does not disqualify it.
    if (i > 0 && is_lower(c[i - 1])) continue;
    if (i + 12 < c.size() && is_lower(c[i + 12])) continue;
    if (looks_like_extension(c, i + 12)) continue;
    std::string code;
    // At this point every character is ASCII a-z or '-', so narrowing each one to char loses
    // nothing.
    for (std::size_t k = 0; k < 12; ++k) code.push_back(static_cast<char>(c[i + k]));
    return code;
  }
  return std::nullopt;
}

std::optional<TitleMeeting> meeting_in_title(const std::string& title) {
  const auto lowered = unicode_lower(title);
  if (!lowered) return std::nullopt;
  const auto& chars = *lowered;
  // A code-shaped title is reported before the Zoom and Webex phrases are tested; those tests run
  // on the lower-cased text re-encoded as UTF-8.
  if (auto code = meet_code(chars)) return TitleMeeting{std::move(code), "Google Meet"};
  std::string lower;
  for (char32_t ch : chars) base::utf8::append(lower, ch);
  if (lower.find("zoom meeting") != std::string::npos || lower.find("zoom ミーティング") != std::string::npos)
    return TitleMeeting{std::nullopt, "Zoom"};
  // The two words are searched separately, so they match in either order and at any distance.
  if (lower.find("webex") != std::string::npos && lower.find("meeting") != std::string::npos)
    return TitleMeeting{std::nullopt, "Webex"};
  return std::nullopt;
}

// An exact, case-sensitive comparison with each entry of the ignore list.
bool ignored(const std::vector<std::string>& ignore, const std::string& id) {
  return std::find(ignore.begin(), ignore.end(), id) != ignore.end();
}

// Clamps to 0 when `then` is later than `now`, so the unsigned difference never wraps to a huge
// value.
std::uint64_t since(std::uint64_t now, std::uint64_t then) { return now >= then ? now - then : 0; }

}  // namespace

// An empty string counts as absent, so a process with an empty bundle id falls back to its
// executable name.
std::optional<std::string> identifier_of(const AudioProcess& process) {
  if (process.bundle_id && !process.bundle_id->empty()) return process.bundle_id;
  if (process.executable_name && !process.executable_name->empty()) return process.executable_name;
  return std::nullopt;
}

// Everything from the first ".helper" onward is dropped, so "com.google.Chrome.helper.Renderer"
// becomes the browser "com.google.Chrome". The macOS and Linux lists are compared case-sensitively
// and only the Windows lists after lower-casing, so "Teams.exe" is a meeting application but
// "Zoom" is other_process.
int classify(std::string_view identifier) {
  const auto base = identifier.substr(0, identifier.find(".helper"));
  if (listed(meeting_apps, base)) return meeting_application;
  if (listed(browsers, base) || base.starts_with("com.apple.WebKit")) return web_browser;
  if (base.empty()) return other_process;
  const auto lower = ascii_lower(base);
  if (listed(windows_meeting_apps, lower)) return meeting_application;
  if (listed(windows_browsers, lower)) return web_browser;
  return other_process;
}

std::string service_name(std::string_view identifier) {
  // The extension test ignores case. For example, "MS-Teams.EXE" is looked up as "ms-teams.exe"
  // and shown as "Microsoft Teams", while an unlisted "Slack.exe" shows as "Slack" in its original
  // case.
  if (identifier.size() >= 4 && ascii_lower(identifier.substr(identifier.size() - 4)) == ".exe") {
    if (auto s = lookup(windows_services, ascii_lower(identifier))) return std::string(*s);
    return std::string(identifier.substr(0, identifier.size() - 4));
  }
  std::string_view name = identifier;
  // Only the first matching suffix is removed; ".helper" cannot match a name that ends in
  // ".helper.Renderer", so the longer suffixes are still reached.
  for (auto suffix : {".helper"sv, ".helper.Renderer"sv, ".helper.GPU"sv}) {
    if (name.ends_with(suffix)) {
      name.remove_suffix(suffix.size());
      break;
    }
  }
  if (auto s = lookup(services, name)) return std::string(*s);
  // An unlisted name shows its last dot-separated part, so "com.example.Recorder" shows as
  // "Recorder"; a name without dots, such as "firefox", is shown unchanged.
  const auto dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(dot + 1));
}

// The comparator orders every field, so entries it treats as equal are identical; the result
// therefore depends only on which meetings appear, not on the order of the titles.
std::optional<TitleMeeting> pick_meeting_with_titles(const std::vector<std::string>& titles) {
  std::vector<TitleMeeting> found;
  for (const auto& t : titles)
    if (auto m = meeting_in_title(t)) found.push_back(std::move(*m));
  // Titles without a code first (a Zoom or Webex window wins over a Meet
  // code), then codes and services bytewise.
  std::stable_sort(found.begin(), found.end(), [](const TitleMeeting& a, const TitleMeeting& b) {
    if (a.code.has_value() != b.code.has_value()) return !a.code.has_value();
    if (a.code && *a.code != *b.code) return *a.code < *b.code;
    return a.service < b.service;
  });
  if (found.empty()) return std::nullopt;
  return found.front();
}

// The list is built once, on first use; each Watcher copies it into its own `ignore` field, so
// editing a watcher's list leaves this one unchanged.
const std::vector<std::string>& default_ignore() {
  static const std::vector<std::string> list = {
      "com.quellon.desktop", "com.apple.Terminal", "com.apple.SpeechRecognitionCore",
      "com.apple.speech.speechsynthesisd", "say", "ffmpeg", "audiotap", "quellon.exe", "ffmpeg.exe",
      // this application's own executable on Linux
      "quellon"};
  return list;
}

// Both sources are fetched once and shared by the returned closures; each call of a closure
// queries its source again.
SystemView system_view() {
  std::shared_ptr<platform::meetings::AudioClientSource> audio = platform::meetings::audio_client_source();
  std::shared_ptr<platform::meetings::WindowTitleSource> windows = platform::meetings::window_title_source();
  SystemView view;
  view.snapshot = [audio](bool only_running_input) {
    std::vector<AudioProcess> out;
    auto list = audio->snapshot(only_running_input);
    // A failed read looks like a system with no audio processes, so that tick finds no hit.
    if (!list) return out;
    // Only the executable name is filled and bundle_id always stays empty, so identifiers from
    // this view are the `binary` values.
    for (auto& p : *list) out.push_back({std::nullopt, std::move(p.binary), p.running_input, p.running_output});
    return out;
  };
  view.window_titles = [windows] { return windows->window_titles(); };
  return view;
}

// ---- Watcher -------------------------------------------------------------------

Watcher::Watcher() : Watcher(system_view()) {}

// `origin` is captured here; `now_ms` counts from this moment.
Watcher::Watcher(SystemView v, double clock_speed)
    : origin(base::clock().steady_now()), speed(clock_speed), view(std::move(v)) {}

// Process time is scaled by `speed`: with speed 100, 300 ms of process time reads as 30000 ms.
// Values at or below zero clamp to 0.
std::uint64_t Watcher::now_ms() const {
  const auto elapsed = base::clock().steady_now() - origin;
  const double ms = std::chrono::duration<double, std::milli>(elapsed).count() * speed;
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::optional<PromptRequest> Watcher::tick(bool recording) {
  const auto now = now_ms();

  std::vector<std::string> qualifying;
  // The source is asked for processes with running input only, but both flags are still checked
  // below. Without a snapshot function, no process qualifies.
  for (const auto& p : view.snapshot ? view.snapshot(true) : std::vector<AudioProcess>{}) {
    if (!p.running_input || !p.running_output) continue;
    auto id = identifier_of(p);
    if (id && !ignored(ignore, *id)) qualifying.push_back(std::move(*id));
  }

  // Titles live only for this tick.
  std::vector<std::string> titles;
  // Titles are read only when some qualifying process is a browser, and at most once per tick.
  for (const auto& id : qualifying) {
    if (classify(id) == web_browser) {
      if (view.window_titles) titles = view.window_titles();
      break;
    }
  }

  std::optional<MeetingHit> hit;
  std::optional<std::string> browser_id;
  // The first meeting application in snapshot order wins outright; among browsers, the last one
  // seen is kept for the title check.
  for (const auto& id : qualifying) {
    const int kind = classify(id);
    if (kind == meeting_application) {
      hit = MeetingHit{id, service_name(id), id};
      break;
    }
    if (kind == web_browser) browser_id = id;
  }
  if (!hit && browser_id) {
    // The key joins the browser id with the meeting code, or with the service when the title had
    // no code, as in "com.google.Chrome|abc-defg-hij"; a different code therefore starts a new
    // episode.
    if (auto t = pick_meeting_with_titles(titles))
      hit = MeetingHit{*browser_id, t->service, *browser_id + "|" + (t->code ? *t->code : t->service)};
  }

  // The same process still using input and output keeps its episode even
  // when its window title changed or its tab moved out of view.
  bool sticky = false;
  // The previous hit's key must still be the current episode and its app must still qualify. A
  // sticky tick keeps the episode alive but never prompts (see `due`).
  if (!hit && last_hit && key && last_hit->key == *key &&
      std::find(qualifying.begin(), qualifying.end(), last_hit->app) != qualifying.end()) {
    hit = last_hit;
    sticky = true;
  }

  if (!hit) {
    // Without an active episode there is nothing to time out, and the stale hit is dropped so it
    // cannot turn sticky later.
    if (!active) {
      last_hit.reset();
      return std::nullopt;
    }
    // The first miss only starts the absence clock.
    if (!absent) {
      absent = true;
      absent_since_ms = now;
      return std::nullopt;
    }
    // For example, with gone_ms at 60000, misses at t=100000 and t=165000 reset the episode on the
    // second one; any hit in between clears `absent` and restarts the count.
    if (since(now, absent_since_ms) >= gone_ms) {
      active = false;
      absent = false;
      prompts = 0;
      prompted = false;
      recording_seen = false;
      key.reset();
      last_hit.reset();
    }
    return std::nullopt;
  }

  absent = false;
  std::uint64_t held = 0;
  // A new key, including a switch from one meeting to another, restarts the episode: the hold
  // time, prompt count and recording flag all begin again.
  if (!key || *key != hit->key) {
    key = hit->key;
    active = true;
    started_ms = now;
    prompts = 0;
    prompted = false;
    recording_seen = false;
  } else {
    held = since(now, started_ms);
  }
  // Once a recording has been seen in an episode, no prompt follows in that episode, even after
  // the recording stops.
  if (recording) recording_seen = true;
  // With the defaults, a hit first seen at t=0 gives held 0. The tick at t=20000 has held 20000 >=
  // hold_ms and prompts 0 < max_prompts 1, so it is due. Afterwards prompts equals max_prompts, so
  // reprompt_ms matters only if max_prompts is raised.
  const bool due = !recording && !sticky && !recording_seen && prompts < max_prompts &&
                   ((!prompted && held >= hold_ms) || (prompted && since(now, last_prompt_ms) >= reprompt_ms));
  if (due) {
    ++prompts;
    prompted = true;
    last_prompt_ms = now;
  }
  // Stored on quiet ticks as well as due ones, so the next tick can treat the same process as
  // sticky.
  last_hit = hit;
  if (!due) return std::nullopt;
  // active_secs is in whole seconds, truncated: 20500 ms gives 20.
  return PromptRequest{hit->service, held / 1000, prompts};
}

// ---- the watcher thread -------------------------------------------------------------

double time_scale() { return base::test_hooks::micwatch_time_scale(); }

// The first attempt and later attempts get different texts; both name the service.
std::string notification_body(const std::string& service, std::uint32_t attempt) {
  const std::string where = "トレイ";
  if (attempt == 1) return service + " で会議が始まったようです。" + where + "から録音できます。";
  return service + " の会議がまだ録音されていません。" + where + "から開始できます。";
}

// Without an open hook the status is an error, so the notification fallback runs; the result of
// `notify` is discarded.
void prompt_task(const WatcherHooks& hooks, const std::string& service, std::uint32_t attempt) {
  base::Status<> opened =
      hooks.open_meeting_prompt ? hooks.open_meeting_prompt() : base::Status<>(base::err("no prompt window"));
  if (opened) return;
  store::log_micwatch_event("notification_fallback", {{"error", opened.error()}});
  if (hooks.notify) (void)hooks.notify(notification_title, notification_body(service, attempt));
}

std::chrono::milliseconds watch_step(Watcher& watcher, const WatcherHooks& hooks) {
  // Switched off: no tick; the episode state waits as it is.
  if (!store::get_meeting_detection()) return idle_wait;
  // A missing hook counts as not recording.
  const bool recording = hooks.recording && hooks.recording();
  const auto request = watcher.tick(recording);
  // The wait is chosen after the tick, so the tick that starts an episode already returns
  // active_wait.
  const auto wait = watcher.active ? active_wait : idle_wait;
  if (!request) return wait;
  // A blocked prompt is only logged, but `tick` has already counted the attempt, so with
  // max_prompts at 1 that episode gets no further prompt.
  if (hooks.prompt_blocked && hooks.prompt_blocked()) {
    store::log_micwatch_event("prompt_suppressed", {{"attempt", request->attempt}});
    return wait;
  }
  store::log_micwatch_event("prompt_shown", {{"active_secs", request->active_secs},
                                      {"attempt", request->attempt},
                                      {"service", request->service}});
  // The record is written before the task starts, so it is in place when the task opens the
  // window.
  if (hooks.set_meeting_prompt) hooks.set_meeting_prompt(request->service, request->attempt, prompt_hold_secs);
  // The hooks are copied into the task, so the task does not use the caller's WatcherHooks after
  // this step returns.
  auto task = [hooks, service = request->service, attempt = request->attempt] { prompt_task(hooks, service, attempt); };
  if (hooks.spawn_task)
    hooks.spawn_task(std::move(task));
  else
    base::runtime().spawn_blocking(std::move(task));
  return wait;
}

namespace {

// Sleeps `wait` scaled, in slices so a stop request is seen soon.
bool sleep_scaled(std::chrono::milliseconds wait, double scale, const std::stop_token& stop) {
  // For example, a 30000 ms wait at scale 0.01 sleeps 300 ms, in three 100 ms slices.
  auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(wait * scale);
  constexpr std::chrono::nanoseconds slice = std::chrono::milliseconds(100);
  while (left.count() > 0) {
    // The stop flag is checked before each slice, so a stop is noticed within about one slice.
    if (stop.stop_requested()) return false;
    const auto step = std::min(left, slice);
    base::clock().sleep_for(step);
    left -= step;
  }
  // A stop that arrives during the last slice still ends the loop instead of allowing one more
  // step.
  return !stop.stop_requested();
}

}  // namespace

void run_meeting_watcher(WatcherHooks hooks, std::stop_token stop) {
  const double scale = time_scale();
  // The watcher clock runs at 1/scale, the inverse of the sleep factor, so a scaled wait advances
  // watcher time by the unscaled amount.
  Watcher watcher(hooks.view ? *hooks.view : system_view(), 1.0 / scale);
  // The loop sleeps before its first step, so detection begins only after one idle wait.
  std::chrono::milliseconds wait = idle_wait;
  while (sleep_scaled(wait, scale, stop)) wait = watch_step(watcher, hooks);
}

base::Status<> spawn_meeting_watcher(WatcherHooks hooks) {
  try {
    // The thread is detached and gets a default stop_token, so nothing can stop it; a creation
    // failure arrives as std::system_error and is returned as an error.
    std::thread([hooks = std::move(hooks)]() mutable { run_meeting_watcher(std::move(hooks)); }).detach();
    return base::ok_status();
  } catch (const std::system_error& e) {
    return base::err(std::string("cannot start the meeting watcher: ") + e.what());
  }
}

bool meeting_detection_supported() { return platform::meetings::audio_client_source()->supported(); }

}  // namespace micwatch
