/*
 * Supports long uploads through two pieces of process-wide state: an atomic pointer to the current
 * SleepInhibitors and one emitter guarded by a mutex. When no source is installed, the atomic
 * pointer falls back to a logind source that is never destroyed. A SleepGuard asks whichever
 * source is current when it acquires and releases to that same source. LogindInhibitors maps each
 * descriptor from logind to a nonzero id, and erasing the descriptor from its map releases the
 * lock.
 */
#include "processing/upload_support.hpp"

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <utility>

#include "base/fs.hpp"
#include "base/log.hpp"
#include "platform/logind.hpp"

namespace processing::upload_support {

namespace {

// Passed to each Inhibit call as its time limit.
constexpr std::chrono::milliseconds call_timeout{5000};

}  // namespace

struct LogindInhibitors::Impl {
  std::string bus_address;
  std::mutex mutex;
  std::map<std::uint32_t, base::fs::Fd> held;  // id -> inhibitor descriptor
  std::uint32_t next_id = 1;

  // The inhibitor's descriptor, or none.
  base::fs::Fd inhibit() {
    // A connection is opened for each acquire and not kept.
    auto bus = platform::logind::open_bus(bus_address);
    if (!bus) {
      // Failures are logged at debug level only and become an empty descriptor, so callers see 0
      // and never an error.
      base::log::debug("[upload] no bus for the sleep guard: " + bus.error());
      return {};
    }
    // The lock lives in the descriptor, not in the connection, which closes
    // on return.
    auto fd = platform::logind::inhibit(bus->get(), {"idle:sleep", "Quellon", "Quellon uploading audio", "block"},
                                        call_timeout);
    if (!fd) {
      base::log::debug("[upload] sleep guard not taken: " + fd.error());
      return {};
    }
    return std::move(*fd);
  }
};

LogindInhibitors::LogindInhibitors(std::string bus_address) : impl_(std::make_unique<Impl>()) {
  impl_->bus_address = std::move(bus_address);
}

LogindInhibitors::~LogindInhibitors() = default;

std::uint32_t LogindInhibitors::acquire() {
  // The bus call happens before the mutex is taken, so a slow logind does not hold up release or
  // other acquires.
  base::fs::Fd fd = impl_->inhibit();
  if (!fd) return 0;
  std::lock_guard lock(impl_->mutex);
  std::uint32_t id = impl_->next_id++;
  // When the counter wraps past its maximum it yields 0, which means no lock, so 0 is skipped and
  // the next number is used.
  if (id == 0) id = impl_->next_id++;
  impl_->held[id] = std::move(fd);
  return id;
}

void LogindInhibitors::release(std::uint32_t id) {
  std::lock_guard lock(impl_->mutex);
  auto it = impl_->held.find(id);
  // Unknown or already released ids, 0 included, are ignored, so a double release is harmless.
  if (it == impl_->held.end()) return;
  impl_->held.erase(it);  // closes the descriptor
}

namespace {

SleepInhibitors& default_inhibitors() {
  static LogindInhibitors* logind = new LogindInhibitors();  // lives as long as the process
  return *logind;
}

// Null until a ScopedInhibitors installs a replacement; inhibitors() then returns that
// replacement.
std::atomic<SleepInhibitors*> current_inhibitors{nullptr};

std::mutex emitter_mutex;
EventEmitter app_emitter;  // set once by init

}  // namespace

SleepInhibitors& inhibitors() {
  SleepInhibitors* current = current_inhibitors.load(std::memory_order_acquire);
  return current ? *current : default_inhibitors();
}

// exchange hands back the prior source for the destructor to restore, so nested scopes must end in
// the reverse order of their creation.
ScopedInhibitors::ScopedInhibitors(SleepInhibitors& replacement)
    : previous_(current_inhibitors.exchange(&replacement)) {}
ScopedInhibitors::~ScopedInhibitors() { current_inhibitors.store(previous_); }

SleepGuard SleepGuard::acquire() {
  SleepInhibitors& source = inhibitors();
  // The source pointer is kept in the guard, so the release goes to the source that granted the id
  // even if another is installed meanwhile.
  return SleepGuard(&source, source.acquire());
}

SleepGuard::~SleepGuard() {
  // A refused lock (id 0) and a moved-from guard release nothing.
  if (id_ != 0) source_->release(id_);
}

// The moved-from guard's id is zeroed, so only one of the two guards releases.
SleepGuard::SleepGuard(SleepGuard&& other) noexcept : source_(other.source_), id_(other.id_) { other.id_ = 0; }

void init(EventEmitter emitter) {
  std::lock_guard lock(emitter_mutex);
  // Only the first nonempty emitter sticks; an empty one leaves the slot open for a later call.
  if (!app_emitter) app_emitter = std::move(emitter);
}

void emit_progress(const std::optional<std::string>& meeting_id, std::uint32_t sent, std::uint32_t total) {
  EventEmitter emitter;
  {
    std::lock_guard lock(emitter_mutex);
    // The emitter is copied under the lock and called outside it, so emitter_mutex is not held
    // while a window is told.
    emitter = app_emitter;
  }
  if (!emitter) return;
  base::json::Ordered payload = base::json::Ordered::object();
  payload["meetingId"] = meeting_id ? base::json::Ordered(*meeting_id) : base::json::Ordered(nullptr);
  payload["sent"] = sent;
  payload["total"] = total;
  try {
    emitter("upload-progress", payload);
  } catch (...) {
    // A lost progress event costs nothing but the bar's update.
  }
}

ScopedEmitter::ScopedEmitter(EventEmitter replacement) {
  std::lock_guard lock(emitter_mutex);
  // Installs the replacement unconditionally, unlike init, which keeps an emitter already set.
  previous_ = std::exchange(app_emitter, std::move(replacement));
}

ScopedEmitter::~ScopedEmitter() {
  std::lock_guard lock(emitter_mutex);
  app_emitter = std::move(previous_);
}

}  // namespace processing::upload_support
