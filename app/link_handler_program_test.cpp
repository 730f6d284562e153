// Links of our scheme as the desktop delivers them: the real `quellon`
// started on user folders of its own, looking for the scheme's program as it
// starts, and GLib's `gio open` handing links to a development build and to
// an installed tree, running or not.
#include <fcntl.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/desktop_test_support.hpp"
#include "app/link_handler.hpp"
#include "app/test_program.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using testing::Events;
using testing::Program;

const std::string type = link_handler_type;
const std::string signin_host = "signin.test";
const std::string signin_link = "https://signin.test/__/auth/action?mode=signIn&oobCode=c0de";
const std::string auth_url =
    "quellon://auth?link=https%3A%2F%2Fsignin.test%2F__%2Fauth%2Faction%3Fmode%3DsignIn%26oobCode%3Dc0de";
const std::string request_id = "Req_0123456789-abcdefghijklmnopqrstuv";
const std::string oauth_url = "quellon://oauth?request=" + request_id;

fs::path development_program() {
  const char* bin = std::getenv("QUELLON_BIN_DIR");
  return fs::path(bin ? bin : QUELLON_BIN_DIR) / "quellon";
}

// A user's folders below `dir`, as testing::program_options makes them, with
// the system's XDG folders of the test's own too, so nothing installed on
// this machine takes part.
base::SpawnOptions user_options(const fs::path& dir) {
  auto o = testing::program_options(dir);
  o.env["XDG_CONFIG_DIRS"] = (dir / "xdg").string();
  o.env["XDG_DATA_DIRS"] = (dir / "sys").string();
  o.env["XDG_CURRENT_DESKTOP"] = std::nullopt;
  o.env["QUELLON_SIGNIN_HOST"] = signin_host;
  // gio and what it starts meet no session of the machine's.
  o.env["DBUS_SESSION_BUS_ADDRESS"] = std::nullopt;
  return o;
}

fs::path user_entry(const fs::path& dir) { return dir / "share" / "applications" / link_handler_id; }
fs::path user_list(const fs::path& dir) { return dir / "config" / "mimeapps.list"; }

std::string entry_for(const fs::path& program) {
  auto text = link_handler_entry_text(program);
  EXPECT_TRUE(text.ok());
  return text.ok() ? *text : "";
}

// The program's log in the data folder `data`, so far.
std::string log_of(const fs::path& data) {
  auto text = base::fs::read_file(data / "logs" / "quellon.log");
  return text ? *text : std::string();
}

// What `quellon` said in its log about the scheme's program, once it did:
// the line after the `earlier` ones of starts before it on the same data.
std::string handler_line(Program& program, std::size_t earlier = 0) {
  std::string line;
  program.eventually([&] {
    const std::string text = log_of(program.data());
    auto at = text.find("[deep link] quellon: ");
    for (std::size_t skip = earlier; skip > 0 && at != std::string::npos; --skip)
      at = text.find("[deep link] quellon: ", at + 1);
    if (at == std::string::npos) return false;
    line = text.substr(at, text.find('\n', at) - at);
    return true;
  });
  return line;
}

// Every file below `dir` with its bytes (a link as "-> target").
std::map<std::string, std::string> tree(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = fs::relative(it->path(), dir).string();
    if (it->is_symlink())
      out[name] = "-> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file())
      out[name] = base::testing::read(it->path());
  }
  return out;
}

bool gio_installed() { return base::find_in_path("gio").has_value(); }

// `gio open URL` in the user's environment: the desktop's way to open a link.
void gio_open(const fs::path& dir, const std::string& url, const std::map<std::string, std::string>& more = {}) {
  auto o = user_options(dir);
  for (const auto& [name, value] : more) o.env[name] = value;
  // What gio says goes to a file: a program it starts keeps gio's streams
  // for as long as it runs, and would hold a pipe open as long.
  const fs::path said = dir / "gio.err";
  base::fs::Fd err(::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(err) << base::fs::errno_text(errno);
  o.err_fd = err.get();
  auto gio = base::spawn({"gio", "open", url}, o);
  ASSERT_TRUE(gio.ok()) << gio.error();
  auto status = gio->wait_for(base::testing::wait_limit);
  ASSERT_TRUE(status) << "gio open did not end";
  EXPECT_TRUE(status->success()) << url << ": " << base::testing::read(said);
}

// The deep-link entries of the program's event log.
Events deep_links(const fs::path& data) {
  base::testing::ScopedEnv folder("QUELLON_DATA_DIR", data.string());
  Events out;
  for (auto& e : testing::app_events())
    if (e.first == "deep_link") out.push_back(std::move(e));
  return out;
}

// Both kinds of link reach the running program: each is logged as it came
// and answered by the command that hands it to the pages.
void expect_links_reach(Program& program, const std::map<std::string, std::string>& gio_env = {}) {
  const auto before = deep_links(program.data()).size();
  gio_open(program.dir.path(), auth_url, gio_env);
  gio_open(program.dir.path(), oauth_url, gio_env);
  ASSERT_TRUE(program.eventually([&] { return deep_links(program.data()).size() >= before + 2; }))
      << "the links did not reach the program";
  // gio returns once it has started the launch that hands its link over, so
  // the second link may overtake the first.
  const Events links = deep_links(program.data());
  Events arrived(links.begin() + static_cast<std::ptrdiff_t>(before), links.end());
  std::sort(arrived.begin(), arrived.end());
  EXPECT_EQ(arrived, (Events{{"deep_link", R"({"cold":false,"host":"auth"})"},
                             {"deep_link", R"({"cold":false,"host":"oauth"})"}}));
  auto auth = program.call("take_pending_auth_link");
  EXPECT_EQ(auth.status, 200);
  EXPECT_EQ(auth.body, base::json::dump_compact(base::json::Ordered(signin_link)));
  auto request = program.call("take_pending_oauth_request");
  EXPECT_EQ(request.status, 200);
  EXPECT_EQ(request.body, base::json::dump_compact(base::json::Ordered(request_id)));
}

// The `quellon` processes of one data folder that the test did not start
// itself (the desktop did), found by the folder their environment names;
// ended when the guard goes, whatever the test's outcome.
class StartedByTheDesktop {
 public:
  explicit StartedByTheDesktop(const fs::path& data) : marker_("QUELLON_DATA_DIR=" + data.string()) {}
  ~StartedByTheDesktop() { end_all(); }
  StartedByTheDesktop(const StartedByTheDesktop&) = delete;
  StartedByTheDesktop& operator=(const StartedByTheDesktop&) = delete;

  std::vector<pid_t> running() const {
    std::vector<pid_t> found;
    std::error_code ec;
    for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t pid = std::stoi(name);
      auto environ = base::fs::read_file(it->path() / "environ");
      auto comm = base::fs::read_file(it->path() / "comm");
      if (!environ || !comm || *comm != "quellon\n" || !base::process_running(pid)) continue;
      for (std::size_t at = 0; at < environ->size();) {
        const auto end_of = environ->find('\0', at);
        if (environ->compare(at, end_of - at, marker_) == 0) found.push_back(pid);
        at = end_of == std::string::npos ? environ->size() : end_of + 1;
      }
    }
    return found;
  }
  // Waits on the processes found, not on what /proc lists: an ending
  // process reads with an empty environment while it still holds its
  // socket and its lock.
  void end_all() {
    const std::vector<pid_t> found = running();
    const auto gone = [&] { return std::none_of(found.begin(), found.end(), base::process_running); };
    for (pid_t pid : found) ::kill(pid, SIGTERM);
    if (base::testing::eventually(gone)) return;
    for (pid_t pid : found) ::kill(pid, SIGKILL);
    EXPECT_TRUE(base::testing::eventually(gone)) << "a quellon the desktop started did not end";
  }

 private:
  std::string marker_;
};

// Opens an auth link with no Quellon running: one starts for it, handles the
// link as the one it was started with, and is ended.
void expect_cold_start(const fs::path& dir, const std::string& says) {
  const fs::path data = dir / "data";
  StartedByTheDesktop started(data);
  ASSERT_TRUE(started.running().empty());
  const auto before = deep_links(data).size();
  gio_open(dir, auth_url);
  ASSERT_TRUE(base::testing::eventually([&] { return deep_links(data).size() > before; }))
      << "no quellon took the link";
  EXPECT_EQ(deep_links(data).back(), (Events::value_type{"deep_link", R"({"cold":true,"host":"auth"})"}));
  EXPECT_EQ(started.running().size(), 1u);
  // The started program looked for the scheme's program too.
  std::string log;
  EXPECT_TRUE(base::testing::eventually([&] {
    log = log_of(data);
    return log.find(says) != std::string::npos;
  })) << log;
  started.end_all();
  EXPECT_TRUE(started.running().empty());
}

// Each row one start of `quellon` on the folders the row lays out.
TEST(LinkHandlerProgram, EachStartLooksForTheSchemesProgramFirst) {
  const fs::path quellon = development_program();
  const std::string list_of_theirs =
      "# my associations\n[Added Associations]\ntext/plain=editor.desktop;\n\n[Default Applications]\n"
      "text/html=browser.desktop\n\n# kept\n[Other Group]\nkey=value\n";
  struct Case {
    const char* name;
    std::function<void(const fs::path& dir)> lay;
    std::function<void(const fs::path& dir, const std::string& line)> check;
  };
  const Case cases[] = {
      {"no program for the scheme: this one becomes it", [](const fs::path&) {},
       [&](const fs::path& dir, const std::string& line) {
         EXPECT_EQ(line, fmt::format("[deep link] quellon: links now open this program: {}, the default in {}",
                                     user_entry(dir).string(), user_list(dir).string()));
         EXPECT_SAME_TEXT(base::testing::read(user_entry(dir)), entry_for(quellon));
         EXPECT_SAME_TEXT(base::testing::read(user_list(dir)),
                          "[Default Applications]\n" + type + "=quellon.desktop\n");
       }},
      {"the default is a Quellon entry whose program is gone: replaced",
       [](const fs::path& dir) {
         base::testing::write(user_entry(dir), entry_for(dir / "gone" / "quellon"));
         base::testing::write(user_list(dir), "[Default Applications]\n" + type + "=quellon.desktop\n");
       },
       [&](const fs::path& dir, const std::string& line) {
         EXPECT_NE(line.find("links now open this program"), std::string::npos) << line;
         EXPECT_SAME_TEXT(base::testing::read(user_entry(dir)), entry_for(quellon));
         EXPECT_SAME_TEXT(base::testing::read(user_list(dir)),
                          "[Default Applications]\n" + type + "=quellon.desktop\n");
       }},
      {"another program that works: left as it is",
       [](const fs::path& dir) {
         base::testing::write(dir / "sys" / "applications" / "other.desktop",
                              "[Desktop Entry]\nType=Application\nName=Other\nExec=/bin/true %u\n");
         base::testing::write(user_list(dir), "[Default Applications]\n" + type + "=other.desktop\n");
       },
       [&](const fs::path& dir, const std::string& line) {
         EXPECT_EQ(line, fmt::format("[deep link] quellon: links open other.desktop ({}); left as it is",
                                     (dir / "sys" / "applications" / "other.desktop").string()));
         EXPECT_FALSE(fs::exists(user_entry(dir)));
         EXPECT_EQ(base::testing::read(user_list(dir)), "[Default Applications]\n" + type + "=other.desktop\n");
       }},
      {"a list of other keys and comments: the one key added, every other byte kept",
       [&](const fs::path& dir) { base::testing::write(user_list(dir), list_of_theirs); },
       [&](const fs::path& dir, const std::string&) {
         const std::string expected = "# my associations\n[Added Associations]\ntext/plain=editor.desktop;\n\n"
                                      "[Default Applications]\ntext/html=browser.desktop\n" + type +
                                      "=quellon.desktop\n\n# kept\n[Other Group]\nkey=value\n";
         EXPECT_SAME_TEXT(base::testing::read(user_list(dir)), expected);
       }},
      {"links planted at the entry and the list: replaced, their targets untouched",
       [&](const fs::path& dir) {
         base::testing::write(dir / "planted" / "entry", "mine\n");
         base::testing::write(dir / "planted" / "list", list_of_theirs);
         fs::create_directories(user_entry(dir).parent_path());
         fs::create_symlink(dir / "planted" / "entry", user_entry(dir));
         fs::create_directories(user_list(dir).parent_path());
         fs::create_symlink(dir / "planted" / "list", user_list(dir));
       },
       [&](const fs::path& dir, const std::string&) {
         EXPECT_FALSE(fs::is_symlink(user_entry(dir)));
         EXPECT_FALSE(fs::is_symlink(user_list(dir)));
         EXPECT_SAME_TEXT(base::testing::read(user_entry(dir)), entry_for(quellon));
         EXPECT_SAME_TEXT(base::testing::read(user_list(dir)),
                          with_default_application(list_of_theirs, type, link_handler_id));
         EXPECT_EQ(base::testing::read(dir / "planted" / "entry"), "mine\n");
         EXPECT_EQ(base::testing::read(dir / "planted" / "list"), list_of_theirs);
       }},
      {"an applications folder that cannot be written: logged, the start goes on",
       // A file where the folder goes holds off root too, which a mode would not.
       [](const fs::path& dir) { base::testing::write(dir / "share" / "applications", ""); },
       [&](const fs::path& dir, const std::string& line) {
         EXPECT_EQ(
             line.rfind(fmt::format("[deep link] quellon: links reach no program: {}: ", user_entry(dir).string()), 0),
             0u)
             << line;
         EXPECT_FALSE(fs::exists(user_list(dir)));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Program program;
    c.lay(program.dir.path());
    ASSERT_NO_THROW(program.start(quellon, user_options(program.dir.path())));
    const std::string line = handler_line(program);
    ASSERT_FALSE(line.empty()) << "no line about the scheme's program";
    c.check(program.dir.path(), line);
    // The program answers whatever happened to the files.
    EXPECT_EQ(program.call("take_pending_auth_link").status, 200);
    // Nothing but the files above: no temporary is left beside them.
    for (const auto& [name, bytes] : tree(program.dir.path())) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
  }
}

// A launch that hands its link to the running program and ends writes
// nothing of its own, though its user has no program for the scheme.
TEST(LinkHandlerProgram, ALaunchThatHandsOverTouchesNoFile) {
  Program first;
  ASSERT_NO_THROW(first.start(development_program(), user_options(first.dir.path())));
  ASSERT_FALSE(handler_line(first).empty());
  base::testing::TempDir other;
  auto o = user_options(other.path());
  o.env["XDG_RUNTIME_DIR"] = first.dir.path().string();
  auto launch = base::spawn({development_program().string(), oauth_url}, o);
  ASSERT_TRUE(launch.ok()) << launch.error();
  auto status = launch->wait_for(base::testing::wait_limit);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(first.eventually([&] { return !deep_links(first.data()).empty(); }));
  EXPECT_EQ(tree(other.path()), (std::map<std::string, std::string>{}));
}

// The development build: its own entry in the user's folder is what the
// desktop finds, live and with no Quellon running.
TEST(LinkHandlerProgram, GioOpenReachesADevelopmentBuild) {
  if (!gio_installed()) QUELLON_MISSING_TEST_ENV("no gio here (Debian: libglib2.0-bin)");
  Program program;
  const fs::path dir = program.dir.path();
  ASSERT_NO_THROW(program.start(development_program(), user_options(dir)));
  ASSERT_NE(handler_line(program).find("links now open this program"), std::string::npos);
  expect_links_reach(program);
  ASSERT_TRUE(program.stop());
  expect_cold_start(dir, "links open quellon.desktop (" + user_entry(dir).string() + "); left as it is");
}

// The installed tree: `cmake --install` to a scratch prefix writes the entry
// naming the program there, and the desktop, finding it in the prefix's
// share folder, starts the installed program for a link, cold or live.
TEST(LinkHandlerProgram, GioOpenReachesAnInstalledTree) {
  if (!gio_installed()) QUELLON_MISSING_TEST_ENV("no gio here (Debian: libglib2.0-bin)");
  base::testing::TempDir scratch;
  // Staged under DESTDIR, the entry still names the prefix.
  {
    base::SpawnOptions o;
    o.env["DESTDIR"] = (scratch / "stage").string();
    o.out = base::Stdio::pipe;
    o.err = base::Stdio::pipe;
    auto ran = base::run({QUELLON_CMAKE, "--install", QUELLON_BUILD_DIR, "--prefix", "/opt/Quellon Test"},
                         base::testing::wait_limit, o);
    ASSERT_TRUE(ran.ok()) << ran.error();
    ASSERT_TRUE(ran->status.success()) << ran->err;
    const fs::path staged = scratch / "stage" / "opt" / "Quellon Test";
    ASSERT_SAME_TEXT(base::testing::read(staged / "share" / "applications" / "quellon.desktop"),
                     entry_for("/opt/Quellon Test/lib/quellon/quellon"));
    ASSERT_TRUE(fs::exists(staged / "lib" / "quellon" / "quellon"));
    ASSERT_FALSE(fs::exists("/opt/Quellon Test"));
  }
  const fs::path prefix = scratch / "prefix";
  {
    base::SpawnOptions o;
    o.out = base::Stdio::pipe;
    o.err = base::Stdio::pipe;
    auto ran = base::run({QUELLON_CMAKE, "--install", QUELLON_BUILD_DIR, "--prefix", prefix.string()},
                         base::testing::wait_limit, o);
    ASSERT_TRUE(ran.ok()) << ran.error();
    ASSERT_TRUE(ran->status.success()) << ran->err;
  }
  const fs::path installed = prefix / "lib" / "quellon" / "quellon";
  const fs::path entry = prefix / "share" / "applications" / "quellon.desktop";
  // A wrong entry would leave the desktop starting nothing: the case ends here.
  ASSERT_SAME_TEXT(base::testing::read(entry), entry_for(installed));

  // Found where an install to /usr or /usr/local is: in a system data
  // folder. The user's default names it, as a package's or the user's own
  // choice does; the program it starts leaves that as it is.
  Program program;
  const fs::path dir = program.dir.path();
  auto o = user_options(dir);
  o.env["XDG_DATA_DIRS"] = (prefix / "share").string();
  // An installed program looks for its companions only beside itself.
  o.env["QUELLON_BIN_DIR"] = std::nullopt;
  base::testing::write(user_list(dir), "[Default Applications]\n" + type + "=quellon.desktop\n");
  const std::map<std::string, std::string> gio_env{{"XDG_DATA_DIRS", (prefix / "share").string()}};
  {
    const fs::path data = dir / "data";
    StartedByTheDesktop started(data);
    gio_open(dir, auth_url, gio_env);
    ASSERT_TRUE(base::testing::eventually([&] { return !deep_links(data).empty(); })) << "no quellon took the link";
    EXPECT_EQ(deep_links(data), (Events{{"deep_link", R"({"cold":true,"host":"auth"})"}}));
    std::string log;
    EXPECT_TRUE(base::testing::eventually([&] {
      log = log_of(data);
      return log.find("[deep link] quellon: links open quellon.desktop (" + entry.string() + "); left as it is") !=
             std::string::npos;
    })) << log;
    const auto pids = started.running();
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pids[0]) + "/exe"), installed);
  }
  ASSERT_NO_THROW(program.start(installed, o));
  EXPECT_NE(handler_line(program, 1).find("left as it is"), std::string::npos);
  expect_links_reach(program, gio_env);
  EXPECT_FALSE(fs::exists(user_entry(dir)));
}

}  // namespace
}  // namespace app
