#pragma once
// Xlib and its extension libraries, loaded on first use
// (base/loaded_library): the dictation hotkey and the screen layout need
// them, an idle program or one without a display does not. A missing
// library fails the action that wanted the display, with a log line naming
// it.
// Ours first: Xlib's macros (Status, None) would clash with our names.
#include "base/loaded_library.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xinerama.h>
#include <X11/extensions/Xrandr.h>

namespace platform::x11 {

#define QUELLON_X11_FUNCTIONS(X)                                                                          \
  X(XOpenDisplay) X(XCloseDisplay) X(XFlush) X(XSync) X(XPending) X(XNextEvent) X(XGetEventData)          \
  X(XFreeEventData) X(XQueryExtension) X(XQueryPointer) X(XFree) X(XRefreshKeyboardMapping) X(XkbGetMap) \
  X(XkbGetNames) X(XkbFreeKeyboard) X(XkbKeycodeToKeysym) X(XkbKeysymToModifiers)
#define QUELLON_XI_FUNCTIONS(X) X(XIQueryVersion) X(XISelectEvents) X(XIGrabKeycode) X(XIUngrabKeycode)
#define QUELLON_XRANDR_FUNCTIONS(X) X(XRRQueryExtension) X(XRRQueryVersion) X(XRRGetMonitors) X(XRRFreeMonitors)
#define QUELLON_XINERAMA_FUNCTIONS(X) X(XineramaQueryExtension) X(XineramaIsActive) X(XineramaQueryScreens)

struct X11Api {
  QUELLON_LIBRARY_TABLE(QUELLON_X11_FUNCTIONS)
};
struct XiApi {
  QUELLON_LIBRARY_TABLE(QUELLON_XI_FUNCTIONS)
};
struct XrandrApi {
  QUELLON_LIBRARY_TABLE(QUELLON_XRANDR_FUNCTIONS)
};
struct XineramaApi {
  QUELLON_LIBRARY_TABLE(QUELLON_XINERAMA_FUNCTIONS)
};

inline base::Result<const X11Api*> x11_library() { return base::loaded_library::table<X11Api>("libX11.so.6"); }
inline base::Result<const XiApi*> xi_library() { return base::loaded_library::table<XiApi>("libXi.so.6"); }
inline base::Result<const XrandrApi*> xrandr_library() {
  return base::loaded_library::table<XrandrApi>("libXrandr.so.2");
}
inline base::Result<const XineramaApi*> xinerama_library() {
  return base::loaded_library::table<XineramaApi>("libXinerama.so.1");
}

}  // namespace platform::x11
