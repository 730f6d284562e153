#pragma once
// The IPC command dispatcher: every call of the web UI reaches a command body
// through here. A command is a name, a kind (sync: answered on the main loop's
// thread before `dispatch` returns; async: answered later from a task) and a
// list of parameters taken in declared order, either from the argument object
// by key or injected (the application handle, managed state, the caller's
// window label). Exactly one answer goes back per call.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/large_text.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "shell/shell.hpp"

namespace app {

using Json = base::json::Ordered;

struct Call {
  std::string name;
  Json args = Json::object();
  std::string window;  // label of the calling window
  // The calling page's own id (each load of a page has one, shared by its
  // sockets); empty for a call that comes from no page (POST /ipc/, a script).
  std::string page;
  // Made by a page over its own channel (its event socket or the native
  // view), holding no bridge connection while it waits.
  bool from_page() const { return !page.empty(); }
};

// A success value, or a rejection whose value is the message text.
struct Answer {
  bool ok = true;
  Json value;
  // A success value already written as compact JSON text; the transports
  // send it as it is, and `value` is then unused.
  std::optional<base::LargeText> text;
};

// What a body returns (alone or in a base::Result) when its value is large
// enough that building a JSON tree to send would cost more than the work
// itself: the value written by a streaming writer as compact JSON text.
struct JsonText {
  base::LargeText text;
};

using Resolver = std::function<void(Answer)>;

// What parameters are taken from.
struct Invocation {
  // Not const: a text argument moves out of it into the body.
  Call& call;
  shell::Shell& app;
};

// sync: answered on the main loop's thread; async: from a task; blocking:
// from the blocking pool (child processes, long file work), so a slow body
// never holds up the windows or the other tasks; later: the body starts the
// work on the main loop's thread and returns, and the answer comes through
// the Reply it was handed when something else (a dialog's user) gives it,
// so no thread waits meanwhile.
enum class Kind { sync, async, blocking, later };

// What a `later` body answers through: exactly once, from any thread, with
// what a body would return (a value, a base::Result or Status).
class Reply {
 public:
  explicit Reply(Resolver resolve) : resolve_(std::move(resolve)) {}
  template <class T>
  void operator()(T&& value) const;

 private:
  Resolver resolve_;
};

// ---- parameters -----------------------------------------------------------

template <class T>
struct Arg {
  const char* key;
};
template <class T>
struct Opt {
  const char* key;
};
struct AppHandle {};
struct WindowLabel {};
struct PageId {};
template <class T>
struct State {};

template <class T>
Arg<T> arg(const char* key) {
  return {key};
}
template <class T>
Opt<T> opt(const char* key) {
  return {key};
}
inline AppHandle app_handle() { return {}; }
inline WindowLabel window_label() { return {}; }
inline PageId page_id() { return {}; }
template <class T>
State<T> state() {
  return {};
}

// ---- conversion of one argument value ---------------------------------------

namespace detail {

template <class T>
struct is_vector : std::false_type {};
template <class T>
struct is_vector<std::vector<T>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class T>
struct is_string_map<std::map<std::string, T>> : std::true_type {};

std::string type_error(const Json& value, const char* expected);
base::Result<std::uint64_t> to_unsigned(const Json& value, std::uint64_t max, const char* expected);

}  // namespace detail

// Converts `value` to T; the error is the reader's reason.
template <class T>
base::Result<T> convert(const Json& value) {
  using namespace detail;
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return base::err(type_error(value, "a string"));
    return value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return base::err(type_error(value, "a boolean"));
    return value.get<bool>();
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    auto n = to_unsigned(value, std::numeric_limits<T>::max(),
                         sizeof(T) == 4 ? "a 32-bit unsigned integer" : "a 64-bit unsigned integer");
    if (!n) return base::err(n.error());
    return static_cast<T>(*n);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value.is_number()) return base::err(type_error(value, "a number"));
    return value.get<double>();
  } else if constexpr (is_vector<T>::value) {
    if (!value.is_array()) return base::err(type_error(value, "an array"));
    T out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      auto item = convert<typename T::value_type>(value[i]);
      if (!item) return base::err(fmt::format("element {}: {}", i, item.error()));
      out.push_back(std::move(*item));
    }
    return out;
  } else if constexpr (is_string_map<T>::value) {
    if (!value.is_object()) return base::err(type_error(value, "an object"));
    T out;
    for (const auto& [k, v] : value.items()) {
      auto item = convert<typename T::mapped_type>(v);
      if (!item) return base::err(fmt::format("key `{}`: {}", k, item.error()));
      out.emplace(k, std::move(*item));
    }
    return out;
  } else {
    // A record type: read by its own JSON reader (from_json).
    try {
      return value.get<T>();
    } catch (const std::exception& e) {
      return base::err(std::string(e.what()));
    }
  }
}

// ---- taking parameters --------------------------------------------------------

std::string argument_error(const Call& call, const char* key, const std::string& reason);
std::string missing_key_error(const Call& call, const char* key);

template <class T>
base::Result<T> take(const Arg<T>& p, const Invocation& inv) {
  auto it = inv.call.args.find(p.key);
  if (it == inv.call.args.end()) return base::err(missing_key_error(inv.call, p.key));
  // A text is moved, not copied: it may be a transcript of megabytes, and
  // the call's arguments are taken once.
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) return std::move(it->template get_ref<std::string&>());
  }
  auto value = convert<T>(*it);
  if (!value) return base::err(argument_error(inv.call, p.key, value.error()));
  return value;
}

template <class T>
base::Result<std::optional<T>> take(const Opt<T>& p, const Invocation& inv) {
  auto it = inv.call.args.find(p.key);
  if (it == inv.call.args.end() || it->is_null()) return std::optional<T>{};
  auto value = convert<T>(*it);
  if (!value) return base::err(argument_error(inv.call, p.key, value.error()));
  return std::optional<T>{std::move(*value)};
}

inline base::Result<std::reference_wrapper<shell::Shell>> take(const AppHandle&, const Invocation& inv) {
  return std::ref(inv.app);
}

inline base::Result<std::string> take(const WindowLabel&, const Invocation& inv) { return inv.call.window; }
inline base::Result<std::string> take(const PageId&, const Invocation& inv) { return inv.call.page; }

template <class T>
base::Result<std::shared_ptr<T>> take(const State<T>&, const Invocation& inv) {
  auto value = inv.app.state<T>();
  if (!value) return base::err(fmt::format("state not managed for command `{}`", inv.call.name));
  return value;
}

namespace detail {

// Injected handles and managed state reach the body as references; taken
// arguments are moved into it.
inline shell::Shell& unwrap(std::reference_wrapper<shell::Shell>& v) { return v.get(); }
template <class T>
T& unwrap(std::shared_ptr<T>& v) {
  return *v;
}
template <class V>
V&& unwrap(V& v) {
  return std::move(v);
}

template <class T>
Json to_json_value(T&& value) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, base::Unit>) {
    return nullptr;
  } else if constexpr (is_optional<V>::value) {
    if (!value) return nullptr;
    return to_json_value(*value);
  } else if constexpr (requires { { to_json(value) } -> std::convertible_to<Json>; }) {
    return to_json(value);  // a record's own writer, found next to the record
  } else {
    return Json(std::forward<T>(value));
  }
}

// The body's return value as an answer: a value, a base::Result or Status
// (its error text becomes the rejection), or nothing (null).
template <class T>
Answer success(T&& value) {
  if constexpr (std::is_same_v<std::decay_t<T>, JsonText>) {
    return {true, nullptr, std::move(value.text)};
  } else {
    return {true, to_json_value(std::forward<T>(value))};
  }
}

template <class T>
Answer to_answer(T&& value) {
  if constexpr (requires { value.ok(); value.error(); value.value(); }) {
    if (!value.ok()) return {false, Json(std::string(value.error()))};
    return success(std::move(value).value());
  } else {
    return success(std::forward<T>(value));
  }
}

template <class F, class Slots>
Answer answer_of(F& body, Slots& slots) {
  auto call = [&] { return std::apply([&](auto&... s) { return body(unwrap(*s)...); }, slots); };
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    return {true, nullptr};
  } else {
    return to_answer(call());
  }
}

}  // namespace detail

template <class T>
void Reply::operator()(T&& value) const {
  resolve_(detail::to_answer(std::forward<T>(value)));
}

// ---- the dispatcher -----------------------------------------------------------

class Dispatcher {
 public:
  using Handler = std::function<Answer(const Invocation&)>;

  Dispatcher(shell::Shell& app, base::Runtime& runtime) : app_(app), runtime_(runtime) {}

  void add(std::string name, Kind kind, Handler handler);

  // Registers a command whose parameters are `params`, passed in that order
  // to `body`. The body returns its value, a base::Result/Status, or nothing.
  template <class F, class... P>
  void sync(std::string name, F body, P... params) {
    add(std::move(name), Kind::sync, make_handler(std::move(body), params...));
  }
  template <class F, class... P>
  void async(std::string name, F body, P... params) {
    add(std::move(name), Kind::async, make_handler(std::move(body), params...));
  }
  template <class F, class... P>
  void blocking(std::string name, F body, P... params) {
    add(std::move(name), Kind::blocking, make_handler(std::move(body), params...));
  }
  // The body gets `params` and then a Reply; it must not wait for the answer.
  template <class F, class... P>
  void later(std::string name, F body, P... params) {
    add(std::move(name), Kind::later, make_later_handler(std::move(body), params...));
  }

  // Answers through `resolve` and returns true for a registered name (a sync
  // command before returning, an async one from a task, a later one when its
  // answer is given); returns false and answers nothing for an unknown name.
  // Call on the main loop's thread.
  bool dispatch(Call call, Resolver resolve);

  bool has(const std::string& name) const;
  std::vector<std::string> names() const;  // in registration order

  // How many calls of a group of commands one window may have going at
  // once, counted together, and the answer a call past that gets at once
  // instead of running. A call counts from its dispatch until its answer is
  // given, whatever became of whoever asked.
  struct Bound {
    std::size_t per_window = 0;
    std::function<Answer(const Call&)> refuse;
  };
  // Puts the registered commands `names` under one bound; a name that is
  // not registered is a mistake of the caller (std::invalid_argument).
  void bound(const std::vector<std::string>& names, Bound bound);
  // Leaves the calls of the bounded command `name` that a page makes over
  // its own channel out of its group's bound: they hold no connection while
  // they wait, and the command keeps them to a limit of its own. Calls
  // posted to the bridge stay counted.
  void leave_page_calls_to_their_own_limit(const std::string& name);
  // The calls of `name`'s group that `window` has going now; 0 for a
  // command without a bound.
  std::size_t calls_going(const std::string& name, const std::string& window) const;

 private:
  // Parameters are taken one after the other; the first that fails ends
  // the call before the body runs (its reason is in `error`).
  template <class Slots, class... P>
  static bool take_all(Slots& slots, std::string& error, const Invocation& inv, P&... params) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      [[maybe_unused]] auto ps = std::tie(params...);
      return ([&] {
        auto r = take(std::get<I>(ps), inv);
        if (!r) {
          error = r.error();
          return false;
        }
        std::get<I>(slots).emplace(std::move(*r));
        return true;
      }() && ...);
    }(std::index_sequence_for<P...>{});
  }

  template <class F, class... P>
  static Handler make_handler(F body, P... params) {
    return [body = std::move(body), params...](const Invocation& inv) mutable -> Answer {
      std::tuple<std::optional<std::decay_t<decltype(*take(params, inv))>>...> slots;
      std::string error;
      if (!take_all(slots, error, inv, params...)) return {false, Json(error)};
      return detail::answer_of(body, slots);
    };
  }

  using LaterHandler = std::function<void(const Invocation&, Reply)>;
  template <class F, class... P>
  static LaterHandler make_later_handler(F body, P... params) {
    return [body = std::move(body), params...](const Invocation& inv, Reply reply) mutable {
      std::tuple<std::optional<std::decay_t<decltype(*take(params, inv))>>...> slots;
      std::string error;
      if (!take_all(slots, error, inv, params...)) return reply(base::Status<>(base::err(std::move(error))));
      std::apply([&](auto&... s) { body(detail::unwrap(*s)..., std::move(reply)); }, slots);
    };
  }
  void add(std::string name, Kind kind, LaterHandler handler);

  struct WindowCounts;

  struct Entry {
    std::string name;
    Kind kind;
    std::shared_ptr<Handler> handler;
    std::shared_ptr<LaterHandler> later;  // for Kind::later
    std::shared_ptr<WindowCounts> bound;  // the group's, when it has one
    bool page_calls_unbounded = false;
  };

  shell::Shell& app_;
  base::Runtime& runtime_;
  std::vector<Entry> entries_;
  std::map<std::string, std::size_t> index_;
};

}  // namespace app
