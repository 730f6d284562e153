#include "platform/sleep_watcher.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "platform/logind.hpp"

namespace sleep_watcher {

namespace logind = platform::logind;

namespace {

// Only logind's changes of owner, as the bus announces them.
constexpr const char* owner_changed_rule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'";

std::uint64_t monotonic_usec() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

// Everything on the watcher's thread goes through one connection driven by
// our own poll loop: every call is sent without waiting and answered through
// the loop, so a stop (an eventfd polled with the bus) is heard at once even
// while the bus or logind is silent.
struct Watcher::Impl {
  SleepCallback on_sleep;
  Options options;

  // Shared with the controlling thread.
  mutable std::mutex mutex;
  mutable std::condition_variable settled;
  State state = State::starting;
  std::atomic<bool> stopping{false};
  base::fs::Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::thread thread;

  // Watcher thread only.
  logind::Bus bus;
  logind::Slot sleep_match;
  logind::Slot owner_match;
  logind::Slot owner_query;
  logind::Slot inhibit_call;  // an Inhibit still unanswered
  std::string owner;          // unique name of the current logind
  base::fs::Fd inhibitor;
  bool no_logind = false;

  void set_state(State s) {
    {
      std::lock_guard lock(mutex);
      state = s;
    }
    settled.notify_all();
  }

  // Watching from the first answer to Inhibit on (whatever it was).
  void settle_watching() {
    {
      std::lock_guard lock(mutex);
      if (state != State::starting) return;
      state = State::watching;
    }
    settled.notify_all();
  }

  // Also forgets an Inhibit still on its way, so that its descriptor is not
  // held through a sleep that began meanwhile.
  void release_inhibitor() {
    inhibit_call.reset();
    inhibitor.reset();
  }

  // A "delay" inhibitor: sleep waits for us only until we close it.
  void take_inhibitor() {
    release_inhibitor();
    auto call = logind::inhibit_async(bus.get(), {"sleep", "Quellon", "Stop a running recording before sleep", "delay"},
                                      &Impl::call<&Impl::on_inhibit_reply>, this);
    if (!call) {
      base::log::debug("[sleep] inhibitor not taken: " + call.error());
      settle_watching();
      return;
    }
    inhibit_call = std::move(*call);
  }

  void on_inhibit_reply(sd_bus_message* reply) {
    if (auto taken = logind::inhibitor_from_reply(reply)) {
      inhibitor = std::move(*taken);
    } else {
      base::log::debug("[sleep] inhibitor not taken: " + taken.error());
    }
    settle_watching();
  }

  void on_prepare_for_sleep(sd_bus_message* message) {
    // Anyone on the bus may send this signal; only logind's counts.
    const char* sender = sd_bus_message_get_sender(message);
    if (owner.empty() || !sender || owner != sender) return;
    int going_to_sleep = 0;
    if (sd_bus_message_has_signature(message, "b") <= 0) return;
    if (sd_bus_message_read(message, "b", &going_to_sleep) < 0) return;
    if (going_to_sleep) {
      try {
        if (on_sleep) on_sleep();
      } catch (...) {
        // The sleep goes ahead whatever the callback did.
      }
      release_inhibitor();
    } else {
      take_inhibitor();
    }
  }

  // logind restarted or went away: follow its new unique name.
  void on_owner_changed(sd_bus_message* message) {
    const char* sender = sd_bus_message_get_sender(message);
    if (!sender || std::strcmp(sender, logind::bus_service) != 0) return;
    if (sd_bus_message_has_signature(message, "sss") <= 0) return;
    const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) < 0) return;
    if (std::strcmp(name, logind::service) != 0 || owner == new_owner) return;
    owner = new_owner;
    if (owner.empty()) {
      release_inhibitor();
    } else {
      take_inhibitor();
    }
  }

  // The bus's answer is current as of the matches above, which it installed
  // first: any change it reported before is already followed.
  void on_current_owner(sd_bus_message* reply) {
    const char* name = nullptr;
    if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "s", &name) < 0 || !name ||
        !*name) {
      no_logind = true;
      return;
    }
    if (owner == name) return;
    owner = name;
    take_inhibitor();
  }

  // sd-bus calls back with `this` as user data; each handler is a member.
  template <void (Impl::*handler)(sd_bus_message*)>
  static int call(sd_bus_message* m, void* self, sd_bus_error*) {
    (static_cast<Impl*>(self)->*handler)(m);
    return 0;
  }

  // The matches go out before the question for logind's owner, so no change
  // slips between. The sender of PrepareForSleep is checked by us, not by the
  // match rule. A match the bus refuses closes the connection.
  bool subscribe() {
    sd_bus_slot* slot = nullptr;
    int r = sd_bus_match_signal_async(bus.get(), &slot, nullptr, logind::object_path, logind::manager_interface,
                                      "PrepareForSleep", &Impl::call<&Impl::on_prepare_for_sleep>, nullptr, this);
    if (r < 0) return false;
    sleep_match.reset(slot);
    r = sd_bus_add_match_async(bus.get(), &slot, owner_changed_rule, &Impl::call<&Impl::on_owner_changed>, nullptr,
                               this);
    if (r < 0) return false;
    owner_match.reset(slot);
    r = sd_bus_call_method_async(bus.get(), &slot, logind::bus_service, logind::bus_path, logind::bus_interface,
                                 "GetNameOwner", &Impl::call<&Impl::on_current_owner>, this, "s", logind::service);
    if (r < 0) return false;
    owner_query.reset(slot);
    return true;
  }

  // Waits for the bus or for a stop; false when the loop is to end.
  bool wait() {
    const int fd = sd_bus_get_fd(bus.get());
    const int events = sd_bus_get_events(bus.get());
    std::uint64_t until = UINT64_MAX;
    if (fd < 0 || events < 0 || sd_bus_get_timeout(bus.get(), &until) < 0) return false;
    int timeout_ms = -1;
    if (until != UINT64_MAX) {
      const std::uint64_t now = monotonic_usec();
      const std::uint64_t left_ms = until > now ? (until - now + 999) / 1000 : 0;
      timeout_ms = left_ms > INT_MAX ? INT_MAX : static_cast<int>(left_ms);
    }
    pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {wake.get(), POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return false;
    return !stopping.load() && fds[1].revents == 0;
  }

  void run() {
    if (!wake) return;
    auto opened = logind::open_bus(options.bus_address);
    if (!opened) return;  // no bus: nothing to watch
    bus = std::move(*opened);
    if (!subscribe()) return;
    while (!stopping.load()) {
      // A negative answer: the connection is gone (or was refused a match).
      const int r = sd_bus_process(bus.get(), nullptr);
      if (r < 0 || no_logind) break;
      if (r > 0) continue;  // more may be queued
      if (!wait()) break;
    }
  }

  void thread_main() {
    run();
    release_inhibitor();
    owner_query.reset();
    owner_match.reset();
    sleep_match.reset();
    bus.reset();
    set_state(State::ended);
  }

  void stop() {
    stopping.store(true);
    if (wake) {
      const std::uint64_t one = 1;
      (void)!::write(wake.get(), &one, sizeof one);
    }
  }
};

Watcher::Watcher(SleepCallback on_sleep, Options options) : impl_(std::make_shared<Impl>()) {
  impl_->on_sleep = std::move(on_sleep);
  impl_->options = std::move(options);
  impl_->thread = std::thread([impl = impl_] { impl->thread_main(); });
}

Watcher::~Watcher() {
  impl_->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

State Watcher::state() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->state;
}

State Watcher::wait_settled(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  impl_->settled.wait_for(lock, timeout, [&] { return impl_->state != State::starting; });
  return impl_->state;
}

void start(SleepCallback on_sleep) {
  static std::once_flag once;
  std::call_once(once, [&] {
    // Runs until the process ends; never stopped or joined.
    static auto* watcher = new Watcher(std::move(on_sleep));
    (void)watcher;
  });
}

}  // namespace sleep_watcher
