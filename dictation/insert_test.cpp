// Insertion against a private Xvfb: our paste target stands for the
// application in front, a second clipboard owner (or xclip) for the
// application whose content the user had copied.
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "base/process.hpp"
#include "base/testing.hpp"
#include "dictation/insert.hpp"
#include "dictation/insert_clipboard.hpp"
#include "platform/testing/paste_target.hpp"
#include "platform/testing/xvfb_harness.hpp"

namespace {

using namespace std::chrono_literals;
using base::json::Ordered;
using dictation::FrontApp;
using platform::testing::PasteTarget;

// Seeded generator: the same seed gives the same bytes on every run, so a large image compares
// exactly after the round trip.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& ch : out) ch = static_cast<char>(gen() & 0xff);
  return out;
}

// Failure yields "<failed>", so a comparison fails showing that value instead of aborting the
// test.
std::string xclip_get(const std::string& target) {
  auto out = base::run({"xclip", "-selection", "clipboard", "-t", target, "-o"}, 10s);
  if (!out || !out->status.success()) return "<failed>";
  return out->out;
}

// The text goes through a temporary file to xclip, and the function returns only once the
// clipboard really offers it.
void xclip_put(const std::string& text) {
  base::testing::TempDir dir;
  base::testing::write(dir / "in", text);
  base::SpawnOptions quiet;
  quiet.out = base::Stdio::null;
  quiet.err = base::Stdio::null;
  auto child = base::spawn({"xclip", "-selection", "clipboard", "-i", (dir / "in").string()}, quiet);
  ASSERT_TRUE(child);
  auto status = child->wait_for(base::testing::wait_limit);
  ASSERT_TRUE(status && status->success());
  // xclip's first process ends before the child it leaves has taken the
  // selection: the copy is made once the text is on offer.
  ASSERT_TRUE(base::testing::eventually([&] { return xclip_get("UTF8_STRING") == text; }, base::testing::wait_limit, 20ms));
}

// Focus probe double that answers one fixed role for any pid, letting a test choose what the focus
// is.
class RoleTable : public platform::x11::FocusProbe {
 public:
  explicit RoleTable(std::optional<std::string> role) : role_(std::move(role)) {}
  std::optional<std::string> focused_role(std::optional<std::int32_t>) override { return role_; }

 private:
  std::optional<std::string> role_;
};

// One Xvfb serves the whole suite. Each test gets a fresh plain-X11 desktop and an inserter whose
// hooks read the fixture's atomics. Overlay calls are recorded, and spawned jobs are kept as
// threads that `TearDown` joins.
class Insertion : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The skip reason is only recorded here; `SetUp` reports it for each test, since a suite-level
    // skip would not mark the tests.
    if (!base::find_in_path("xclip")) {
      suite_.skip = "xclip is not installed";
      return;
    }
    suite_.start(640, 480);
  }
  static void TearDownTestSuite() { suite_.stop(); }

  void SetUp() override {
    if (!suite_.skip.empty()) QUELLON_MISSING_TEST_ENV(suite_.skip);
    // Reinstalled for every test because a test may leave a `RoleTable` desktop behind.
    dictation::use_desktop(x11_desktop(std::nullopt));
    dictation::InsertHooks hooks;
    hooks.closed = [this] { return closed_.load(); };
    hooks.active = [this] { return active_.load(); };
    hooks.current = [this] { return current_.load(); };
    hooks.overlay = [this](const std::string& state, Ordered extra) {
      std::lock_guard lock(mutex_);
      overlay_.push_back({state, std::move(extra)});
    };
    // Real threads, so `paste_last` runs apart from the test; each must be joined before the
    // fixture goes.
    hooks.spawn = [this](std::function<void()> job) { tasks_.emplace_back(std::move(job)); };
    // Cell starts at 0; with no `run_on_main` hook, `current_v_key` looks the code up on the
    // calling thread and overwrites it.
    inserter_ = std::make_shared<dictation::Inserter>(std::move(hooks),
                                                       std::make_shared<std::atomic<std::uint16_t>>(0));
  }
  void TearDown() override {
    for (auto& t : tasks_) t.join();
    dictation::use_desktop(x11_desktop(std::nullopt));
  }

  // No role gives the X11 probe that knows no role, so everything is pasted into; a role gives a
  // `RoleTable` answering it.
  static dictation::Desktop x11_desktop(std::optional<std::string> role) {
    return {std::shared_ptr<platform::x11::FrontApp>(platform::x11::x11_front_app()),
            role ? std::shared_ptr<platform::x11::FocusProbe>(std::make_shared<RoleTable>(role))
                 : std::shared_ptr<platform::x11::FocusProbe>(platform::x11::no_focus_probe()),
            std::shared_ptr<platform::x11::KeyboardPaste>(platform::x11::xtest_keyboard_paste())};
  }

  // The user's own content, offered by another application.
  std::unique_ptr<platform::clipboard::Clipboard> other_app(const std::string& text, const std::string& image) {
    std::string why;
    // The returned owner must stay alive for its content to remain on offer.
    auto other = platform::clipboard::x11_clipboard(why);
    EXPECT_TRUE(other) << why;
    auto content = platform::clipboard::text_content(text);
    content.push_back({"image/png", image, "", 8});
    (void)other->write(std::move(content));
    return other;
  }

  // Copied under the lock, because the overlay hook runs on whichever thread inserts.
  std::vector<std::pair<std::string, Ordered>> overlay() {
    std::lock_guard lock(mutex_);
    return overlay_;
  }

  static inline platform::testing::SuiteDisplay suite_;
  std::atomic<bool> closed_{false}, active_{false};
  std::atomic<std::uint64_t> current_{1};
  std::mutex mutex_;
  std::vector<std::pair<std::string, Ordered>> overlay_;
  std::vector<std::thread> tasks_;
  std::shared_ptr<dictation::Inserter> inserter_;
};

// `insert` runs on its own thread because it blocks through the hold. The test reads the markers
// during the hold, then checks that at least 1500 ms passed and that both text and image came
// back.
TEST_F(Insertion, PastesIntoTheFrontWindowAndGivesEveryFormBack) {
  const std::string image = random_bytes(700 * 1024, 7);
  auto other = other_app("元のクリップボード", image);
  PasteTarget editor("エディタ", ::getpid());
  editor.activate();

  const auto start = std::chrono::steady_clock::now();
  std::thread insert([&] { inserter_->insert("会議は三時からです。", FrontApp{"エディタ", ::getpid()}, 1, false); });
  ASSERT_TRUE(editor.wait_pasted(1, base::testing::wait_limit));
  EXPECT_EQ(editor.pasted(), std::vector<std::string>{"会議は三時からです。"});
  // During the hold the clipboard says the text is transient and generated.
  const auto targets = xclip_get("TARGETS");
  EXPECT_NE(targets.find("org.nspasteboard.TransientType"), std::string::npos) << targets;
  EXPECT_NE(targets.find("org.nspasteboard.AutoGeneratedType"), std::string::npos) << targets;
  insert.join();

  EXPECT_GE(std::chrono::steady_clock::now() - start, 1500ms);
  EXPECT_EQ(xclip_get("UTF8_STRING"), "元のクリップボード");
  EXPECT_SAME_TEXT(xclip_get("image/png"), image);
  EXPECT_FALSE(dictation::clipboard::holding());
  ASSERT_EQ(overlay().size(), 1u);
  EXPECT_EQ(overlay()[0].first, "inserted");
  EXPECT_EQ(overlay()[0].second.dump(), R"({"cut":false})");
  EXPECT_EQ(inserter_->last_text(), "会議は三時からです。");
}

// A copy made while the text is held changes the clipboard, so the restore leaves it in place;
// `cut` true shows in the extra keys.
TEST_F(Insertion, AClipboardChangeDuringTheHoldIsKept) {
  auto other = other_app("ユーザーの内容", "png");
  PasteTarget editor("エディタ", ::getpid());
  editor.activate();
  std::thread insert([&] { inserter_->insert("口述の文", FrontApp{"エディタ", ::getpid()}, 1, true); });
  ASSERT_TRUE(editor.wait_pasted(1, base::testing::wait_limit));
  // Returns once xclip's text is offered, well inside the 1.5 s hold.
  xclip_put("あとでコピーしたもの");
  insert.join();
  EXPECT_EQ(xclip_get("UTF8_STRING"), "あとでコピーしたもの");
  EXPECT_FALSE(dictation::clipboard::holding());
  ASSERT_EQ(overlay().size(), 1u);
  EXPECT_EQ(overlay()[0].second.dump(), R"({"cut":true})");
}

// Pid plus 100000 makes the front pid differ from the take's, so the insertion counts as moved. It
// only copies without a hold, so it can run on the test thread.
TEST_F(Insertion, AnotherApplicationInFrontGetsNoKeysAndTheTextIsCopied) {
  auto other = other_app("ユーザーの内容", "png");
  PasteTarget editor("エディタ", ::getpid());
  PasteTarget browser("ブラウザ", ::getpid() + 100000);
  browser.activate();  // the user switched while the text was refined
  inserter_->insert("移動後の文", FrontApp{"エディタ", ::getpid()}, 1, true);
  EXPECT_EQ(xclip_get("UTF8_STRING"), "移動後の文");  // stays for the user to paste
  EXPECT_FALSE(dictation::clipboard::holding());
  // Any key the insertion sent has reached the windows by now.
  ASSERT_TRUE(editor.settle(5s));
  ASSERT_TRUE(browser.settle(5s));
  EXPECT_TRUE(editor.keys().empty());
  EXPECT_TRUE(browser.keys().empty());
  ASSERT_EQ(overlay().size(), 1u);
  EXPECT_EQ(overlay()[0].first, "copied");
  EXPECT_EQ(overlay()[0].second.dump(), R"({"moved":true,"cut":true})");
}

// Absent take pid: `moved` gives false, so the paste goes ahead.
TEST_F(Insertion, ATakeWithoutFrontProcessNeverCountsAsMoved) {
  PasteTarget editor("エディタ", ::getpid());
  editor.activate();
  inserter_->insert("前面なし", FrontApp{"", std::nullopt}, 1, false);
  ASSERT_TRUE(editor.wait_pasted(1, base::testing::wait_limit));
  EXPECT_EQ(editor.pasted(), std::vector<std::string>{"前面なし"});
  ASSERT_EQ(overlay().size(), 1u);
  EXPECT_EQ(overlay()[0].first, "inserted");
}

TEST_F(Insertion, AFocusThatIsClearlyNoFieldGetsACopy) {
  PasteTarget editor("エディタ", ::getpid());
  editor.activate();
  // "AXButton" is in the role table, so the text is only copied; "moved" is absent because the
  // front window did not change.
  dictation::use_desktop(x11_desktop("AXButton"));
  inserter_->insert("ボタンの上", FrontApp{"エディタ", ::getpid()}, 1, false);
  EXPECT_EQ(xclip_get("UTF8_STRING"), "ボタンの上");
  ASSERT_TRUE(editor.settle(5s));
  EXPECT_TRUE(editor.keys().empty());
  ASSERT_EQ(overlay().size(), 1u);
  EXPECT_EQ(overlay()[0].first, "copied");
  EXPECT_EQ(overlay()[0].second.dump(), R"({"cut":false})");

  // A role outside the table is pasted into.
  dictation::use_desktop(x11_desktop("AXWebArea"));
  // "AXWebArea" is outside the table and gets the paste.
  inserter_->insert("ウェブの中", FrontApp{"エディタ", ::getpid()}, 1, false);
  ASSERT_TRUE(editor.wait_pasted(1, base::testing::wait_limit));
  EXPECT_EQ(editor.pasted().back(), "ウェブの中");
}

// Matching is exact and case-sensitive; an empty role and an absent role are both pasted into.
TEST(Focus, OnlyTheListedRolesAreClearlyNoField) {
  for (const char* role : {"AXRow", "AXList", "AXMenu", "AXTable", "AXImage", "AXButton", "AXSlider", "AXOutline",
                           "AXMenuItem", "AXCheckBox", "AXScrollBar", "AXRadioButton", "AXPopUpButton"})
    EXPECT_TRUE(dictation::Focus{role}.clearly_not_a_field()) << role;
  for (const char* role : {"AXGroup", "AXWebArea", "AXTextField", "AXTextArea", "", "axbutton"})
    EXPECT_FALSE(dictation::Focus{role}.clearly_not_a_field()) << role;
  EXPECT_FALSE(dictation::Focus{}.clearly_not_a_field());
}

TEST_F(Insertion, PasteLastInsertsTheLastTextAndSpeaksOnlyWhenIdle) {
  inserter_->paste_last();
  // No text yet: `paste_last` returns before spawning.
  EXPECT_TRUE(tasks_.empty());  // nothing dictated yet

  PasteTarget editor("エディタ", ::getpid());
  editor.activate();
  inserter_->insert("最初の文", FrontApp{"エディタ", ::getpid()}, 1, false);
  ASSERT_TRUE(editor.wait_pasted(1, base::testing::wait_limit));

  inserter_->paste_last();
  ASSERT_EQ(tasks_.size(), 1u);
  tasks_.back().join();
  // Joined and removed here so `TearDown` does not join the same thread twice.
  tasks_.pop_back();
  ASSERT_TRUE(editor.wait_pasted(2, base::testing::wait_limit));
  EXPECT_EQ(editor.pasted().back(), "最初の文");
  ASSERT_EQ(overlay().size(), 2u);
  EXPECT_EQ(overlay()[1].first, "inserted");

  // While a take or gesture is in progress the paste happens silently.
  active_ = true;
  // `active_` silences paste-last feedback: the paste still arrives, but the overlay keeps its two
  // entries.
  inserter_->paste_last();
  tasks_.back().join();
  tasks_.pop_back();
  ASSERT_TRUE(editor.wait_pasted(3, base::testing::wait_limit));
  EXPECT_EQ(overlay().size(), 2u);
}

TEST_F(Insertion, FeedbackBelongsToTheCurrentTakeAndNothingHappensOnceClosed) {
  PasteTarget editor("エディタ", ::getpid());
  editor.activate();
  current_ = 5;  // a newer take has started: the text still goes in, unseen
  // Take 4 while 5 is current: the paste is made, and the feedback check drops the overlay entry.
  inserter_->insert("古いテイク", FrontApp{"エディタ", ::getpid()}, 4, false);
  ASSERT_TRUE(editor.wait_pasted(1, base::testing::wait_limit));
  EXPECT_TRUE(overlay().empty());

  closed_ = true;
  ASSERT_TRUE(editor.settle(5s));
  const auto keys_before = editor.keys().size();
  // Closed before the lock: `insert` returns before storing the text, so `last_text` keeps the
  // older one.
  inserter_->insert("停止後", FrontApp{"エディタ", ::getpid()}, 5, false);
  // No key came, so no paste can follow.
  ASSERT_TRUE(editor.settle(5s));
  EXPECT_EQ(editor.keys().size(), keys_before);
  EXPECT_EQ(editor.pasted().size(), 1u);
  EXPECT_EQ(inserter_->last_text(), "古いテイク");
  EXPECT_TRUE(overlay().empty());
}

TEST_F(Insertion, TwoInsertionsPasteInTurnAndTheUserContentComesBack) {
  auto other = other_app("ユーザーの内容", "png-bytes");
  PasteTarget editor("エディタ", ::getpid());
  editor.activate();
  std::thread first([&] { inserter_->insert("一つ目", FrontApp{"エディタ", ::getpid()}, 1, false); });
  ASSERT_TRUE(editor.wait_pasted(1, base::testing::wait_limit));
  // The second call waits on the paste lock through the first one's 1.5 s hold; the 500 ms wait
  // falls inside it.
  std::thread second([&] { inserter_->insert("二つ目", FrontApp{"エディタ", ::getpid()}, 1, false); });
  // The second waits for the first one's hold to end.
  EXPECT_FALSE(editor.wait_pasted(2, 500ms));
  first.join();
  ASSERT_TRUE(editor.wait_pasted(2, base::testing::wait_limit));
  second.join();
  EXPECT_EQ(editor.pasted(), (std::vector<std::string>{"一つ目", "二つ目"}));
  // The second hold saved the user's content restored by the first, so both text and image come
  // back.
  EXPECT_EQ(xclip_get("UTF8_STRING"), "ユーザーの内容");
  EXPECT_EQ(xclip_get("image/png"), "png-bytes");
}

TEST_F(Insertion, TheVKeyComesFromTheMainThreadWithinItsTime) {
  auto cell = std::make_shared<std::atomic<std::uint16_t>>(9);
  dictation::InsertHooks silent;
  // Posts succeed but never run: the call waits 300 ms, then keeps the cached 9.
  silent.run_on_main = [](std::function<void()>) { return true; };  // never runs it
  dictation::Inserter stuck(silent, cell);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(stuck.current_v_key(), 9);  // the last known code serves
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);  // it does not wait for the main thread for ever

  dictation::InsertHooks refused;
  refused.run_on_main = [](std::function<void()>) { return false; };
  // A refused post returns at once with the cached 9.
  EXPECT_EQ(dictation::Inserter(refused, cell).current_v_key(), 9);

  dictation::InsertHooks answering;
  answering.run_on_main = [](std::function<void()> fn) {
    std::thread(std::move(fn)).detach();
    return true;
  };
  // The lookup runs on a detached thread and answers in time; its code is stored in the cell
  // shared by all three inserters.
  EXPECT_EQ(dictation::Inserter(answering, cell).current_v_key(), platform::x11::default_v_key);
  EXPECT_EQ(cell->load(), platform::x11::default_v_key);
}

}  // namespace
