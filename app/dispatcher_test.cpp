/*
 * Exercises the dispatcher through a fixture that registers probe commands of each shape next to
 * the application's lifecycle commands. A helper collects every answer of one dispatch. The tests
 * check exact name lookup, argument conversion and its error texts, and injected parameters. They
 * also check which thread each kind answers on, the once-only reply of later commands, and
 * per-window bounds with the page-call exemption.
 */
#include "app/dispatcher.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "recording/app_state.hpp"
#include "app/commands.hpp"
#include "base/testing.hpp"
#include "shell/headless.hpp"

namespace app {
namespace {

using namespace std::chrono_literals;
using recording::AppState;

struct Fixture : ::testing::Test {
  shell::HeadlessShell shell;
  // Two task threads and one blocking thread, so async bodies answer off the test's own thread.
  base::Runtime runtime{{.task_threads = 2, .blocking_threads = 1}};
  Dispatcher d{shell, runtime};
  std::shared_ptr<AppState> app_state = std::make_shared<AppState>();
  int body_runs = 0;

  void SetUp() override {
    // Managed before any dispatch so state<AppState>() finds it; otherwise who_calls would be
    // rejected as having no managed state.
    shell.manage(app_state);
    // Shaped like the table's commands: an unsigned count, a float, text,
    // optional values and JSON.
    d.sync("cleanup_probe",
           [this](std::uint32_t days, double ratio, std::string name, std::optional<bool> flag,
                  std::optional<Json> detail, std::optional<std::vector<std::string>> paths) {
             ++body_runs;
             Json out = Json::object();
             out["days"] = days;
             out["ratio"] = ratio;
             out["name"] = name;
             out["flag"] = flag ? Json(*flag) : Json(nullptr);
             out["detail"] = detail ? *detail : Json("none");
             out["paths"] = paths ? Json(*paths) : Json(nullptr);
             return out;
           },
           arg<std::uint32_t>("olderThanDays"), arg<double>("ratio"), arg<std::string>("name"), opt<bool>("flag"),
           opt<Json>("detail"), opt<std::vector<std::string>>("paths"));
    // Returns a failed Status, which to_answer turns into a rejection whose value is exactly the
    // error text.
    d.sync("failing_probe", []() -> base::Status<> { return base::err("設定の保存に失敗しました。"); });
    // None of these three parameters is read from the arguments: the label is the call's window,
    // and the shell and the managed AppState are injected.
    d.sync("who_calls", [](std::string label, shell::Shell& app, AppState& s) {
      return label + ":" + std::to_string(app.windows().size()) + ":" + std::to_string(s.processing_count.load());
    }, window_label(), app_handle(), state<AppState>());
    d.async("async_probe", [](std::string text) { return text + "!"; }, arg<std::string>("text"));
    // The tests below rely on this registering set_processing_count and relaunch_app.
    register_lifecycle_commands(d);
  }

  // Dispatches and collects every answer (there must be exactly one).
  std::vector<Answer> call(const std::string& name, const std::string& args, const std::string& window = "main") {
    std::vector<Answer> answers;
    // The three-field Call leaves page empty, so every call made through this helper is a posted
    // call, not a page call.
    bool handled = d.dispatch({name, Json::parse(args), window}, [&](Answer a) { answers.push_back(std::move(a)); });
    // An unknown name must answer nothing at all.
    if (!handled) {
      EXPECT_TRUE(answers.empty());
    }
    return answers;
  }
};

TEST_F(Fixture, OnlyExactNamesMatch) {
  // Lookup is an exact map find, so a different case, a surrounding space, a prefix, a suffix or
  // the empty name all miss.
  for (const char* name : {"Set_processing_count", "set_processing_count ", " set_processing_count",
                           "SET_PROCESSING_COUNT", "set_processing", "set_processing_count_", ""}) {
    bool answered = false;
    EXPECT_FALSE(d.dispatch({name, Json::object(), "main"}, [&](Answer) { answered = true; })) << name;
    EXPECT_FALSE(answered);
  }
  EXPECT_EQ(call("set_processing_count", R"({"count":1})").size(), 1u);
}

TEST_F(Fixture, ArgumentsAreTakenInDeclaredOrderAndCheckedByType) {
  struct Case {
    const char* args;
    const char* error_key;  // nullptr: accepted
    const char* reason;
  };
  // 4294967295 is the largest uint32 and passes, while 4294967296 is refused by to_unsigned. A
  // null under a required key counts as present, so it gets a type error, not the missing-key
  // message. An extra key is ignored.
  const Case cases[] = {
      {R"({"olderThanDays":3,"ratio":0.5,"name":"n"})", nullptr, ""},
      {R"({"olderThanDays":0,"ratio":-2,"name":"","extra":{"ignored":true}})", nullptr, ""},
      {R"({"olderThanDays":4294967295,"ratio":1,"name":"n"})", nullptr, ""},
      {R"({"ratio":0.5,"name":"n"})", "olderThanDays", "missing the required key `olderThanDays`"},
      {R"({"olderThanDays":-1,"ratio":0.5,"name":"n"})", "olderThanDays", "integer `-1`"},
      {R"({"olderThanDays":1.5,"ratio":0.5,"name":"n"})", "olderThanDays", "floating point `1.5`"},
      {R"({"olderThanDays":3.0,"ratio":0.5,"name":"n"})", "olderThanDays", "floating point"},
      {R"({"olderThanDays":"3","ratio":0.5,"name":"n"})", "olderThanDays", "string \"3\""},
      {R"({"olderThanDays":4294967296,"ratio":0.5,"name":"n"})", "olderThanDays", "4294967296"},
      {R"({"olderThanDays":null,"ratio":0.5,"name":"n"})", "olderThanDays", "null"},
      {R"({"olderThanDays":3,"ratio":"x","name":"n"})", "ratio", "expected a number"},
      {R"({"olderThanDays":3,"ratio":1,"name":7})", "name", "expected a string"},
      {R"({"olderThanDays":3,"ratio":1,"name":"n","flag":"yes"})", "flag", "expected a boolean"},
      {R"({"olderThanDays":3,"ratio":1,"name":"n","paths":["a",2]})", "paths", "element 1"},
      // The first bad parameter ends the call: later ones are not read.
      {R"({"olderThanDays":-1,"name":7})", "olderThanDays", "integer `-1`"},
  };
  // body_runs is reset per case so a rejection can prove the body never ran.
  for (const auto& c : cases) {
    body_runs = 0;
    auto answers = call("cleanup_probe", c.args);
    ASSERT_EQ(answers.size(), 1u) << c.args;
    const Answer& a = answers[0];
    if (!c.error_key) {
      EXPECT_TRUE(a.ok) << c.args << " " << a.value.dump();
      EXPECT_EQ(body_runs, 1);
      continue;
    }
    EXPECT_FALSE(a.ok) << c.args;
    EXPECT_EQ(body_runs, 0) << c.args;
    ASSERT_TRUE(a.value.is_string()) << c.args;
    auto text = a.value.get<std::string>();
    // The rejection text must name the key, the command and the reason.
    EXPECT_NE(text.find(std::string("`") + c.error_key + "`"), std::string::npos) << text;
    EXPECT_NE(text.find("`cleanup_probe`"), std::string::npos) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
  }
}

// An absent key and an explicit null both give an empty optional, so detail shows the body's
// `none` fallback.
TEST_F(Fixture, OptionalArgumentsAbsentOrNullAreNone) {
  for (const char* args : {R"({"olderThanDays":1,"ratio":1,"name":"n"})",
                           R"({"olderThanDays":1,"ratio":1,"name":"n","flag":null,"detail":null,"paths":null})"}) {
    auto a = call("cleanup_probe", args);
    ASSERT_EQ(a.size(), 1u);
    ASSERT_TRUE(a[0].ok);
    EXPECT_EQ(a[0].value["flag"], nullptr);
    EXPECT_EQ(a[0].value["detail"], "none");
    EXPECT_EQ(a[0].value["paths"], nullptr);
  }
  // A present optional is converted: detail keeps its object as is, and flag false stays false
  // rather than null.
  auto a = call("cleanup_probe", R"({"olderThanDays":1,"ratio":1,"name":"n","detail":{"k":[1,2]},"flag":false})");
  ASSERT_TRUE(a[0].ok);
  EXPECT_EQ(a[0].value["detail"], Json::parse(R"({"k":[1,2]})"));
  EXPECT_EQ(a[0].value["flag"], false);
}

TEST_F(Fixture, BodyFailureIsAStringRejection) {
  auto a = call("failing_probe", "{}");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_FALSE(a[0].ok);
  EXPECT_EQ(a[0].value, Json("設定の保存に失敗しました。"));
}

TEST_F(Fixture, InjectedParametersComeFromTheShellNotFromArguments) {
  ASSERT_TRUE(shell.create_window({.label = "main"}).ok());
  app_state->processing_count = 4;
  // The label and app keys in the arguments are ignored; the answer joins the window
  // mini-recording, the one created window and the count 4, giving mini-recording:1:4.
  auto a = call("who_calls", R"({"label":"main","app":1})", "mini-recording");
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].value, "mini-recording:1:4");
}

TEST_F(Fixture, SyncAnswersBeforeReturningAsyncLaterFromATask) {
  std::thread::id answered_on;
  bool answered = false;
  // A sync command answers on the dispatching thread before dispatch returns.
  d.dispatch({"set_processing_count", Json::parse(R"({"count":2})"), "main"}, [&](Answer) {
    answered = true;
    answered_on = std::this_thread::get_id();
  });
  EXPECT_TRUE(answered);
  EXPECT_EQ(answered_on, std::this_thread::get_id());

  base::Channel<std::pair<Answer, std::thread::id>> answers;
  EXPECT_TRUE(d.dispatch({"async_probe", Json::parse(R"({"text":"hi"})"), "main"},
                         [&](Answer a) { answers.send({std::move(a), std::this_thread::get_id()}); }));
  auto got = answers.recv_for(base::testing::wait_limit);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->first.value, "hi!");
  // The async answer comes from a runtime task thread.
  EXPECT_NE(got->second, std::this_thread::get_id());
  // A short wait for a second message shows only one answer was sent.
  EXPECT_FALSE(answers.recv_for(50ms));  // one answer only

  // A missing argument for an async command is still rejected, but from the task, so the test
  // waits for it.
  EXPECT_TRUE(d.dispatch({"async_probe", Json::object(), "main"},
                         [&](Answer a) { answers.send({std::move(a), std::this_thread::get_id()}); }));
  got = answers.recv_for(5s);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->first.ok);
  EXPECT_NE(got->first.value.get<std::string>().find("`text`"), std::string::npos);
}

// A `later` command answers when its body's reply is given, from whichever
// thread gives it, once; a parameter that fails answers at once.
TEST_F(Fixture, ALaterCommandAnswersWhenItsReplyIsGivenAndOnlyOnce) {
  std::optional<Reply> pending;
  d.later("later_probe", [&](std::string text, Reply reply) {
    (void)text;
    pending.emplace(std::move(reply));
  }, arg<std::string>("text"));
  std::vector<Answer> answers;
  EXPECT_TRUE(d.dispatch({"later_probe", Json::parse(R"({"text":"hi"})"), "main"},
                         [&](Answer a) { answers.push_back(std::move(a)); }));
  // Nothing is answered yet when dispatch returns; the body only stored its Reply.
  EXPECT_TRUE(answers.empty());
  ASSERT_TRUE(pending);
  // Both replies come from another thread; the first answers true and the second is dropped by the
  // once flag set in dispatch.
  std::thread([&] {
    (*pending)(base::Result<bool>(true));
    (*pending)(base::Result<bool>(false));
  }).join();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].ok);
  EXPECT_EQ(answers[0].value, true);

  // A missing parameter answers through the Reply before the body is called, so the rejection is
  // heard at once.
  auto refused = call("later_probe", "{}");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_FALSE(refused[0].ok);
  EXPECT_NE(refused[0].value.get<std::string>().find("`text`"), std::string::npos);
}

// The commands of a bounded group count together, per window, from their
// dispatch until their answer: a call past the bound gets the group's
// refusal at once and its body never runs, and the place a call held is free
// again by the time its caller hears the answer (or its reply is dropped).
TEST_F(Fixture, ABoundedGroupRefusesACallPastItsWindowsBound) {
  std::vector<std::optional<Reply>> replies;
  for (const char* name : {"job_a", "job_b"})
    d.later(name, [&](Reply reply) { replies.emplace_back(std::move(reply)); });
  // Both commands share one group with two places per window; the refusal names the command and
  // the window.
  d.bound({"job_a", "job_b"}, {2, [](const Call& c) { return Answer{false, Json("busy: " + c.name + " of " + c.window)}; }});
  // no_such_job is not registered, so this throws and job_a keeps the bound set above.
  EXPECT_THROW(d.bound({"job_a", "no_such_job"}, {1, nullptr}), std::invalid_argument);

  std::vector<std::pair<std::string, Answer>> heard;
  auto dispatch = [&](const std::string& name, const std::string& window) {
    EXPECT_TRUE(d.dispatch({name, Json::object(), window}, [&, name, window](Answer a) {
      // A caller that heard its answer may start its next call at once.
      if (a.ok) {
        // The place is given back before the resolver runs, so a successful answer already sees
        // fewer than two going.
        EXPECT_LT(d.calls_going(name, window), 2u);
      }
      heard.emplace_back(name, std::move(a));
    }));
  };
  dispatch("job_a", "main");
  dispatch("job_b", "main");
  EXPECT_EQ(d.calls_going("job_a", "main"), 2u);
  // This is the third call in main with two already going, so it is refused at once with `busy:
  // job_a of main` and no new Reply.
  dispatch("job_a", "main");
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_FALSE(heard[0].second.ok);
  EXPECT_EQ(heard[0].second.value, "busy: job_a of main");
  EXPECT_EQ(replies.size(), 2u) << "a refused call ran";
  // Another window has a count of its own; commands outside the group none.
  dispatch("job_b", "mini-recording");
  EXPECT_EQ(replies.size(), 3u);
  EXPECT_EQ(call("set_processing_count", R"({"count":1})").size(), 1u);
  EXPECT_EQ(d.calls_going("set_processing_count", "main"), 0u);

  (*replies[0])(base::Result<bool>(true));
  // Answering the first job_a frees a place, taking main from 2 to 1; the next job_a takes it back
  // to 2.
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_TRUE(heard[1].second.ok);
  EXPECT_EQ(d.calls_going("job_a", "main"), 1u);
  dispatch("job_a", "main");
  EXPECT_EQ(replies.size(), 4u);
  // A reply that goes without an answer gives its place back too.
  replies[1].reset();
  // Dropping replies[1], the job_b in main, destroys the last copy of its resolver, so its Place
  // frees the place without an answer. The count goes from 2 to 1 and heard stays at 2.
  EXPECT_EQ(d.calls_going("job_a", "main"), 1u);
  dispatch("job_b", "main");
  EXPECT_EQ(replies.size(), 5u);
  EXPECT_EQ(heard.size(), 2u);
}

// A command left to its own limit counts its page calls (over the page's
// own channel, holding no connection) outside the window's bound, whatever the
// window has going; its calls posted to the bridge still count, and so do
// the group's other commands from the page.
TEST_F(Fixture, PageCallsOfACommandWithItsOwnLimitAreOutsideTheWindowsBound) {
  std::vector<Reply> replies;
  for (const char* name : {"job_a", "job_b"})
    d.later(name, [&](Reply reply) { replies.push_back(std::move(reply)); });
  // This is the same two-place group, but job_a's page calls are left out of it.
  d.bound({"job_a", "job_b"}, {2, [](const Call& c) { return Answer{false, Json("busy: " + c.name)}; }});
  d.leave_page_calls_to_their_own_limit("job_a");
  // async_probe has no bound, so it cannot be exempted.
  EXPECT_THROW(d.leave_page_calls_to_their_own_limit("async_probe"), std::invalid_argument);

  std::vector<Answer> heard;
  auto dispatch = [&](const std::string& name, bool from_page) {
    // A non-empty page id makes from_page true.
    EXPECT_TRUE(d.dispatch({name, Json::object(), "main", from_page ? "page-1" : ""}, [&](Answer a) { heard.push_back(a); }));
  };
  struct Case {
    const char* what;
    const char* name;
    bool from_page;
    bool refused;
    std::size_t going;  // the window's places taken after it
  };
  // replies fill in order: [0] the posted job_a, [1] the page job_b, and [2] and [3] the page
  // job_a calls, which take no place.
  const Case cases[] = {
      {"a posted call takes the first place", "job_a", false, false, 1},
      {"a page call of another command of the group the second", "job_b", true, false, 2},
      {"a page call of the command with its own limit starts", "job_a", true, false, 2},
      {"so do more of them", "job_a", true, false, 2},
      {"a posted call of that command is refused", "job_a", false, true, 2},
      {"a page call of the group's other command is refused", "job_b", true, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = replies.size();
    heard.clear();
    dispatch(c.name, c.from_page);
    if (c.refused) {
      ASSERT_EQ(heard.size(), 1u);
      EXPECT_EQ(heard[0].value, std::string("busy: ") + c.name);
      EXPECT_EQ(replies.size(), before) << "a refused call ran";
    } else {
      EXPECT_TRUE(heard.empty());
      EXPECT_EQ(replies.size(), before + 1);
    }
    EXPECT_EQ(d.calls_going("job_a", "main"), c.going);
  }
  // The page calls' answers give back no place they never took.
  replies[2](base::Result<bool>(true));
  replies[3](base::Result<bool>(true));
  // The two page job_a answers leave the count at 2 since those calls took no place; answering the
  // posted job_a at replies[0] then drops it to 1.
  EXPECT_EQ(d.calls_going("job_a", "main"), 2u);
  replies[0](base::Result<bool>(true));
  EXPECT_EQ(d.calls_going("job_a", "main"), 1u);
}

TEST_F(Fixture, SetProcessingCountStoresOnlyValidCounts) {
  // The body returns nothing, so the answer is a success with a null value.
  auto ok = call("set_processing_count", R"({"count":3})");
  ASSERT_TRUE(ok[0].ok);
  EXPECT_EQ(ok[0].value, nullptr);
  EXPECT_EQ(app_state->processing_count.load(), 3u);
  // Negative, text, missing and fractional counts are all rejected before the body runs, so the
  // stored 3 survives each one.
  for (const char* bad : {R"({"count":-1})", R"({"count":"3"})", R"({})", R"({"count":2.5})"}) {
    auto a = call("set_processing_count", bad);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_FALSE(a[0].ok) << bad;
    EXPECT_EQ(app_state->processing_count.load(), 3u) << bad;
  }
}

TEST_F(Fixture, NamesKeepRegistrationOrder) {
  auto names = d.names();
  // The fixture registers its four probes before the lifecycle commands, so the first name is the
  // first probe.
  ASSERT_GE(names.size(), 5u);
  EXPECT_EQ(names[0], "cleanup_probe");
  EXPECT_TRUE(d.has("relaunch_app"));
}

}  // namespace
}  // namespace app
