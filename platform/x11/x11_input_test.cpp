// The clipboard owner, the synthetic paste and the front window against a
// private Xvfb, with xclip as the other application and a paste target of our
// own as the window in front.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <thread>

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include "base/process.hpp"
#include "base/testing.hpp"
#include "platform/testing/paste_target.hpp"
#include "platform/testing/xvfb_harness.hpp"
#include "platform/x11/clipboard.hpp"
#include "platform/x11/front_app.hpp"
#include "platform/x11/keyboard_paste.hpp"
#include "platform/x11/own_keys.hpp"
#include "platform/x11/own_keys_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using platform::clipboard::Content;
using platform::clipboard::Entry;

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& ch : out) ch = static_cast<char>(gen() & 0xff);
  return out;
}

const Entry* find(const Content& c, const std::string& target) {
  for (const auto& e : c)
    if (e.target == target) return &e;
  return nullptr;
}

class X11Input : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!base::find_in_path("xclip")) {
      suite_.skip = "xclip is not installed";
      return;
    }
    suite_.start(640, 480);
  }
  static void TearDownTestSuite() { suite_.stop(); }
  void SetUp() override {
    if (!suite_.skip.empty()) QUELLON_MISSING_TEST_ENV(suite_.skip);
  }

  // xclip as another application: it owns the clipboard until someone
  // takes it (or it is killed with the test).
  static void xclip_put(const std::string& target, const std::string& bytes) {
    base::testing::TempDir dir;
    base::testing::write(dir / "in", bytes);
    // xclip takes the selection, then leaves a child of its own to serve it
    // and ends; that child must not hold our pipes.
    base::SpawnOptions quiet;
    quiet.out = base::Stdio::null;
    quiet.err = base::Stdio::null;
    auto child = base::spawn({"xclip", "-selection", "clipboard", "-t", target, "-i", (dir / "in").string()}, quiet);
    ASSERT_TRUE(child);
    auto status = child->wait_for(base::testing::wait_limit);
    ASSERT_TRUE(status && status->code == 0);
  }
  static std::string xclip_get(const std::string& target) {
    auto out = base::run({"xclip", "-selection", "clipboard", "-t", target, "-o"}, 10s);
    if (!out || out->status.code != 0) return "<failed>";
    return out->out;
  }

  static std::unique_ptr<platform::clipboard::Clipboard> open() {
    std::string why;
    auto c = platform::clipboard::x11_clipboard(why);
    EXPECT_TRUE(c) << why;
    return c;
  }

  static inline platform::testing::SuiteDisplay suite_;
};

TEST_F(X11Input, ReadsWhatAnotherApplicationOffers) {
  auto c = open();
  ASSERT_TRUE(c);
  // Text, then data large enough to arrive in pieces.
  for (const auto& [target, bytes] : std::vector<std::pair<std::string, std::string>>{
           {"UTF8_STRING", "議事録のテキスト"}, {"image/png", random_bytes(6 << 20, 1)}}) {
    xclip_put(target, bytes);
    // xclip's first process ends before the child it leaves has taken the
    // selection, so the offer is waited for.
    auto content = c->read_all();
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         !find(content, target) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(20ms);
      content = c->read_all();
    }
    const Entry* e = find(content, target);
    ASSERT_TRUE(e) << target;
    EXPECT_SAME_TEXT(e->data, bytes) << target;
    EXPECT_FALSE(find(content, "TARGETS"));
  }
}

TEST_F(X11Input, ServesWhatItHoldsByteForByteAndCountsChanges) {
  auto c = open();
  ASSERT_TRUE(c);
  const std::string image = random_bytes(1 << 20, 2);  // beyond one piece
  Content content = platform::clipboard::text_content("音声入力の結果");
  content.push_back({"image/png", image, "", 8});
  content.push_back({"org.nspasteboard.TransientType", "", "", 8});
  const auto count = c->write(content);
  EXPECT_EQ(c->change_count(), count);
  EXPECT_EQ(xclip_get("UTF8_STRING"), "音声入力の結果");
  EXPECT_SAME_TEXT(xclip_get("image/png"), image);
  const auto targets = xclip_get("TARGETS");
  EXPECT_NE(targets.find("org.nspasteboard.TransientType"), std::string::npos) << targets;
  EXPECT_EQ(targets.find("STRING\nSTRING"), std::string::npos);  // not ASCII: no Latin-1 form

  // A second owner in this process reads it like any other application,
  // the large form in pieces.
  auto other = open();
  ASSERT_TRUE(other);
  auto read = other->read_all();
  ASSERT_TRUE(find(read, "image/png"));
  EXPECT_SAME_TEXT(find(read, "image/png")->data, image);
  EXPECT_EQ(c->read_all().size(), content.size());  // its own content, from memory

  // Someone else writes: the count moves and what we held is gone. (xclip's
  // child takes the selection a moment after its first process ended.)
  xclip_put("UTF8_STRING", "別のアプリ");
  EXPECT_TRUE(base::testing::eventually([&] { return c->change_count() != count; }));
  Content now;
  EXPECT_TRUE(base::testing::eventually([&] {
    now = c->read_all();
    return find(now, "UTF8_STRING") && find(now, "UTF8_STRING")->data == "別のアプリ";
  }));
  ASSERT_TRUE(find(now, "UTF8_STRING"));
  EXPECT_EQ(find(now, "UTF8_STRING")->data, "別のアプリ");
  EXPECT_FALSE(find(now, "image/png"));

  // An empty write leaves the clipboard owned and empty.
  const auto emptied = c->write({});
  EXPECT_GT(emptied, count);
  EXPECT_TRUE(other->read_all().empty());
  EXPECT_FALSE(c->hand_over(100ms));  // no clipboard manager runs here
}

TEST_F(X11Input, AnOwnerThatNeverAnswersCostsABoundedTime) {
  auto c = open();
  ASSERT_TRUE(c);
  // Takes the clipboard and then reads no events at all.
  xcb_connection_t* silent = xcb_connect(suite_.x()->name().c_str(), nullptr);
  const auto root = xcb_setup_roots_iterator(xcb_get_setup(silent)).data->root;
  const xcb_window_t w = xcb_generate_id(silent);
  xcb_create_window(silent, XCB_COPY_FROM_PARENT, w, root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  auto* a = xcb_intern_atom_reply(silent, xcb_intern_atom(silent, 0, 9, "CLIPBOARD"), nullptr);
  xcb_set_selection_owner(silent, w, a->atom, XCB_CURRENT_TIME);
  std::free(a);
  std::free(xcb_get_input_focus_reply(silent, xcb_get_input_focus(silent), nullptr));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c->read_all().empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3500ms);
  xcb_disconnect(silent);
}

TEST_F(X11Input, KeyCodeForVFollowsTheKeyboardMap) {
  auto keys = platform::x11::xtest_keyboard_paste();
  EXPECT_EQ(keys->keycode_for_v(), platform::x11::default_v_key);

  // Another layout: "v" on key 47, key 55 types "k".
  xcb_connection_t* c = xcb_connect(suite_.x()->name().c_str(), nullptr);
  auto* m = xcb_get_keyboard_mapping_reply(c, xcb_get_keyboard_mapping(c, 47, 9), nullptr);
  ASSERT_TRUE(m);
  const int per = m->keysyms_per_keycode;
  std::vector<xcb_keysym_t> syms(xcb_get_keyboard_mapping_keysyms(m), xcb_get_keyboard_mapping_keysyms(m) + per * 9);
  std::free(m);
  const auto original = syms;
  auto set = [&](int code, xcb_keysym_t lower, xcb_keysym_t upper) {
    syms[static_cast<std::size_t>((code - 47) * per)] = lower;
    syms[static_cast<std::size_t>((code - 47) * per + 1)] = upper;
  };
  set(47, 0x76, 0x56);
  set(55, 0x6b, 0x4b);
  auto apply = [&](const std::vector<xcb_keysym_t>& s) {
    xcb_change_keyboard_mapping(c, 9, 47, static_cast<std::uint8_t>(per), s.data());
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  };
  apply(syms);
  EXPECT_EQ(keys->keycode_for_v(), 47);
  apply(original);
  xcb_disconnect(c);
}

TEST_F(X11Input, PasteSendsControlVWithHeldModifiersLetGo) {
  auto c = open();
  ASSERT_TRUE(c);
  platform::testing::PasteTarget target("editor", ::getpid());
  target.activate();
  auto keys = platform::x11::xtest_keyboard_paste();
  const std::uint16_t v = keys->keycode_for_v();

  struct Case {
    bool terminal;
    std::uint16_t expected_state;  // at the V press
  };
  // This test consumes the count of our own keys as a key tap would.
  platform::x11::own_keys_consumer_started();
  for (const Case& k : {Case{false, XCB_MOD_MASK_CONTROL}, Case{true, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT}}) {
    (void)c->write(platform::clipboard::text_content(k.terminal ? "端末へ" : "エディタへ"));
    // The user still holds Alt (key 64) from the hotkey.
    xcb_connection_t* t = xcb_connect(suite_.x()->name().c_str(), nullptr);
    // Waits until the target has seen `n` key events in all.
    auto seen = [&](std::size_t n) {
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (target.keys().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      return target.keys().size() == n;
    };
    const auto start_keys = target.keys().size();
    xcb_test_fake_input(t, XCB_KEY_PRESS, 64, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(t, xcb_get_input_focus(t), nullptr));
    ASSERT_TRUE(seen(start_keys + 1));
    const auto before_keys = target.keys().size();
    const auto before_pasted = target.pasted().size();
    const auto pending = platform::x11::own_keys_pending();

    keys->post_paste(v, k.terminal);
    ASSERT_TRUE(target.wait_pasted(before_pasted + 1, base::testing::wait_limit));
    EXPECT_EQ(target.pasted().back(), k.terminal ? "端末へ" : "エディタへ");

    // Alt up, Control (+Shift) and V, then Alt down again; all announced.
    const std::size_t sent = k.terminal ? 8 : 6;
    EXPECT_EQ(platform::x11::own_keys_pending() - pending, sent);
    for (std::uint32_t i = 0; i < sent; ++i) EXPECT_TRUE(platform::x11::consume_own_key());
    ASSERT_TRUE(seen(before_keys + sent));
    const auto got = target.keys();
    EXPECT_FALSE(got[before_keys].press);
    EXPECT_EQ(got[before_keys].keycode, 64);
    bool saw_v = false;
    for (std::size_t i = before_keys; i < got.size(); ++i)
      if (got[i].press && got[i].keycode == v) {
        saw_v = true;
        EXPECT_EQ(got[i].state, k.expected_state);
      }
    EXPECT_TRUE(saw_v);
    EXPECT_TRUE(got.back().press);
    EXPECT_EQ(got.back().keycode, 64);
    xcb_test_fake_input(t, XCB_KEY_RELEASE, 64, XCB_CURRENT_TIME, XCB_WINDOW_NONE, 0, 0, 0);
    std::free(xcb_get_input_focus_reply(t, xcb_get_input_focus(t), nullptr));
    EXPECT_TRUE(seen(before_keys + sent + 1));
    xcb_disconnect(t);
  }
  EXPECT_FALSE(platform::x11::consume_own_key());
  platform::x11::own_keys_consumer_stopped();

  // With nothing consuming them, our keys are not counted: a tap started
  // later would take the user's keys for them.
  const auto before_pasted = target.pasted().size();
  keys->post_paste(v, false);
  ASSERT_TRUE(target.wait_pasted(before_pasted + 1, base::testing::wait_limit));
  EXPECT_EQ(platform::x11::own_keys_pending(), 0u);
}

TEST_F(X11Input, FrontWindowFromTheActiveWindowOrTheFocus) {
  auto front = platform::x11::x11_front_app();
  {
    platform::testing::PasteTarget a("エディタ", 4242, "gedit");
    a.activate();
    const auto w = front->frontmost();
    EXPECT_EQ(w.name, "エディタ");
    EXPECT_EQ(w.pid, 4242);
    EXPECT_EQ(w.instance, "gedit");
    EXPECT_EQ(w.class_name, "gedit");
  }
  // No active window: the top level that holds the focus.
  xcb_connection_t* c = xcb_connect(suite_.x()->name().c_str(), nullptr);
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 18, "_NET_ACTIVE_WINDOW"), nullptr);
  const auto root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_delete_property(c, root, r->atom);
  std::free(r);
  platform::testing::PasteTarget b("端末", 777, "xterm");
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, b.window(), XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  auto w = front->frontmost();
  EXPECT_EQ(w.name, "端末");
  EXPECT_EQ(w.pid, 777);
  // Nothing in front at all.
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  w = front->frontmost();
  EXPECT_EQ(w.name, "");
  EXPECT_FALSE(w.pid);
  xcb_disconnect(c);
}

// A clipboard manager as the desktop runs one: it owns CLIPBOARD_MANAGER and,
// asked to SAVE_TARGETS, copies the clipboard's text before it answers.
class FakeManager {
 public:
  explicit FakeManager(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    win_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, root_, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    manager_ = intern("CLIPBOARD_MANAGER");
    xcb_set_selection_owner(c_, win_, manager_, XCB_CURRENT_TIME);
    std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    thread_ = std::thread([this] { run(); });
  }
  ~FakeManager() {
    stop_ = true;
    thread_.join();
    xcb_disconnect(c_);
  }
  std::string kept() {
    std::lock_guard lock(mutex_);
    return kept_;
  }

 private:
  xcb_atom_t intern(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                    nullptr);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  xcb_generic_event_t* next(std::uint8_t type) {
    while (!stop_) {
      if (auto* ev = xcb_poll_for_event(c_)) {
        if ((ev->response_type & 0x7f) == type) return ev;
        std::free(ev);
        continue;
      }
      std::this_thread::sleep_for(5ms);
    }
    return nullptr;
  }
  void run() {
    while (auto* ev = next(XCB_SELECTION_REQUEST)) {
      auto request = *reinterpret_cast<xcb_selection_request_event_t*>(ev);
      std::free(ev);
      const xcb_atom_t keep = intern("KEPT");
      xcb_convert_selection(c_, win_, intern("CLIPBOARD"), intern("UTF8_STRING"), keep, XCB_CURRENT_TIME);
      xcb_flush(c_);
      auto* note = next(XCB_SELECTION_NOTIFY);
      if (!note) return;
      std::free(note);
      auto* r = xcb_get_property_reply(c_, xcb_get_property(c_, 1, win_, keep, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096),
                                       nullptr);
      if (r) {
        std::lock_guard lock(mutex_);
        kept_.assign(static_cast<const char*>(xcb_get_property_value(r)),
                     static_cast<std::size_t>(xcb_get_property_value_length(r)));
        std::free(r);
      }
      xcb_selection_notify_event_t done{};
      done.response_type = XCB_SELECTION_NOTIFY;
      done.requestor = request.requestor;
      done.selection = request.selection;
      done.target = request.target;
      done.property = request.property;
      done.time = request.time;
      xcb_send_event(c_, 0, request.requestor, 0, reinterpret_cast<const char*>(&done));
      xcb_flush(c_);
    }
  }

  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0, win_ = 0;
  xcb_atom_t manager_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::string kept_;
};

TEST_F(X11Input, AClipboardManagerIsHandedOurContent) {
  auto c = open();
  ASSERT_TRUE(c);
  (void)c->write(platform::clipboard::text_content("終了後も残す"));
  {
    FakeManager manager(suite_.x()->name());
    EXPECT_TRUE(c->hand_over(2s));
    EXPECT_EQ(manager.kept(), "終了後も残す");
  }
  // Content that is no longer ours is not handed over (once the other
  // application's copy has reached us).
  const auto before = c->change_count();
  xclip_put("UTF8_STRING", "他人の内容");
  ASSERT_TRUE(base::testing::eventually([&] { return c->change_count() != before; }));
  FakeManager manager(suite_.x()->name());
  EXPECT_FALSE(c->hand_over(500ms));
  EXPECT_EQ(manager.kept(), "");
}

TEST(TerminalClass, ByEitherPartWithoutCase) {
  struct Case {
    const char* instance;
    const char* class_name;
    bool terminal;
  };
  for (const auto& k : {Case{"xterm", "XTerm", true}, Case{"gnome-terminal-server", "Gnome-terminal", true},
                        Case{"kitty", "kitty", true}, Case{"", "Alacritty", true}, Case{"konsole", "", true},
                        Case{"gedit", "Gedit", false}, Case{"Navigator", "firefox", false}, Case{"", "", false},
                        Case{"xterminal-notes", "Notes", false}})
    EXPECT_EQ(platform::x11::is_terminal_class(k.instance, k.class_name), k.terminal) << k.instance << k.class_name;
}

}  // namespace
