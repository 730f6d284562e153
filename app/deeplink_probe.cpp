// A stand-in for the application's deep-link start-up, for the tests that
// start real processes: it claims the single instance with the links on its
// command line, and either forwards them and exits, or handles them with a
// headless shell and prints what happened, one line each:
//   forwarded | ready | reopen | event <name> <payload> | taken <auth> <oauth>
//   | main <visible> <focused>
// Commands on standard input: "take", "main", "quit".
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/deep_link.hpp"
#include "app/single_instance.hpp"
#include "shell/headless.hpp"

namespace {

std::mutex out_mutex;

void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string optional_json(const std::optional<std::string>& value) {
  return value ? base::json::dump_compact(base::json::Ordered(*value)) : "null";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> urls = app::deep_link_arguments({argv + 1, argv + argc});
  shell::HeadlessShell shell;
  app::DeepLinkInbox inbox;
  auto claim = app::claim_single_instance(
      urls, [&inbox](std::vector<std::string> forwarded) { inbox.receive(std::move(forwarded)); });
  if (!claim) {
    std::fprintf(stderr, "deeplink_probe: %s\n", claim.error().c_str());
    return 1;
  }
  if (claim->refused) {
    say("refused");
    return 1;
  }
  if (claim->forwarded) {
    say("forwarded");
    return 0;
  }

  // As the application: an ending probe answers no launch.
  shell.on_exit_requested([server = claim->server.get()] { server->stop_taking_hand_overs(); });
  shell.manage(std::make_shared<app::PendingOAuthRequest>());
  shell.manage(std::make_shared<app::PendingAuthLink>());
  shell::WindowOptions main_window;
  main_window.label = "main";
  main_window.visible = false;
  (void)shell.create_window(main_window);
  for (const char* event : {app::auth_link_event, app::oauth_request_event})
    shell.listen(event, [](const std::string& name, const base::json::Ordered& payload) {
      say("event " + name + " " + base::json::dump_compact(payload));
    });
  // The order of the application's set-up hook: live links, then the links
  // of the command line.
  shell.on_run_event([&](shell::RunEvent event) {
    if (event != shell::RunEvent::ready) return;
    app::subscribe_live_deep_links(shell);
    inbox.attach(shell, [] { say("reopen"); });
    app::handle_cold_start_urls(shell, urls);
    say("ready");
  });

  std::thread([&shell] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      shell.post([&shell, line] {
        if (line == "take") {
          auto auth = app::take_pending_auth_link(*shell.state<app::PendingAuthLink>());
          auto oauth = app::take_pending_oauth_request(*shell.state<app::PendingOAuthRequest>());
          say("taken " + optional_json(auth) + " " + optional_json(oauth));
        } else if (line == "main") {
          auto w = shell.window("main");
          say(std::string("main ") + (w && w->visible ? "true" : "false") + " " + (w && w->focused ? "true" : "false"));
        }
      });
    }
    shell.request_exit(0);
  }).detach();

  int code = shell.run();
  claim->server->stop();
  std::fflush(stdout);
  std::_Exit(code);
}
