#include "app/dispatcher.hpp"

#include <atomic>
#include <exception>

namespace app {

namespace detail {

std::string type_error(const Json& value, const char* expected) {
  return fmt::format("invalid type: {}, expected {}", base::json::describe(value), expected);
}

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

void Dispatcher::add(std::string name, Kind kind, Handler handler) {
  index_[name] = entries_.size();
  entries_.push_back({std::move(name), kind, std::make_shared<Handler>(std::move(handler)), nullptr});
}

void Dispatcher::add(std::string name, Kind kind, LaterHandler handler) {
  index_[name] = entries_.size();
  entries_.push_back({std::move(name), kind, nullptr, std::make_shared<LaterHandler>(std::move(handler))});
}

namespace {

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
  if (entry.kind == Kind::sync) {
    resolve(run_handler(*entry.handler, Invocation{call, app_}));
    return true;
  }
  if (entry.kind == Kind::later) {
    // One answer whatever the body does: a body that fails before handing
    // its reply on answers with the failure, and any later answer is dropped.
    auto once = std::make_shared<std::atomic<bool>>(false);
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
  auto task = [handler = entry.handler, call = std::move(call), resolve = std::move(resolve), &app = app_] {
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

std::vector<std::string> Dispatcher::names() const {
  std::vector<std::string> out;
  for (const auto& e : entries_) out.push_back(e.name);
  return out;
}

}  // namespace app
