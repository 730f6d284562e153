/*
 * Routes a named call to its registered body so that one answer goes back through the caller's
 * resolver. Registration appends each command's kind and handler to entries_, and index_ maps the
 * name to that slot. dispatch finds the entry and may take a place in its bounded group. It then
 * runs the handler inline, hands a `later` body a Reply, or spawns the work on the runtime. A
 * group's WindowCounts is shared by its entries, and a shared Place releases a call's place once,
 * either when the answer is given or when the last copy of the resolver is destroyed.
 */
#include "app/dispatcher.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>

namespace app {

namespace detail {

std::string type_error(const Json& value, const char* expected) {
  return fmt::format("invalid type: {}, expected {}", base::json::describe(value), expected);
}

// Only JSON numbers stored as unsigned and no larger than `max` pass. For a 32-bit target,
// 4294967295 passes and 4294967296 gets `invalid value: integer `4294967296`, expected a 32-bit
// unsigned integer`. Any other kind gets type_error's message.
base::Result<std::uint64_t> to_unsigned(const Json& value, std::uint64_t max, const char* expected) {
  // Only integer literals qualify: 1.5 and -1 are refused, and so is 3.0.
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > max) return base::err(fmt::format("invalid value: integer `{}`, expected {}", n, expected));
    return n;
  }
  if (value.is_number_integer())
    return base::err(fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), expected));
  return base::err(type_error(value, expected));
}

}  // namespace detail

std::string argument_error(const Call& call, const char* key, const std::string& reason) {
  return fmt::format("invalid argument `{}` for command `{}`: {}", key, call.name, reason);
}

std::string missing_key_error(const Call& call, const char* key) {
  return argument_error(call, key, fmt::format("command `{}` is missing the required key `{}`", call.name, key));
}

// The calls of one bounded group that each window has going.
struct Dispatcher::WindowCounts {
  Bound bound;
  mutable std::mutex mutex;
  // give_back erases a label whose count falls to zero.
  std::map<std::string, std::size_t> going;

  // Check and increment happen under one lock, so two threads cannot both take the last place;
  // operator[] first creates a zero count for a new label.
  bool take(const std::string& window) {
    std::lock_guard lock(mutex);
    auto& n = going[window];
    if (n >= bound.per_window) return false;
    ++n;
    return true;
  }
  void give_back(const std::string& window) {
    std::lock_guard lock(mutex);
    auto it = going.find(window);
    if (it != going.end() && --it->second == 0) going.erase(it);
  }
  std::size_t of(const std::string& window) const {
    std::lock_guard lock(mutex);
    auto it = going.find(window);
    return it == going.end() ? 0 : it->second;
  }
};

// A repeated name re-points index_ at the newest entry; the older entry stays in entries_ and
// still appears in names().
void Dispatcher::add(std::string name, Kind kind, Handler handler) {
  index_[name] = entries_.size();
  entries_.push_back({std::move(name), kind, std::make_shared<Handler>(std::move(handler)), nullptr});
}

void Dispatcher::add(std::string name, Kind kind, LaterHandler handler) {
  index_[name] = entries_.size();
  entries_.push_back({std::move(name), kind, nullptr, std::make_shared<LaterHandler>(std::move(handler))});
}

namespace {

// Only std::exception is caught and turned into a rejection naming the command.
Answer run_handler(const Dispatcher::Handler& handler, const Invocation& inv) {
  try {
    return handler(inv);
  } catch (const std::exception& e) {
    // A body must always answer, even one that failed in a way it did not
    // foresee.
    return {false, Json(fmt::format("command `{}` failed: {}", inv.call.name, e.what()))};
  }
}

}  // namespace

bool Dispatcher::dispatch(Call call, Resolver resolve) {
  auto it = index_.find(call.name);  // exact, case-sensitive
  if (it == index_.end()) return false;
  const Entry& entry = entries_[it->second];
  // The bound is skipped only for a page call of a command marked by
  // leave_page_calls_to_their_own_limit; posted calls, and page calls of the group's other
  // commands, still count.
  if (entry.bound && !(call.from_page() && entry.page_calls_unbounded)) {
    const auto& counts = entry.bound;
    if (!counts->take(call.window)) {
      // The refusal is answered at once and counts as handled; no place is taken and the body
      // never runs.
      resolve(counts->bound.refuse(call));
      return true;
    }
    // The place is given back just before the answer goes, so that a caller
    // may start its next call as soon as it hears this one; a resolver
    // dropped without an answer gives it back as it goes.
    struct Place {
      Place(std::shared_ptr<WindowCounts> c, std::string w) : counts(std::move(c)), window(std::move(w)) {}
      std::shared_ptr<WindowCounts> counts;
      std::string window;
      std::atomic<bool> given_back{false};
      void give_back() {
        // The exchange makes the release happen once, even when the wrapped resolver runs and the
        // destructor runs afterwards.
        if (!given_back.exchange(true)) counts->give_back(window);
      }
      ~Place() { give_back(); }
    };
    // Only copies of the wrapped resolver hold this, so destroying the last of them without
    // calling it runs ~Place and frees the place.
    auto place = std::make_shared<Place>(counts, call.window);
    resolve = [place, resolve = std::move(resolve)](Answer a) {
      place->give_back();
      resolve(std::move(a));
    };
  }
  if (entry.kind == Kind::sync) {
    resolve(run_handler(*entry.handler, Invocation{call, app_}));
    return true;
  }
  if (entry.kind == Kind::later) {
    // One answer whatever the body does: a body that fails before handing
    // its reply on answers with the failure, and any later answer is dropped.
    auto once = std::make_shared<std::atomic<bool>>(false);
    // Parameter failures inside the handler also answer through this wrapper, by way of the Reply,
    // before dispatch returns.
    Resolver answer_once = [once, resolve = std::move(resolve)](Answer a) {
      if (!once->exchange(true)) resolve(std::move(a));
    };
    try {
      (*entry.later)(Invocation{call, app_}, Reply(answer_once));
    } catch (const std::exception& e) {
      answer_once({false, Json(fmt::format("command `{}` failed: {}", call.name, e.what()))});
    }
    return true;
  }
  // The task holds the shared handler so it stays alive and moves the call in, but it refers to
  // the shell by reference, so the shell must outlive the task.
  auto task = [handler = entry.handler, call = std::move(call), resolve = std::move(resolve), &app = app_]() mutable {
    resolve(run_handler(*handler, Invocation{call, app}));
  };
  if (entry.kind == Kind::blocking) {
    runtime_.spawn_blocking(std::move(task));
  } else {
    runtime_.spawn(std::move(task));
  }
  return true;
}

bool Dispatcher::has(const std::string& name) const { return index_.count(name) > 0; }

// Every name is checked before any entry changes, so a throw leaves all bounds as they were. A
// name already in another group moves to this one, while its calls in flight keep releasing into
// the old counts through their Place.
void Dispatcher::bound(const std::vector<std::string>& names, Bound bound) {
  for (const auto& name : names)
    if (!has(name)) throw std::invalid_argument(fmt::format("no command `{}` to bound", name));
  auto counts = std::make_shared<WindowCounts>();
  counts->bound = std::move(bound);
  for (const auto& name : names) entries_[index_.at(name)].bound = counts;
}

// Must come after bound for the same name; an unknown or unbounded name throws.
void Dispatcher::leave_page_calls_to_their_own_limit(const std::string& name) {
  auto it = index_.find(name);
  if (it == index_.end() || !entries_[it->second].bound)
    throw std::invalid_argument(fmt::format("no bounded command `{}`", name));
  entries_[it->second].page_calls_unbounded = true;
}

std::size_t Dispatcher::calls_going(const std::string& name, const std::string& window) const {
  auto it = index_.find(name);
  if (it == index_.end() || !entries_[it->second].bound) return 0;
  return entries_[it->second].bound->of(window);
}

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.name);
  return out;
}

}  // namespace app
