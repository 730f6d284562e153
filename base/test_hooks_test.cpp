// Built twice: once with QUELLON_TEST_HOOKS=1 (test_hooks_test) and once with
// QUELLON_TEST_HOOKS=0 (test_hooks_release_test), whatever the rest of the
// build uses, so the suite sees what a release build reads.
#include "base/test_hooks.hpp"

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace th = base::test_hooks;
using namespace std::chrono_literals;

// Sets or unsets a variable for one scope (this program links nothing else).
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) previous_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~Env() {
    if (previous_) ::setenv(name_, previous_->c_str(), 1);
    else ::unsetenv(name_);
  }
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

 private:
  const char* name_;
  std::optional<std::string> previous_;
};

// Every switch, with a value a test would give it and what the hooks build
// reads from that value.
struct Switch {
  const char* name;
  const char* value;
  std::function<std::string()> read;  // what the module answers, as text
  std::string set;                    // the answer with the switch set
  std::string unset;                  // the answer with the switch unset
};

std::string text(const std::optional<std::string>& v) { return v ? "=" + *v : "unset"; }
std::string number(double v) { return std::to_string(v); }

const Switch switches[] = {
    {th::processing_time_scale_env, "0.001", [] { return number(th::processing_time_scale()); }, number(0.001), number(1)},
    {th::processing_limit_scale_env, "0.01", [] { return number(th::processing_limit_scale()); }, number(0.01), number(1)},
    {th::dictation_time_scale_env, "0.2", [] { return number(th::dictation_time_scale()); }, number(0.2), number(1)},
    {th::cloudkit_time_scale_env, "0.01", [] { return number(th::cloudkit_time_scale()); }, number(0.01), number(1)},
    {th::micwatch_time_scale_env, "0.01", [] { return number(th::micwatch_time_scale()); }, number(0.01), number(1)},
    {th::speakers_time_scale_env, "0.1", [] { return number(th::speakers_time_scale()); }, number(0.1), number(1)},
    {th::bridge_time_scale_env, "0.05", [] { return number(th::bridge_time_scale()); }, number(0.05), number(1)},
    {th::cloudkit_faults_env, "/tmp/faults.json", [] { return text(th::cloudkit_faults_file()); }, "=/tmp/faults.json", "unset"},
    {th::cli_binary_env, "/tmp/cli", [] { return text(th::cli_binary()); }, "=/tmp/cli", "unset"},
    {th::cli_poll_ms_env, "25",
     [] {
       auto v = th::cli_poll_interval();
       return v ? std::to_string(v->count()) : std::string("unset");
     },
     "25", "unset"},
    {th::import_tool_env, "/tmp/import", [] { return text(th::import_tool()); }, "=/tmp/import", "unset"},
    {th::convert_tool_env, "/tmp/convert", [] { return text(th::convert_tool()); }, "=/tmp/convert", "unset"},
    {th::media_tools_env, "/tmp/tools", [] { return text(th::media_tools()); }, "=/tmp/tools", "unset"},
    {th::dictation_mic_file_env, "/tmp/mic", [] { return text(th::dictation_mic_file()); }, "=/tmp/mic", "unset"},
    {th::mic_auth_env, "denied", [] { return text(th::mic_auth()); }, "=denied", "unset"},
    {th::mic_grant_env, "granted", [] { return text(th::mic_grant()); }, "=granted", "unset"},
    {th::update_loopback_http_env, "1", [] { return std::string(th::update_loopback_http() ? "on" : "off"); }, "on", "off"},
    {th::malloc_defaults_env, "1", [] { return std::string(th::malloc_defaults() ? "on" : "off"); }, "on", "off"},
    {th::window_titles_env, "/tmp/titles.json", [] { return text(th::window_titles_file()); }, "=/tmp/titles.json", "unset"},
    {th::audio_clients_env, "/tmp/clients.json", [] { return text(th::audio_clients_file()); }, "=/tmp/clients.json", "unset"},
    {th::signin_emulator_env, "http://127.0.0.1:4568", [] { return th::signin_emulator(); }, "http://127.0.0.1:4568", ""},
};

#if QUELLON_TEST_HOOKS

TEST(TestHooks, ABuildWithTheHooksReadsEverySwitch) {
  EXPECT_TRUE(th::enabled());
  for (const auto& s : switches) {
    SCOPED_TRACE(s.name);
    {
      Env unset(s.name, nullptr);
      EXPECT_EQ(s.read(), s.unset);
    }
    Env set(s.name, s.value);
    EXPECT_EQ(s.read(), s.set);
  }
}

TEST(TestHooks, ATimeScaleIsAFinitePositiveNumberClampedToItsRange) {
  const struct {
    const char* value;
    double expected;
  } cases[] = {{nullptr, 1.0},   {"", 1.0},      {"0.001", 0.001}, {"1e-5", 1e-5},   {"2", 2.0},
               {"0", 1.0},       {"-1", 1.0},    {"inf", 1.0},     {"nan", 1.0},     {"1x", 1.0},
               {"1e-9", 1e-6},   {"1e-6", 1e-6}, {"1000", 1e3},    {"1e9", 1e3},     {" 0.5", 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    EXPECT_EQ(th::parse_time_scale(c.value), c.expected);
    // Every subsystem's scale goes through the same parser.
    Env env(th::processing_time_scale_env, c.value);
    EXPECT_EQ(th::processing_time_scale(), c.expected);
  }
}

TEST(TestHooks, TheProcessingProgramsPollIsNeverBelowTenMilliseconds) {
  const struct {
    const char* value;
    std::optional<std::chrono::milliseconds> expected;
  } cases[] = {{"10", 10ms}, {"250", 250ms}, {"0", 10ms}, {"1", 10ms}, {"-5", 10ms},
               {"", std::nullopt}, {"fast", std::nullopt}, {"10ms", std::nullopt},
               {"99999999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Env env(th::cli_poll_ms_env, c.value);
    EXPECT_EQ(th::cli_poll_interval(), c.expected);
  }
}

TEST(TestHooks, TheSignInEmulatorIsOnlyALoopbackAddress) {
  const struct {
    const char* value;
    const char* expected;
  } cases[] = {{"http://127.0.0.1:4568", "http://127.0.0.1:4568"},
               {"http://127.0.0.1:4568//", "http://127.0.0.1:4568"},
               {"http://localhost:9099", "http://localhost:9099"},
               {"http://[::1]:9099", "http://[::1]:9099"},
               {"http://127.0.0.1", ""},
               {"http://127.0.0.1:0", ""},
               {"http://127.0.0.1:70000", ""},
               {"https://127.0.0.1:4568", ""},
               {"http://127.0.0.1.example.com:80", ""},
               {"http://127.0.0.1:4568@example.com", ""},
               {"http://127.0.0.1:4568/path", ""},
               {"http://auth.example.com:443", ""},
               {"javascript:alert(1)", ""},
               {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    Env env(th::signin_emulator_env, c.value);
    EXPECT_EQ(th::signin_emulator(), c.expected);
  }
}

#else

TEST(TestHooksReleaseBuild, ABuildWithoutTheHooksReadsEverySwitchAsUnset) {
  EXPECT_FALSE(th::enabled());
  for (const auto& s : switches) {
    SCOPED_TRACE(s.name);
    Env set(s.name, s.value);
    EXPECT_EQ(s.read(), s.unset);
  }
}

#endif

}  // namespace
