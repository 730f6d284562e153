#pragma once
// XCB and the extension libraries the clipboard, the synthetic paste, the
// front window and the window titles use, loaded on first use
// (base/loaded_library): an idle program or one without a display never
// maps them. A missing library fails the action that wanted the display,
// with a text naming it.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>
#include <xcb/xtest.h>

#include "base/loaded_library.hpp"

namespace platform::x11 {

#define QUELLON_XCB_FUNCTIONS(X) \
  X(xcb_change_property) \
  X(xcb_change_window_attributes) \
  X(xcb_connect) \
  X(xcb_connection_has_error) \
  X(xcb_convert_selection) \
  X(xcb_create_window) \
  X(xcb_delete_property) \
  X(xcb_disconnect) \
  X(xcb_flush) \
  X(xcb_generate_id) \
  X(xcb_get_atom_name) \
  X(xcb_get_atom_name_name) \
  X(xcb_get_atom_name_name_length) \
  X(xcb_get_atom_name_reply) \
  X(xcb_get_file_descriptor) \
  X(xcb_get_input_focus) \
  X(xcb_get_input_focus_reply) \
  X(xcb_get_keyboard_mapping) \
  X(xcb_get_keyboard_mapping_keysyms) \
  X(xcb_get_keyboard_mapping_keysyms_length) \
  X(xcb_get_keyboard_mapping_reply) \
  X(xcb_get_maximum_request_length) \
  X(xcb_get_modifier_mapping) \
  X(xcb_get_modifier_mapping_keycodes) \
  X(xcb_get_modifier_mapping_reply) \
  X(xcb_get_property) \
  X(xcb_get_property_reply) \
  X(xcb_get_property_value) \
  X(xcb_get_property_value_length) \
  X(xcb_get_selection_owner) \
  X(xcb_get_selection_owner_reply) \
  X(xcb_get_setup) \
  X(xcb_get_window_attributes) \
  X(xcb_get_window_attributes_reply) \
  X(xcb_intern_atom) \
  X(xcb_intern_atom_reply) \
  X(xcb_poll_for_event) \
  X(xcb_poll_for_queued_event) \
  X(xcb_query_extension) \
  X(xcb_query_extension_reply) \
  X(xcb_query_keymap) \
  X(xcb_query_keymap_reply) \
  X(xcb_query_tree) \
  X(xcb_query_tree_children) \
  X(xcb_query_tree_children_length) \
  X(xcb_query_tree_reply) \
  X(xcb_screen_next) \
  X(xcb_send_event) \
  X(xcb_set_selection_owner) \
  X(xcb_setup_roots_iterator)

#define QUELLON_XCB_XFIXES_FUNCTIONS(X) \
  X(xcb_xfixes_query_version) \
  X(xcb_xfixes_query_version_reply) \
  X(xcb_xfixes_select_selection_input)

#define QUELLON_XCB_XTEST_FUNCTIONS(X) \
  X(xcb_test_fake_input)

struct XcbApi {
  QUELLON_LIBRARY_TABLE(QUELLON_XCB_FUNCTIONS)
};
struct XcbXfixesApi {
  QUELLON_LIBRARY_TABLE(QUELLON_XCB_XFIXES_FUNCTIONS)
};
struct XcbXtestApi {
  QUELLON_LIBRARY_TABLE(QUELLON_XCB_XTEST_FUNCTIONS)
};

inline base::Result<const XcbApi*> xcb_library() { return base::loaded_library::table<XcbApi>("libxcb.so.1"); }
inline base::Result<const XcbXfixesApi*> xcb_xfixes_library() {
  return base::loaded_library::table<XcbXfixesApi>("libxcb-xfixes.so.0");
}
inline base::Result<const XcbXtestApi*> xcb_xtest_library() {
  return base::loaded_library::table<XcbXtestApi>("libxcb-xtest.so.0");
}

// XCB together with one of its extension libraries, both loaded.
template <typename Extension>
struct XcbWith {
  const XcbApi& xcb;
  const Extension& extension;
};

// Both libraries, or why they cannot be used, naming the one that did not
// load.
template <typename Extension>
base::Result<XcbWith<Extension>> xcb_with(const base::Result<const Extension*>& extension) {
  auto core = xcb_library();
  if (!core) return base::err(core.error());
  if (!extension) return base::err(extension.error());
  return XcbWith<Extension>{**core, **extension};
}

}  // namespace platform::x11
