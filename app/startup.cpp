#include "app/startup.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <future>
#include <cstdio>
#include <iostream>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "app/autostart.hpp"
#include "app/commands.hpp"
#include "app/link_handler.hpp"
#include "app/permissions.hpp"
#include "app/single_instance.hpp"
#include "app/tray_menu.hpp"
#include "app/windows.hpp"
#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "dictation/activation.hpp"
#include "dictation/api.hpp"
#include "dictation/insert_clipboard.hpp"
#include "dictionary/dictionary.hpp"
#include "platform/notifications.hpp"
#include "platform/sleep_watcher.hpp"
#include "processing/step_runs.hpp"
#include "processing/transcription_runs.hpp"
#include "recording/helper_processes.hpp"
#include "recording/housekeeping.hpp"
#include "recording/meeting_watcher.hpp"
#include "recording/micpermission.hpp"
#include "recording/recording_control.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/desktop_module.hpp"
#include "store/data_guard.hpp"
#include "store/diagnostic_log.hpp"
#include "store/event_log.hpp"
#include "store/secrets.hpp"
#include "store/settings.hpp"
#include "sync/cloudkit.hpp"

namespace app {

namespace {

constexpr const char* usage =
    "usage: quellon [--headless] [--bridge] [--bridge-info FILE] [--ui-dir DIR]\n";

// The recording flag the UI last reported; a poller never waits for the lock.
bool reported_recording(recording::AppState& state) {
  std::unique_lock lock(state.last_notification.mutex, std::try_to_lock);
  return lock.owns_lock() && state.last_notification.value.recording;
}

}  // namespace

namespace {

// The session's notification server, asked over D-Bus within a bound, by
// both shells.
shell::DesktopNotifier desktop_notifier() {
  return [](const shell::Notification& n) { return platform::notifications::show("Quellon", n.title, n.body); };
}

}  // namespace

bool display_available() {
  auto nonempty = [](const char* name) {
    auto v = base::fs::env(name);
    return v && !v->empty();
  };
  return nonempty("DISPLAY") || nonempty("WAYLAND_DISPLAY");
}

base::Result<LaunchOptions> parse_command_line(const std::vector<std::string>& args, bool display, std::string& notice) {
  LaunchOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (is_deep_link_argument(a)) {
      o.urls.push_back(a);
      continue;
    }
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    if (a == "--headless") {
      o.headless = true;
    } else if (a == "--bridge") {
      o.bridge = true;
    } else if (a == "--bridge-info" || a == "--ui-dir") {
      auto v = value();
      if (!v || v->empty()) return base::err(fmt::format("{} needs a value\n{}", a, usage));
      (a == "--bridge-info" ? o.bridge_info : o.ui_dir) = std::filesystem::path(*v);
    } else {
      return base::err(fmt::format("unknown argument: {}\n{}", a, usage));
    }
  }
  // Without a display there are no windows: the loopback bridge is then
  // the only way in, and its address is printed for the user to open.
  if (!display && !o.headless) {
    notice = "quellon: no display; running without windows, open the address below in a browser";
    o.headless = true;
  }
  if (o.headless || o.bridge_info) o.bridge = true;
  o.print_address = o.bridge && !o.bridge_info;
  return o;
}

Application::Application(LaunchOptions options, base::Runtime& runtime, DeepLinkInbox* inbox)
    : options_(std::move(options)), runtime_(runtime), inbox_(inbox) {}

Application::~Application() {
  if (bridge_) bridge_->stop();
}

void Application::note(std::string step) {
  std::lock_guard lock(journal_mutex_);
  journal_.push_back(std::move(step));
}

std::vector<std::string> Application::journal() const {
  std::lock_guard lock(journal_mutex_);
  return journal_;
}

std::optional<int> Application::prepare() {
  // Everything after this reads or writes the data folder.
  base::paths::data_dir();
  note("data_dir");
  // Temporaries of writes cut short (a crash, a full disk) would hold their
  // space for good.
  store::remove_stale_temporaries();

  micpermission::note_launch();
  note("note_launch");

  // Orphaned helpers of an earlier crash get SIGINT so they still save their
  // recording; helpers of another running instance are never touched. The
  // search reads every process's status, milliseconds on a busy machine, so
  // it runs beside the rest of start-up; no command runs before it is done,
  // since a command may start a helper of its own.
  leftover_helpers_ =
      std::async(std::launch::async, [] { recording::signal_own_capture_helpers(SIGINT, {1}); }).share();
  note("stop_leftover_capture_helpers");

  if (auto code = make_shell()) return *code;
  note("shell");

  shell_->manage(std::make_shared<PendingOAuthRequest>());
  shell_->manage(std::make_shared<PendingAuthLink>());
  state_ = std::make_shared<recording::AppState>();
  // A meeting recording starting takes the microphone from a take.
  state_->cancel_dictation = [] { dictation::cancel_for_recording(); };
  shell_->manage(state_);
  note("managed_state");

  register_handlers();
  note("handlers");

  auto context = build_context_on_own_thread(options_.ui_dir);
  if (!context) {
    std::fprintf(stderr, "quellon: %s\n", context.error().c_str());
    return context_failure_exit_code;
  }
  context_ = std::move(*context);
  register_commands(*dispatcher_, *context_);
  note("context");

  if (auto made = shell_->create_window(context_->main_window); !made) {
    std::fprintf(stderr, "quellon: the application could not be built: %s\n", made.error().c_str());
    return 1;
  }
  if (options_.bridge) {
    shell::BridgeHooks hooks;
    hooks.invoke = [this](shell::IpcRequest request, shell::IpcResponder respond) {
      // Calls reach the dispatcher on the main loop's thread, one at a time.
      shell_->post([this, request = std::move(request), respond = std::move(respond)]() mutable {
        handle_ipc(std::move(request), std::move(respond));
      });
    };
    hooks.may_connect = [this](const std::string& label) { return may_connect(label); };
    hooks.may_emit = [this](const std::string& label, const std::string& event, bool to_one) {
      return may_connect(label) && permissions::may_emit(label, event, to_one);
    };
    hooks.may_listen = [](const std::string& label, const std::string& event) {
      return permissions::may_listen(label, event);
    };
    shell::BridgeOptions bo;
    bo.ui_dir = context_->ui_dir;
    bo.test_shell = headless_;
    // What the program runs and keeps waiting of each kind with a limit, for
    // the browser and program tests (served only by a build with the test
    // hooks).
    bo.test_state = [] {
      const auto runs = [](const base::JobLimit& limit) {
        return Json{{"running", limit.running()}, {"waiting", limit.waiting()}};
      };
      return Json{{"transcriptions", runs(processing::transcription_runs())},
                  {"summaries", runs(processing::summary_runs())},
                  {"titles", runs(processing::title_runs())},
                  {"notices", runs(processing::notice_runs())},
                  {"compressions", runs(processing::compression_runs())}};
    };
    // The journal knows the secrets by value too, as the event logs do.
    bo.redact = [](const Json& args) { return store::redact_secrets(args); };
    // The data folder's roots are taken at each request, so a link changed
    // while the program runs is judged when it is used.
    bo.asset_scope = shell::default_asset_scope();
    // A file the page sends for the import is kept beside the recordings
    // (and with them, as its meeting's recording, until the meeting goes),
    // in the output folder opened for each upload by its rule; what an
    // upload cut off by the last program's end left is removed.
    bo.upload_folder = [] { return base::open_output_root(); };
    if (auto output = base::open_output_root()) shell::remove_partial_uploads(*output);
    bridge_ = std::make_unique<shell::Bridge>(*shell_, std::move(hooks), std::move(bo));
    if (auto started = bridge_->start(); !started) {
      std::fprintf(stderr, "quellon: the application could not be built: %s\n", started.error().c_str());
      return 1;
    }
  }
  note("application");
  return std::nullopt;
}

std::optional<int> Application::make_shell() {
  if (!options_.headless) {
    shell::GtkShellOptions go;
    go.notifier = desktop_notifier();
    // Calls from a page arrive on the main thread with the label of the view
    // they came from; they take the same road as the bridge's.
    go.ipc = [this](const std::string& label, const std::string& page, const std::string& command, Json args,
                    shell::IpcReply reply) {
      handle_ipc({command, std::move(args), label, page}, [reply](shell::IpcAnswer answer) {
        const bool ok = answer.outcome == shell::IpcOutcome::ok;
        if (answer.text) {
          reply.text(ok, std::move(*answer.text));
        } else {
          reply(ok, std::move(answer.value));
        }
      });
    };
    // The desktop back end is loaded only now, when windows are wanted.
    auto desktop = shell::load_desktop_shell(std::move(go));
    if (!desktop) {
      std::fprintf(stderr, "quellon: %s; start with --headless to run without windows\n", desktop.error().c_str());
      return 1;
    }
    if (*desktop) {
      shell_ = std::move(*desktop);
      return std::nullopt;
    }
  }
  auto headless = std::make_unique<shell::HeadlessShell>();
  // Without a display of our own, the session's notification server (when
  // there is one) still shows notifications on the desktop.
  headless->set_desktop_notifier(desktop_notifier());
  headless_ = headless.get();
  shell_ = std::move(headless);
  return std::nullopt;
}

void Application::register_handlers() {
  dispatcher_ = std::make_unique<Dispatcher>(*shell_, runtime_);
  shell_->on_run_event([this](shell::RunEvent event) {
    switch (event) {
      case shell::RunEvent::ready:
        setup_hook();
        on_ready();
        break;
      case shell::RunEvent::reopen:
        if (shell_->window("main")) {
          (void)shell_->show_window("main");
          (void)shell_->focus_window("main");
        }
        break;
      case shell::RunEvent::exit:
        shutdown_sequence();
        break;
    }
  });
  // The main window only hides: the application lives on without it.
  shell_->on_window_event([this](const std::string& label, shell::WindowEvent event, bool& prevent) {
    if (label == "main" && event == shell::WindowEvent::close_requested) {
      prevent = true;
      (void)shell_->hide_window("main");
    }
  });
}

void Application::setup_hook() {
  shell::Shell& app = *shell_;
  subscribe_live_deep_links(app);
  if (inbox_) {
    inbox_->attach(app, [&app] {
      (void)app.show_window("main");
      (void)app.focus_window("main");
    });
  }
  handle_cold_start_urls(app, options_.urls);
  note("deep_links");

  const std::string slack = slack_webhook_url_at_startup();
  // The tray image comes from the installed resources or the built-in copy,
  // never from whatever the current folder holds.
  auto icon = load_tray_icon(base::fs::executable_path().parent_path() / tray_icon_path);
  if (!icon) {
    std::fprintf(stderr, "Failed to setup app: tray icon\n");
    shell_->request_exit(1);
    return;
  }
  const shell::TrayMenu tray = build_tray_menu(slack, *icon);
  note("tray_menu");

  sleep_watcher::start([&app] { app.emit("system-sleep", nullptr); });
  apply_launch_at_login_default(base::paths::is_bundled_app());
  note("launch_at_login");

  auto state = state_;
  micwatch::WatcherHooks hooks;
  hooks.recording = [state] { return reported_recording(*state); };
  hooks.prompt_blocked = [] { return micpermission::prompt_blocked(); };
  hooks.set_meeting_prompt = [](const std::string& service, std::uint32_t attempt, std::uint64_t hold) {
    set_meeting_prompt({service, attempt, hold});
  };
  hooks.open_meeting_prompt = [&app] { return open_meeting_prompt(app); };
  hooks.notify = [&app](const std::string& title, const std::string& body) {
    return app.notify({title, body});
  };
  if (auto started = micwatch::spawn_meeting_watcher(std::move(hooks)); !started) {
    std::fprintf(stderr, "Failed to setup app: %s\n", started.error().c_str());
    shell_->request_exit(1);
    return;
  }
  note("meeting_watcher");

  dictionary::cleanup_speaker_labels_from_dictionary();
  recording::startup_housekeeping(dictionary::dictionary_path());
  note("backup_important_data");

  // Each whole-dictionary save is offered to iCloud (best effort).
  dictionary::set_dictionary_sync_hook([] { icloud::client().sync_dictionary_best_effort(); });
  icloud::start_from_setup([&app](const std::string& event, const Json& payload) -> base::Status<> {
    app.emit(event, payload);
    return base::ok_status();
  });

  auto quit_inputs = [state] {
    return read_quit_inputs(reported_recording(*state), state->processing_count.load(),
                            micwatch::meeting_detection_supported());
  };
  auto tray_installed = install_tray(app, tray, quit_inputs);
  auto menu_installed = tray_installed ? install_app_menu(app, context_->product_name, quit_inputs) : tray_installed;
  if (!menu_installed) {
    std::fprintf(stderr, "Failed to setup app: %s\n", menu_installed.error().c_str());
    shell_->request_exit(1);
    return;
  }
  note("tray");

  bool detection = store::get_meeting_detection() && micwatch::meeting_detection_supported();
  store::app_lifecycle_log("started", {{"meeting_detection", detection}});
  note("started");
}

void Application::on_ready() {
  if (!bridge_) return;
  if (options_.bridge_info) {
    auto written = shell::write_bridge_info(*options_.bridge_info, bridge_->port(), bridge_->secret(), ::getpid());
    if (!written) {
      std::fprintf(stderr, "quellon: %s\n", written.error().c_str());
      shell_->request_exit(1);
      return;
    }
  }
  if (options_.print_address) {
    std::cout << "Open " << bridge_->address("main") << std::endl;
  }
  note("bridge_ready");
}

void Application::shutdown_sequence() {
  store::app_lifecycle_log("exited");
  note("exited");
  // Dictation lets go of the keyboard and its microphone first, so no take
  // begins while the rest shuts down.
  dictation_api::stop_now(*shell_);
  // A paste still holding the user's clipboard puts it back before we go.
  dictation::clipboard::restore_held_on_exit(std::chrono::milliseconds(1500));
  // The running helper is asked to save (bounded wait, then killed with its
  // spools kept); then our own leftovers, never another instance's.
  if (leftover_helpers_.valid()) leftover_helpers_.wait();
  recording::stop_recorder_on_exit(*state_);
  note("stop_running_capture_helper");
}

bool Application::may_connect(const std::string& label) const {
  // A page may present itself only as a window that exists now.
  return permissions::known_label(label) && shell_->window(label).has_value();
}

void Application::handle_ipc(shell::IpcRequest request, shell::IpcResponder respond) {
  if (leftover_helpers_.valid()) leftover_helpers_.wait();
  if (!permissions::may_invoke(request.window, request.command)) {
    respond({shell::IpcOutcome::forbidden,
             Json(fmt::format("window `{}` may not use `{}`", request.window, request.command))});
    return;
  }
  const std::string* event = nullptr;
  if (auto named = request.args.find("event"); named != request.args.end() && named->is_string())
    event = named->get_ptr<const std::string*>();
  if (auto emitting = permissions::may_emit_by_call(request.window, request.command, event); emitting && !*emitting) {
    respond({shell::IpcOutcome::forbidden,
             Json(fmt::format("window `{}` may not emit `{}`", request.window, event ? *event : std::string()))});
    return;
  }
  std::string name = request.command;
  Call call{std::move(request.command), std::move(request.args), std::move(request.window), std::move(request.page)};
  bool handled = dispatcher_->dispatch(std::move(call), [respond](Answer answer) {
    respond({answer.ok ? shell::IpcOutcome::ok : shell::IpcOutcome::rejected, std::move(answer.value),
             std::move(answer.text)});
  });
  if (!handled) respond({shell::IpcOutcome::not_found, Json(fmt::format("command {} not found", name))});
}

int Application::run() { return shell_->run(); }

// ---- the program ------------------------------------------------------------

namespace {

// SIGINT and SIGTERM end the loop in order. Libraries start threads of their
// own before main (the web engine does), so the signals cannot be kept off
// every thread: whichever thread takes one only writes a byte to a pipe, and a
// thread of ours reads it and asks the loop to end.
int termination_pipe[2] = {-1, -1};

extern "C" void on_termination_signal(int) {
  const int saved = errno;
  const char byte = 1;
  (void)!::write(termination_pipe[1], &byte, 1);
  errno = saved;
}

void on_termination(std::function<void()> then) {
  if (::pipe2(termination_pipe, O_CLOEXEC) != 0) return;
  struct sigaction action {};
  action.sa_handler = on_termination_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  std::thread([then = std::move(then)] {
    char byte;
    while (::read(termination_pipe[0], &byte, 1) < 0 && errno == EINTR) {
    }
    then();
  }).detach();
}

// How long a child may take to end on SIGTERM at exit before it is killed.
constexpr auto child_exit_grace = std::chrono::seconds(2);

// Starts again with the same options but without this launch's links: they
// have been handled, and handling them again would repeat a sign-in.
void restart_self(char** argv, const std::vector<std::string>& args) {
  auto exe = base::fs::executable_path();
  if (exe.empty()) return;
  std::vector<std::string> kept = arguments_without_links(args);
  std::vector<char*> next{argv[0]};
  for (auto& a : kept) next.push_back(a.data());
  next.push_back(nullptr);
  // The new image starts with no descriptor of this one's but the standard
  // streams: the old connections and logs must not stay open in it.
  base::close_on_exec_from(3, base::open_descriptor_limit());
  ::execv(exe.c_str(), next.data());
  std::perror("quellon: restart failed");
}

}  // namespace

int run(int argc, char** argv) {
  // A peer or a reader of our output that went away is an error to handle
  // where it happens, not a reason to die.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> args(argv + 1, argv + argc);
  std::string notice;
  auto options = parse_command_line(args, display_available(), notice);
  if (!options) {
    std::fputs(options.error().c_str(), stderr);
    return 2;
  }

  // One instance at a time: a second launch hands its links to the first.
  DeepLinkInbox inbox;
  auto claim = claim_single_instance(
      options->urls, [&inbox](std::vector<std::string> urls) { inbox.receive(std::move(urls)); },
      {.on_waiting = [](const std::string& why) {
         // Said so a launch that waits for an ending instance does not look hung.
         std::fprintf(stderr, "quellon: waiting for the Quellon that holds the instance lock to answer or end: %s\n",
                      why.c_str());
       }});
  if (claim && claim->refused) {
    std::fprintf(stderr, "quellon: %s\n", claim->refused->c_str());
    return 1;
  }
  if (claim && claim->forwarded) {
    std::fprintf(stderr, "another Quellon is running (pid %ld); handed over\n", claim->running_pid);
    // A caller waiting for this launch's bridge file would wait for nothing.
    return options->bridge_info ? 1 : 0;
  }
  if (!claim) std::fprintf(stderr, "quellon: running without the single-instance link: %s\n", claim.error().c_str());
  // Said only by the process that goes on to serve the address.
  if (!notice.empty()) std::fprintf(stderr, "%s\n", notice.c_str());

  // Installed by the instance that goes on, so a launch that handed over
  // never rotates the running one's log.
  if (auto logged = store::install_diagnostic_log({.file_name = "quellon.log", .to_stderr = true}); !logged)
    std::fprintf(stderr, "quellon: %s\n", logged.error().c_str());

  Application application(std::move(*options), base::runtime(), &inbox);
  if (auto code = application.prepare()) return *code;
  // Once a quit (or a restart) is asked for, a later launch is no longer
  // answered: it would hand its links to a program that is going. It waits
  // instead for the lock, which this process holds until it is gone, since
  // its exit may still be saving a recording into the data folder.
  if (claim && claim->server)
    application.shell().on_exit_requested([server = claim->server.get()] { server->stop_taking_hand_overs(); });

  // This instance goes on running: the desktop's program for our links is
  // looked up (and this program made it when there is none) beside the
  // loop, which it never holds up. The program ends only once it is done,
  // so no write of it is cut short.
  auto link_handler = std::async(std::launch::async, register_link_handler);

  on_termination([&application] { application.shell().request_exit(0); });

  int code = application.run();
  bool restart = application.shell().restart_requested();
  // The children commands started (conversions, processing runs) would go
  // on writing into the data folder after us, or beside the restarted
  // instance: asked to end, then killed. Their commands end as cancelled.
  base::stop_all_children(child_exit_grace);
  if (application.bridge()) application.bridge()->stop();
  link_handler.wait();
  if (restart) restart_self(argv, args);
  std::fflush(stdout);
  // Background threads (watchers, detached tasks) end with the process.
  std::_Exit(code);
}

}  // namespace app
