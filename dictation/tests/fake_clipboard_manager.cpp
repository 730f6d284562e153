// Test program: a clipboard manager reduced to what an exiting application
// asks of one. It owns CLIPBOARD_MANAGER and, when asked to SAVE_TARGETS,
// copies every form the clipboard's owner offers, becomes the clipboard's
// owner with that copy and says it is done. "ready" on standard output once
// it owns CLIPBOARD_MANAGER, "saved" after each copy. Runs until killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <xcb/xcb.h>

#include "platform/x11/clipboard.hpp"

namespace {

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
  const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
  std::free(r);
  return a;
}

void say(const char* line) {
  std::fputs(line, stdout);
  std::fflush(stdout);
}

}  // namespace

int main() {
  std::string why;
  auto board = platform::clipboard::x11_clipboard(why);
  if (!board) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 1;
  }
  int screen_number = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen_number);
  if (xcb_connection_has_error(c)) return 1;
  auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; it.rem && i < screen_number; ++i) xcb_screen_next(&it);
  const xcb_atom_t manager = intern(c, "CLIPBOARD_MANAGER");
  const xcb_atom_t save_targets = intern(c, "SAVE_TARGETS");
  const xcb_window_t win = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, it.data->root, -1, -1, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    it.data->root_visual, 0, nullptr);
  xcb_set_selection_owner(c, win, manager, XCB_CURRENT_TIME);
  auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, manager), nullptr);
  const bool ours = owner && owner->owner == win;
  std::free(owner);
  if (!ours) return 1;
  say("ready\n");

  while (auto* ev = xcb_wait_for_event(c)) {
    if ((ev->response_type & 0x7f) == XCB_SELECTION_REQUEST) {
      auto* r = reinterpret_cast<xcb_selection_request_event_t*>(ev);
      bool saved = false;
      if (r->selection == manager && r->target == save_targets) {
        // The requestor serves its content while it waits for this answer.
        auto content = board->read_all();
        if (!content.empty()) {
          (void)board->write(std::move(content));
          saved = !board->owned_content().empty();
        }
      }
      const xcb_atom_t property = r->property == XCB_ATOM_NONE ? r->target : r->property;
      if (saved)
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, r->requestor, property, XCB_ATOM_ATOM, 32, 0, nullptr);
      xcb_selection_notify_event_t n{};
      n.response_type = XCB_SELECTION_NOTIFY;
      n.time = r->time;
      n.requestor = r->requestor;
      n.selection = r->selection;
      n.target = r->target;
      n.property = saved ? property : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
      xcb_send_event(c, 0, r->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&n));
      xcb_flush(c);
      if (saved) say("saved\n");
    }
    std::free(ev);
  }
  return 0;
}
