// The pages' questions through the dialog commands, in both shells: the
// buttons a caller names reach the dialog the user sees, and a question
// without names keeps the shell's own pair.
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "app/dispatcher.hpp"
#include "base/log.hpp"
#include "base/runtime.hpp"
#include "base/testing.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/headless.hpp"
#include "shell/xvfb_session.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;

struct Case {
  const char* command;
  std::optional<std::string> ok_label, cancel_label;
  // The shell's own pair when the caller names none.
  shell::MessageButtons buttons;
};

const Case cases[] = {
    {"plugin:dialog|ask", "まとめて作り直す", "あとで", shell::MessageButtons::yes_no},
    {"plugin:dialog|ask", std::nullopt, std::nullopt, shell::MessageButtons::yes_no},
    {"plugin:dialog|confirm", "破棄する", "録音を続ける", shell::MessageButtons::ok_cancel},
    {"plugin:dialog|confirm", std::nullopt, std::nullopt, shell::MessageButtons::ok_cancel},
};

std::string case_name(const Case& c) { return std::string(c.command) + (c.ok_label ? " with labels" : " without"); }

Json arguments(const Case& c) {
  Json args = Json::object();
  args["message"] = "この録音を破棄しますか？";
  args["title"] = "録音を破棄";
  args["kind"] = "warning";
  if (c.ok_label) args["okLabel"] = *c.ok_label;
  if (c.cancel_label) args["cancelLabel"] = *c.cancel_label;
  return args;
}

// One answer of a dispatched command, waited for.
struct AnswerBox {
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<Answer> answer;
  Resolver resolver() {
    return [this](Answer a) {
      std::lock_guard lock(mutex);
      answer = std::move(a);
      arrived.notify_all();
    };
  }
  bool has() {
    std::lock_guard lock(mutex);
    return answer.has_value();
  }
  std::optional<Answer> wait(std::chrono::milliseconds limit = base::testing::wait_limit) {
    std::unique_lock lock(mutex);
    arrived.wait_for(lock, limit, [&] { return answer.has_value(); });
    return answer;
  }
};

// A page that keeps the dialog events it is sent.
struct Page {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Json> dialogs;
  shell::EventSink sink() {
    return [this](const std::string& event, const Json& payload) {
      if (event != shell::page_dialog_event) return;
      std::lock_guard lock(mutex);
      dialogs.push_back(payload);
      changed.notify_all();
    };
  }
  std::optional<Json> next(std::size_t index) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, base::testing::wait_limit, [&] { return dialogs.size() > index; });
    if (dialogs.size() <= index) return std::nullopt;
    return dialogs[index];
  }
};

TEST(DialogCommands, ThePageDialogCarriesTheCallersButtons) {
  shell::HeadlessShell shell;
  shell::WindowOptions main;
  main.label = "main";
  ASSERT_TRUE(shell.create_window(main).ok());
  Page page;
  shell.attach_sink("main", page.sink());
  base::Runtime runtime{{.task_threads = 2, .blocking_threads = 1}};
  Dispatcher d{shell, runtime};
  register_shell_commands(d, AppContext{});

  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(case_name(c));
    AnswerBox box;
    ASSERT_TRUE(d.dispatch({c.command, arguments(c), "main"}, box.resolver()));
    auto shown = page.next(asked++);
    ASSERT_TRUE(shown);
    EXPECT_EQ((*shown)["title"], "録音を破棄");
    EXPECT_EQ((*shown)["buttons"], c.buttons == shell::MessageButtons::yes_no ? "yes_no" : "ok_cancel");
    EXPECT_EQ((*shown)["okLabel"], c.ok_label ? Json(*c.ok_label) : Json(nullptr));
    EXPECT_EQ((*shown)["cancelLabel"], c.cancel_label ? Json(*c.cancel_label) : Json(nullptr));
    // The page's choice is the command's answer.
    const bool confirmed = c.ok_label.has_value();
    ASSERT_TRUE(shell.answer_page_dialog((*shown)["id"].get<std::uint64_t>(), "main", confirmed).ok());
    auto answer = box.wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->value, Json(confirmed));
  }
}

// What the desktop dialog showed: the text of the button of each response.
struct ShownButtons {
  std::string title;
  std::map<int, std::string> labels;
};

// Turns the GTK loop until `done` holds or `timeout` passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = base::testing::wait_limit) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Looks for the open message dialog on the GTK loop (which may be turned by
// the dialog itself), notes its buttons and answers it with `response`. With
// `shot` set the screen goes into that picture first, for a person to look at.
struct DialogAnswerer {
  int response;
  std::optional<ShownButtons> seen;
  std::string shot;
  std::thread shooting;
  std::atomic<bool> shot_taken = false;

  ~DialogAnswerer() {
    if (shooting.joinable()) shooting.join();
  }

  static gboolean tick(gpointer self) {
    auto* me = static_cast<DialogAnswerer*>(self);
    GList* windows = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* w = windows; w; w = w->next) {
      if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) found = GTK_WIDGET(w->data);
    }
    g_list_free(windows);
    if (!found) return G_SOURCE_CONTINUE;
    if (!me->shot.empty() && !me->shot_taken) {
      // The dialog is drawn while the loop turns; the picture is taken beside it.
      if (!me->shooting.joinable()) {
        me->shooting = std::thread([me] {
          shell::testing::run_tool({"import", "-window", "root", me->shot});
          me->shot_taken = true;
        });
      }
      return G_SOURCE_CONTINUE;
    }
    ShownButtons shown;
    shown.title = gtk_window_get_title(GTK_WINDOW(found)) ? gtk_window_get_title(GTK_WINDOW(found)) : "";
    for (int response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL, GTK_RESPONSE_YES, GTK_RESPONSE_NO}) {
      GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(found), response);
      if (button && GTK_IS_BUTTON(button)) {
        const char* label = gtk_button_get_label(GTK_BUTTON(button));
        shown.labels[response] = label ? label : "";
      }
    }
    me->seen = std::move(shown);
    gtk_dialog_response(GTK_DIALOG(found), me->response);
    return G_SOURCE_REMOVE;
  }
};

// With QUELLON_SHOTS_DIR set, where the picture of a case's dialog goes.
std::string shot_file(const Case& c) {
  const char* dir = std::getenv("QUELLON_SHOTS_DIR");
  if (!dir || !*dir) return "";
  std::filesystem::create_directories(dir);
  std::string name = std::string("window-") + (c.buttons == shell::MessageButtons::yes_no ? "ask" : "confirm") +
                     (c.ok_label ? "-labelled" : "-stock") + ".png";
  return (std::filesystem::path(dir) / name).string();
}

// A desktop shell whose windows show no page, its web folders in `web`.
shell::GtkShellOptions blank_desktop(const base::testing::TempDir& web) {
  shell::GtkShellOptions options;
  options.ui = [](std::string_view) -> std::optional<shell::UiFile> { return std::nullopt; };
  options.asset_scope = shell::AssetScope{{web.path()}};
  options.web_data_dir = web / "data";
  options.web_cache_dir = web / "cache";
  return options;
}

TEST(DialogCommands, TheDesktopDialogShowsTheCallersButtons) {
  shell::testing::XvfbSession session;
  ASSERT_TRUE(shell::gtk_display_available());
  base::testing::TempDir web;
  shell::GtkShell shell(blank_desktop(web));
  base::Runtime runtime{{.task_threads = 2, .blocking_threads = 1}};
  Dispatcher d{shell, runtime};
  register_shell_commands(d, AppContext{});

  for (const auto& c : cases) {
    SCOPED_TRACE(case_name(c));
    const bool labelled = c.ok_label.has_value();
    const bool yes_no = c.buttons == shell::MessageButtons::yes_no;
    // A stock pair answers with its own responses, named buttons with OK and
    // Cancel; the named ones are confirmed, the stock ones declined.
    const int ok = labelled || !yes_no ? GTK_RESPONSE_OK : GTK_RESPONSE_YES;
    const int cancel = labelled || !yes_no ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_NO;
    DialogAnswerer answerer{labelled ? ok : cancel, std::nullopt, shot_file(c)};
    const guint source = g_timeout_add(20, &DialogAnswerer::tick, &answerer);
    AnswerBox box;
    ASSERT_TRUE(d.dispatch({c.command, arguments(c), "main"}, box.resolver()));
    const bool answered = pump_until([&] { return box.has(); });
    if (!answerer.seen) g_source_remove(source);
    ASSERT_TRUE(answered);
    ASSERT_TRUE(answerer.seen);
    EXPECT_EQ(answerer.seen->title, "録音を破棄");
    ASSERT_EQ(answerer.seen->labels.size(), 2u);
    ASSERT_TRUE(answerer.seen->labels.count(ok) && answerer.seen->labels.count(cancel));
    if (labelled) {
      EXPECT_EQ(answerer.seen->labels[ok], *c.ok_label);
      EXPECT_EQ(answerer.seen->labels[cancel], *c.cancel_label);
    }
    auto answer = box.wait();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->value, Json(labelled));
  }
}

// What a bound test sees of and does to the dialogs one shell shows.
struct ShownDialogs {
  std::function<std::size_t()> open;      // dialogs open now, of any window
  std::function<void()> answer_one_yes;   // the user says yes in one of them
  // Waits until `done` holds, turning the shell's loop when it has one.
  std::function<bool(const std::function<bool()>&)> until;
};

Json question(const std::string& text) {
  Json args = Json::object();
  args["message"] = text;
  args["title"] = "確認";
  return args;
}

// Every open dialog holds its asker's call: past a window's bound a question
// is answered "no" at once and a message is refused and logged, while
// another window still asks, and an answer frees its place.
void expect_a_windows_bound_of_open_dialogs(shell::Shell& shell, const ShownDialogs& shown) {
  base::testing::LogLines warnings(base::log::Level::warn, "[shell]");
  base::Runtime runtime{{.task_threads = 2, .blocking_threads = 1}};
  Dispatcher d{shell, runtime};
  register_shell_commands(d, AppContext{});

  constexpr std::size_t bound = max_open_dialogs_per_window;
  std::vector<std::unique_ptr<AnswerBox>> asked;
  auto ask = [&](const std::string& window, const std::string& text) {
    asked.push_back(std::make_unique<AnswerBox>());
    ASSERT_TRUE(d.dispatch({"plugin:dialog|ask", question(text), window}, asked.back()->resolver()));
  };
  for (std::size_t i = 0; i < bound; ++i) ask("main", "質問 " + std::to_string(i));
  ASSERT_TRUE(shown.until([&] { return shown.open() == bound; })) << shown.open();

  struct Past {
    const char* command;
    bool ok;
    Json value;
  };
  for (const Past& past : {Past{"plugin:dialog|ask", true, Json(false)}, Past{"plugin:dialog|confirm", true, Json(false)},
                           Past{"plugin:dialog|message", false, Json(dialogs_crowded)}}) {
    SCOPED_TRACE(past.command);
    AnswerBox box;
    ASSERT_TRUE(d.dispatch({past.command, question("もう一つ"), "main"}, box.resolver()));
    ASSERT_TRUE(box.has()) << "a call past the bound waited";
    EXPECT_EQ(box.answer->ok, past.ok);
    EXPECT_EQ(box.answer->value, past.value);
  }
  EXPECT_EQ(warnings.lines(),
            std::vector<std::string>{"[shell] a message for window `main` was refused: 8 dialogs already wait for it"});
  for (auto& a : asked) EXPECT_FALSE(a->has());

  // Another window's questions count for that window alone.
  ask("mini-recording", "記録バーから");
  ASSERT_TRUE(shown.until([&] { return shown.open() == bound + 1; })) << shown.open();

  // An answer frees its place: its asker hears it, and the next question
  // from that window is shown again.
  shown.answer_one_yes();
  ASSERT_TRUE(shown.until([&] {
    return std::count_if(asked.begin(), asked.end(), [](const auto& a) { return a->has(); }) == 1;
  }));
  for (const auto& a : asked) {
    if (a->has()) {
      EXPECT_EQ(a->answer->value, Json(true));
    }
  }
  const bool freed_by_main = !asked.back()->has();
  ask(freed_by_main ? "main" : "mini-recording", "次の質問");
  EXPECT_TRUE(shown.until([&] { return shown.open() == bound + 1; })) << shown.open();
  EXPECT_FALSE(asked.back()->has());

  // The rest are answered, so that nothing waits when the shell goes.
  for (std::size_t i = 0; i < 2 * bound && shown.open() > 0; ++i) shown.answer_one_yes();
  EXPECT_TRUE(shown.until([&] { return std::all_of(asked.begin(), asked.end(), [](const auto& a) { return a->has(); }); }));
}

TEST(DialogCommands, AWindowsBoundOfOpenDialogsInThePageShell) {
  shell::HeadlessShell shell;
  Page page;
  shell.attach_sink("main", page.sink());
  expect_a_windows_bound_of_open_dialogs(
      shell, {[&] { return shell.page_dialogs_waiting("main").size(); },
              [&] {
                auto waiting = shell.page_dialogs_waiting("main");
                if (!waiting.empty())
                  (void)shell.answer_page_dialog(waiting[0]["id"].get<std::uint64_t>(), "main", true);
              },
              [](const std::function<bool()>& done) { return base::testing::eventually(done); }});
}

// The mapped message dialogs of the desktop shell.
std::vector<GtkWidget*> open_message_dialogs() {
  std::vector<GtkWidget*> out;
  GList* windows = gtk_window_list_toplevels();
  for (GList* w = windows; w; w = w->next) {
    if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data))) out.push_back(GTK_WIDGET(w->data));
  }
  g_list_free(windows);
  return out;
}

TEST(DialogCommands, AWindowsBoundOfOpenDialogsInTheDesktopShell) {
  shell::testing::XvfbSession session;
  ASSERT_TRUE(shell::gtk_display_available());
  base::testing::TempDir web;
  shell::GtkShell shell(blank_desktop(web));
  expect_a_windows_bound_of_open_dialogs(
      shell, {[] { return open_message_dialogs().size(); },
              [] {
                auto open = open_message_dialogs();
                if (!open.empty()) gtk_dialog_response(GTK_DIALOG(open.front()), GTK_RESPONSE_YES);
              },
              [](const std::function<bool()>& done) { return pump_until(done); }});
}

}  // namespace
}  // namespace app
