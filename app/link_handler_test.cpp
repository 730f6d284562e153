/*
 * Checks how a link handler is found and how it is set as the default. Desk builds a throwaway
 * desktop layout, and each case arranges entries and lists in it. For each case, the answer of
 * default_handler is compared with what `gio mime` reports for the same folders. Other tests check
 * that the Exec value an entry is written with reads back as its program, and that
 * with_default_application edits list text. They also cover set_default_application's file
 * handling: a link at the list's name, the file's mode, a FIFO, and eight writers at once.
 */
#include "app/link_handler.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "app/autostart.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"

namespace app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A std::string, so that list text and keys below can be built with `+`.
const std::string type = link_handler_type;

// Folders of the desktop's choice of its own, with a program that runs.
struct Desk {
  // Every path below is built from this folder, so it must be declared first: members are
  // initialized in declaration order.
  base::testing::TempDir dir;
  fs::path config = dir / "config";
  fs::path system_config = dir / "xdg";
  fs::path apps = dir / "share" / "applications";
  fs::path system_apps = dir / "sys" / "applications";
  // `works` is created as a runnable script by the constructor, while `gone` is never created, so
  // an entry naming it points at a missing program.
  fs::path works = dir / "bin" / "handler";
  fs::path gone = dir / "bin" / "gone";
  // Fed to both readers, joined into XDG_CURRENT_DESKTOP for gio; left empty, the variable is
  // unset.
  std::vector<std::string> desktops;

  Desk() { make_program(works); }

  // A script that does nothing, with read, write and execute for its owner; a case that must fail
  // to run it takes the execute bit away afterwards.
  static void make_program(const fs::path& path) {
    base::testing::write(path, "#!/bin/sh\n");
    fs::permissions(path, fs::perms::owner_all);
  }
  // An application entry running `program`, declaring our type unless
  // `more` says otherwise.
  static void entry(const fs::path& folder, const std::string& name, const fs::path& program,
                    const std::string& more = "MimeType=x-scheme-handler/quellon;\n") {
    // The program goes through desktop_exec_value and gets " %u" appended; passing `more` as ""
    // writes an entry that declares no type, so only a default or an added association can pick
    // it.
    base::testing::write(folder / name, "[Desktop Entry]\nType=Application\nName=" + name +
                                            "\nExec=" + *desktop_exec_value(program.native()) + " %u\n" + more);
  }
  // Writes one group holding one key for the type, e.g. list(p, "MIME Cache", "a.desktop;") gives
  // "[MIME Cache]\n" + type + "=a.desktop;\n".
  static void list(const fs::path& path, const std::string& group, const std::string& value) {
    base::testing::write(path, "[" + group + "]\n" + type + "=" + value + "\n");
  }
  // Config folders, then application folders, each with the user's first and the system's second,
  // plus the desktop names.
  DesktopFolders folders() const { return {{config, system_config}, {apps, system_apps}, desktops}; }

  // What `gio mime` names as the type's default application ("" for none).
  std::optional<std::string> gio_default() const {
    base::SpawnOptions o;
    // Points gio at exactly the folders default_handler reads, so both readers see one layout.
    o.env["XDG_CONFIG_HOME"] = config.string();
    o.env["XDG_CONFIG_DIRS"] = system_config.string();
    // The data variables name the parents, because the lookup adds "applications" under each data
    // folder.
    o.env["XDG_DATA_HOME"] = apps.parent_path().string();
    o.env["XDG_DATA_DIRS"] = system_apps.parent_path().string();
    // HOME points into the temporary folder, so the account running the test does not supply any
    // lists.
    o.env["HOME"] = (dir / "home").string();
    // The C locale keeps gio's wording English, which the prefix match below depends on.
    o.env["LC_ALL"] = "C";
    std::string current;
    // Joins the names with ':', e.g. {"gnome", "x"} gives "gnome:x".
    for (const auto& d : desktops) current += (current.empty() ? "" : ":") + d;
    o.env["XDG_CURRENT_DESKTOP"] = desktops.empty() ? std::nullopt : std::optional<std::string>(current);
    auto ran = base::run({"gio", "mime", type}, base::testing::wait_limit, o);
    // nullopt means gio could not run or exited with an error, which compares unequal to any
    // expected id, even "".
    if (!ran || !ran->status.success()) return std::nullopt;
    const std::string said = "Default application for ";
    // Output that does not start with the phrase means no default, reported as "".
    if (ran->out.rfind(said, 0) != 0) return "";
    const auto colon = ran->out.find(": ");
    // For "Default application for 'T': other.desktop\nRegistered...", this takes the text between
    // ": " and the first newline, giving "other.desktop".
    return ran->out.substr(colon + 2, ran->out.find('\n') - colon - 2);
  }
};

bool gio_installed() { return base::find_in_path("gio").has_value(); }

// Each layout read by this program and by GLib's own tool, which is what
// the desktop starts a link with: both name the same program.
TEST(LinkHandler, IsReadAsTheDesktopReadsIt) {
  // Skips the whole table where gio is absent, since every case compares against it.
  if (!gio_installed()) QUELLON_MISSING_TEST_ENV("no gio here (Debian: libglib2.0-bin)");
  struct Case {
    const char* name;
    std::function<void(Desk&)> lay;
    std::string handler;
  };
  // Each case names a layout and the id both readers must choose, with "" meaning none.
  const Case cases[] = {
      {"nothing", [](Desk&) {}, ""},
      {"an entry declaring the type, without a default or the folder's cache",
       [](Desk& d) { d.entry(d.apps, "other.desktop", d.works); }, ""},
      {"an entry in the folder's cache",
       [](Desk& d) {
         d.entry(d.apps, "other.desktop", d.works);
         d.list(d.apps / "mimeinfo.cache", "MIME Cache", "other.desktop;");
       },
       "other.desktop"},
      {"the user's default",
       [](Desk& d) {
         // The entry declares no type, so only the default line can select it.
         d.entry(d.system_apps, "other.desktop", d.works, "");
         d.list(d.config / "mimeapps.list", "Default Applications", "other.desktop");
       },
       "other.desktop"},
      {"a default without its entry, then one that works",
       [](Desk& d) {
         d.entry(d.apps, "b.desktop", d.works);
         d.list(d.config / "mimeapps.list", "Default Applications", "missing.desktop;b.desktop");
       },
       "b.desktop"},
      {"a default whose program is gone",
       [](Desk& d) {
         d.entry(d.apps, "quellon.desktop", d.gone);
         d.list(d.config / "mimeapps.list", "Default Applications", "quellon.desktop");
       },
       ""},
      {"a default whose program may not be run",
       [](Desk& d) {
         d.entry(d.apps, "quellon.desktop", d.works);
         // The execute bit is removed after the entry is written, leaving a program that exists
         // but cannot be run.
         fs::permissions(d.works, fs::perms::owner_read | fs::perms::owner_write);
         d.list(d.config / "mimeapps.list", "Default Applications", "quellon.desktop");
       },
       ""},
      {"a default of the system's configuration",
       [](Desk& d) {
         d.entry(d.system_apps, "other.desktop", d.works);
         d.list(d.system_config / "mimeapps.list", "Default Applications", "other.desktop");
       },
       "other.desktop"},
      {"the desktop's own list before the common one",
       [](Desk& d) {
         d.desktops = {"gnome"};
         d.entry(d.apps, "a.desktop", d.works);
         d.entry(d.apps, "b.desktop", d.works);
         d.list(d.config / "gnome-mimeapps.list", "Default Applications", "a.desktop");
         d.list(d.config / "mimeapps.list", "Default Applications", "b.desktop");
       },
       "a.desktop"},
      {"a user's copy whose program is gone stands aside for the system's",
       [](Desk& d) {
         d.entry(d.apps, "quellon.desktop", d.gone);
         d.entry(d.system_apps, "quellon.desktop", d.works);
         d.list(d.config / "mimeapps.list", "Default Applications", "quellon.desktop");
       },
       "quellon.desktop"},
      {"an entry in a subfolder",
       [](Desk& d) {
         d.entry(d.system_apps / "vendor", "q.desktop", d.works);
         d.list(d.config / "mimeapps.list", "Default Applications", "vendor-q.desktop");
       },
       "vendor-q.desktop"},
      {"an association the user removed",
       [](Desk& d) {
         d.entry(d.system_apps, "other.desktop", d.works);
         d.list(d.system_apps / "mimeinfo.cache", "MIME Cache", "other.desktop;");
         // A removal in the user's list cancels the system cache's association.
         d.list(d.config / "mimeapps.list", "Removed Associations", "other.desktop;");
       },
       ""},
      {"an association the user added",
       [](Desk& d) {
         d.entry(d.system_apps, "other.desktop", d.works, "");
         d.list(d.config / "mimeapps.list", "Added Associations", "other.desktop;");
       },
       "other.desktop"},
      {"the system's association for an id the user's own entry hides",
       [](Desk& d) {
         // The user's entry has the same id and no MimeType, so it hides the system copy and the
         // system cache's line counts for nothing.
         d.entry(d.apps, "other.desktop", d.works, "");
         d.entry(d.system_apps, "other.desktop", d.works);
         d.list(d.system_apps / "mimeinfo.cache", "MIME Cache", "other.desktop;");
       },
       ""},
      {"a lower folder's default before a higher one's association",
       [](Desk& d) {
         d.entry(d.apps, "a.desktop", d.works);
         d.entry(d.system_apps, "b.desktop", d.works);
         d.list(d.apps / "mimeinfo.cache", "MIME Cache", "a.desktop;");
         // The defaults.list of the later system folder wins over a cache association of the
         // earlier user folder.
         d.list(d.system_apps / "defaults.list", "Default Applications", "b.desktop");
       },
       "b.desktop"},
      {"a TryExec program that is missing",
       [](Desk& d) {
         d.entry(d.apps, "other.desktop", d.works, "TryExec=" + d.gone.string() + "\n");
         d.list(d.config / "mimeapps.list", "Default Applications", "other.desktop");
       },
       ""},
      {"an entry that is no application",
       [](Desk& d) {
         base::testing::write(d.apps / "link.desktop", "[Desktop Entry]\nType=Link\nURL=https://example.com\n");
         d.list(d.config / "mimeapps.list", "Default Applications", "link.desktop");
       },
       ""},
      {"a list the desktop cannot read",
       [](Desk& d) {
         d.entry(d.apps, "other.desktop", d.works);
         // The trailing line without '=' makes the whole list unreadable, so even its valid
         // default is not used.
         base::testing::write(d.config / "mimeapps.list",
                              "[Default Applications]\n" + type + "=other.desktop\nnot a key\n");
       },
       ""},
      {"a program in a folder with a blank in its name",
       [](Desk& d) {
         const fs::path spaced = d.dir / "my bin" / "handler";
         d.make_program(spaced);
         d.entry(d.apps, "other.desktop", spaced);
         d.list(d.config / "mimeapps.list", "Default Applications", "other.desktop");
       },
       "other.desktop"},
  };
  // A fresh Desk for each case, so no files or permissions carry over.
  for (const auto& c : cases) {
    Desk desk;
    c.lay(desk);
    auto ours = default_handler(desk.folders(), type);
    EXPECT_EQ(ours ? ours->id : "", c.handler) << c.name;
    EXPECT_EQ(desk.gio_default(), c.handler) << c.name << " (gio)";
  }
}

TEST(LinkHandler, FindsTheProgramOfItsEntry) {
  Desk desk;
  // A folder with a blank, and a name with a quote and '$', exercise the quoting of the Exec
  // value.
  const fs::path program = desk.dir / "My Apps" / "quel\"lon$";
  Desk::make_program(program);
  auto text = link_handler_entry_text(program);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_NE(text->find("\nExec=" + *desktop_exec_value(program.native()) + " %u\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\nMimeType=x-scheme-handler/quellon;\n"), std::string::npos) << *text;
  // Installs the generated entry under its own id and makes it the default, then checks that the
  // lookup recovers both the program and the entry's path.
  base::testing::write(desk.apps / link_handler_id, *text);
  Desk::list(desk.config / "mimeapps.list", "Default Applications", link_handler_id);
  auto found = default_handler(desk.folders(), type);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->program, program);
  EXPECT_EQ(found->entry, desk.apps / link_handler_id);
}

TEST(LinkHandler, TakesTheFirstWordOfExecAsTheDesktopDoes) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/usr/bin/foo %u", "/usr/bin/foo"},
      {"foo", "foo"},
      {"  /a/b --x", "/a/b"},
      {"\"/opt/My Apps/q\" %u", "/opt/My Apps/q"},
      {"/opt/My\\\\ Apps/q %u", "/opt/My Apps/q"},
      {"'/opt/single q' %u", "/opt/single q"},
      {"\"/opt/unterminated %u", std::nullopt},
      {"", std::nullopt},
  };
  // Quoted words keep their blanks, doubled backslashes escape the blank, and an unterminated
  // quote or empty text gives nullopt.
  for (const auto& [exec, program] : cases) EXPECT_EQ(exec_program(exec), program) << exec;
  // What the entries of this program say reads back as the program.
  for (const char* path : {"/usr/lib/quellon/quellon", "/opt/My Apps/quellon", "/opt/a\"b$c`d/q", "/opt/back\\slash/q",
                           "/opt/semi;colon/q"})
    EXPECT_EQ(exec_program(*desktop_exec_value(path) + " %u"), path) << path;
}

TEST(LinkHandler, ChangesOnlyTheOneKeyOfTheList) {
  const std::string key = type + "=quellon.desktop";
  // Pairs of list text before and after; comments, other groups and CRLF line ends must survive.
  const std::pair<std::string, std::string> cases[] = {
      {"", "[Default Applications]\n" + key + "\n"},
      {"# mine\n[Added Associations]\ntext/plain=a.desktop;\n",
       "# mine\n[Added Associations]\ntext/plain=a.desktop;\n\n[Default Applications]\n" + key + "\n"},
      {"no break at the end", "no break at the end\n\n[Default Applications]\n" + key + "\n"},
      {"[Default Applications]\ntext/html=b.desktop\n\n# tail\n[Added Associations]\n" + type + "=a.desktop;\n",
       "[Default Applications]\ntext/html=b.desktop\n" + key + "\n\n# tail\n[Added Associations]\n" + type +
           "=a.desktop;\n"},
      {"[Default Applications]\ntext/html=b.desktop", "[Default Applications]\ntext/html=b.desktop\n" + key},
      {"# c\r\n[Default Applications]\r\n" + type + " = old.desktop\r\ntext/html=b.desktop\r\n",
       "# c\r\n[Default Applications]\r\n" + key + "\r\ntext/html=b.desktop\r\n"},
      {"[Default Applications]\n" + type + "=old.desktop\n[Other]\n" + type + "=x\n[Default Applications]\n" + type +
           "=older.desktop\n",
       "[Default Applications]\n" + key + "\n[Other]\n" + type + "=x\n[Default Applications]\n" + key + "\n"},
      {"[Default Applications]\n" + type + " = quellon.desktop;\n# kept as written\n",
       "[Default Applications]\n" + type + " = quellon.desktop;\n# kept as written\n"},
  };
  for (const auto& [before, after] : cases)
    EXPECT_SAME_TEXT(with_default_application(before, type, "quellon.desktop"), after) << before;
}

TEST(LinkHandler, ReplacesALinkAtTheListAndKeepsItsMode) {
  base::testing::TempDir dir;
  const fs::path config = dir / "config";
  const fs::path target = dir / "elsewhere" / "mimeapps.list";
  const std::string theirs = "# theirs\n[Default Applications]\ntext/html=b.desktop\n";
  base::testing::write(target, theirs);
  fs::create_directories(config);
  // The list is a link into another folder; setting must leave a regular file here and leave the
  // target's text unchanged.
  fs::create_symlink(target, config / "mimeapps.list");
  ASSERT_TRUE(set_default_application(config, type, link_handler_id).ok());
  EXPECT_FALSE(fs::is_symlink(config / "mimeapps.list"));
  EXPECT_SAME_TEXT(base::testing::read(config / "mimeapps.list"),
                   with_default_application(theirs, type, link_handler_id));
  EXPECT_SAME_TEXT(base::testing::read(target), theirs);

  // The file it replaces keeps its mode, and a key already set writes nothing.
  ASSERT_EQ(::chmod((config / "mimeapps.list").c_str(), 0604), 0);
  ASSERT_TRUE(set_default_application(config, "text/plain", "c.desktop").ok());
  struct stat before;
  ASSERT_EQ(::stat((config / "mimeapps.list").c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 07777, 0604u);
  ASSERT_TRUE(set_default_application(config, "text/plain", "c.desktop").ok());
  struct stat after;
  ASSERT_EQ(::stat((config / "mimeapps.list").c_str(), &after), 0);
  // The second, identical call changes nothing, so the file is not replaced and its inode stays
  // the same.
  EXPECT_EQ(after.st_ino, before.st_ino);
}

TEST(LinkHandler, LeavesWhatItCannotReadOrWrite) {
  base::testing::TempDir dir;
  // A FIFO at the list's name: refused at once, nothing waits on it.
  fs::create_directories(dir / "fifo");
  // A FIFO at the list's name must be refused as not a regular file, without blocking on an open,
  // and left in place.
  ASSERT_EQ(::mkfifo((dir / "fifo" / "mimeapps.list").c_str(), 0600), 0);
  auto fifo = set_default_application(dir / "fifo", type, link_handler_id);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error(), base::fs::not_a_regular_file);
  EXPECT_TRUE(fs::is_fifo(dir / "fifo" / "mimeapps.list"));
  // A file where the folder should be.
  base::testing::write(dir / "blocked", "");
  // A file where the config folder's parent should be makes the call fail.
  EXPECT_FALSE(set_default_application(dir / "blocked" / "config", type, link_handler_id).ok());
}

// Writers of this program take turns on the folder: each reads what the
// others wrote before it writes, so no key is lost.
TEST(LinkHandler, WritersAtOnceKeepEachOthersKeys) {
  base::testing::TempDir dir;
  // 8 writers with 5 keys each should leave 40 distinct lines in the one list.
  constexpr int writers = 8, keys_each = 5;
  std::vector<std::thread> threads;
  // Counts calls whose result converts to false.
  std::atomic<int> failed{0};
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&, w] {
      for (int k = 0; k < keys_each; ++k)
        if (!set_default_application(dir / "config", "x-test/w" + std::to_string(w) + "k" + std::to_string(k),
                                     "w" + std::to_string(w) + ".desktop"))
          ++failed;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  const std::string text = base::testing::read(dir / "config" / "mimeapps.list");
  for (int w = 0; w < writers; ++w)
    for (int k = 0; k < keys_each; ++k) {
      const std::string line =
          "x-test/w" + std::to_string(w) + "k" + std::to_string(k) + "=w" + std::to_string(w) + ".desktop\n";
      EXPECT_NE(text.find(line), std::string::npos) << line;
    }
  // No temporary is left beside it.
  std::size_t entries = 0;
  // Exactly one entry means the list alone remains in the folder, with nothing temporary beside
  // it.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "config")) ++entries;
  EXPECT_EQ(entries, 1u);
}

}  // namespace
}  // namespace app
