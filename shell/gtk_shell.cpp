#include "shell/gtk_shell.hpp"

#include <algorithm>
#include <utility>

#include <glib.h>
#include <jsc/jsc.h>

#include "base/log.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/bridge.hpp"
#include "shell/embedded_ui.hpp"
#include "shell/gtk_shell_impl.hpp"

namespace shell {

namespace fs = std::filesystem;

namespace {

base::Err<std::string> no_window(const std::string& label) { return base::err("window not found: " + label); }

base::Err<std::string> stopped_error() { return base::err(std::string("the window system has stopped")); }

gboolean run_function(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_function(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// JSON text as a JavaScript expression: non-ASCII escaped, so no line
// separator or other character can end the expression early.
std::string js_value(const Json& value) { return value.dump(-1, ' ', true, Json::error_handler_t::replace); }

// The script that hands call `id`'s answer to its page: `answer` is either a
// JavaScript expression (js_value) or, with `json_text`, JSON text written by
// our own writers. JSON is valid JavaScript; the two line separators are
// escaped anyway, as js_value does, for engines that still end a string
// literal at them. A large answer makes as large a script, which has memory
// of its own like the answer.
base::LargeText reply_script(long long id, bool ok, std::string_view answer, bool json_text) {
  const std::string head =
      "window.__quellon_reply && window.__quellon_reply(" + std::to_string(id) + (ok ? ",true," : ",false,");
  base::LargeText script;
  script.reserve(head.size() + answer.size() + 1);
  script += head;
  std::size_t run = 0;
  for (std::size_t i = 0; json_text && i + 2 < answer.size(); ++i) {
    if (answer[i] == '\xE2' && answer[i + 1] == '\x80' && (answer[i + 2] == '\xA8' || answer[i + 2] == '\xA9')) {
      script += answer.substr(run, i - run);
      script += answer[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
      run = i + 1;
    }
  }
  script += answer.substr(run);
  script += ")";
  return script;
}

fs::path default_web_dir(const char* base) { return fs::path(base) / "quellon" / "webkit"; }

}  // namespace

// ---- main loop --------------------------------------------------------------

void GtkShell::Impl::invoke_on_main(std::function<void()> fn) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_function, new std::function<void()>(std::move(fn)),
                             delete_function);
}

void GtkShell::Impl::idle_on_main(std::function<void()> fn) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_function, new std::function<void()>(std::move(fn)), delete_function);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

bool gtk_display_available() { return gtk_init_check(nullptr, nullptr); }

UiSource embedded_ui_source() {
  return [](std::string_view path) -> std::optional<UiFile> {
    const auto* file = embedded_ui::find(path);
    if (!file) return std::nullopt;
    auto bytes = embedded_ui::decompress(*file);
    if (!bytes) return std::nullopt;
    return UiFile{std::move(*bytes), file->mime_type};
  };
}

GtkShell::Impl::Impl(GtkShell& self, GtkShellOptions o) : self(self), options(std::move(o)) {
  main_thread = std::this_thread::get_id();
  if (!options.ui) options.ui = embedded_ui_source();
  scope = options.asset_scope ? *options.asset_scope : default_asset_scope();
  csp = options.content_security_policy ? *options.content_security_policy : configured_content_security_policy();
  ipc = options.ipc;
  loop = g_main_loop_new(nullptr, FALSE);

  fs::path data = options.web_data_dir ? *options.web_data_dir : default_web_dir(g_get_user_data_dir());
  fs::path cache = options.web_cache_dir ? *options.web_cache_dir : default_web_dir(g_get_user_cache_dir());
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_schemes();
}

GtkShell::Impl::~Impl() {
  while (!windows.empty()) (void)destroy(windows.begin()->first);
  g_object_unref(context);
  g_main_loop_unref(loop);
}

GtkWindowRecord* GtkShell::Impl::find(const std::string& label) const {
  auto it = windows.find(label);
  return it == windows.end() ? nullptr : it->second.get();
}

GtkShell::GtkShell(GtkShellOptions options) : impl_(std::make_unique<Impl>(*this, std::move(options))) {
  // Shell::on_main_thread() names the thread that drains the common loop;
  // ours is the GTK thread, which is this one.
  loop().run_pending();
}

GtkShell::~GtkShell() = default;

void GtkShell::set_ipc_handler(IpcHandler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->ipc = std::move(handler);
}

void GtkShell::post(std::function<void()> fn) { Impl::idle_on_main(std::move(fn)); }

// The common loop keeps the run-event order (ready first, exit last, both on
// this thread); the GTK loop runs inside it as the one long task after ready.
int GtkShell::run() {
  loop().post([this] {
    loop().post([this] {
      bool skip;
      {
        std::lock_guard lock(impl_->mutex);
        skip = impl_->exit_requested;
      }
      if (!skip) {
        // A quit that arrives between the check and entering the loop would
        // be lost; this first idle turn looks again.
        Impl::idle_on_main([impl = impl_.get()] {
          std::lock_guard lock(impl->mutex);
          if (impl->exit_requested) g_main_loop_quit(impl->loop);
        });
        g_main_loop_run(impl_->loop);
      }
      // From now on workers get an answer instead of waiting for a loop that
      // no longer turns; what they queued just before is still run.
      impl_->stopped = true;
      for (int i = 0; i < 1000 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
      int code;
      {
        std::lock_guard lock(impl_->mutex);
        code = impl_->exit_code;
      }
      Shell::request_exit(code);
    });
  });
  int code = Shell::run();
  impl_->stopped = true;  // also when the loop never started
  return code;
}

void GtkShell::request_exit(int code) {
  {
    std::lock_guard lock(impl_->mutex);
    if (!impl_->exit_requested) {
      impl_->exit_requested = true;
      impl_->exit_code = code;
    }
  }
  Shell::request_exit(code);
  g_main_loop_quit(impl_->loop);
}

// ---- windows ----------------------------------------------------------------

base::Status<> GtkShell::create_window(const WindowOptions& o) {
  return impl_->sync(
      [&]() -> base::Status<> {
        if (o.label.empty()) return base::err(std::string("a window needs a label"));
        if (impl_->find(o.label)) return base::err("a window with the label `" + o.label + "` already exists");
        auto w = std::make_unique<GtkWindowRecord>();
        w->label = o.label;
        w->url = o.url;
        w->serial = impl_->next_serial++;
        w->impl = impl_.get();

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(window), o.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(window), std::max(o.width, o.min_width),
                                    std::max(o.height, o.min_height));
        if (o.min_width || o.min_height) {
          GdkGeometry hints{};
          hints.min_width = static_cast<int>(o.min_width);
          hints.min_height = static_cast<int>(o.min_height);
          gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
        }
        gtk_window_set_resizable(GTK_WINDOW(window), o.resizable);
        gtk_window_set_decorated(GTK_WINDOW(window), o.decorations);
        gtk_window_set_keep_above(GTK_WINDOW(window), o.always_on_top);
        gtk_window_set_focus_on_map(GTK_WINDOW(window), o.focus);

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler(content, "ipc");
        WebKitSettings* settings = webkit_settings_new();
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
        webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        // Our pages never go back to an earlier page: keeping them alive
        // would only cost memory.
        webkit_settings_set_enable_page_cache(settings, FALSE);
        // Our pages are documents and forms: drawing them without the GPU
        // keeps the OpenGL stack (with a software renderer, a whole compiler)
        // out of both processes.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        // Every window's page runs in one web process: a view made related to
        // an existing one shares its process (the context alone would start
        // one per view).
        WebKitWebView* related = impl_->windows.empty() ? nullptr : impl_->windows.begin()->second->view;
        auto* view = WEBKIT_WEB_VIEW(
            related ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", content,
                                   "settings", settings, nullptr)
                    : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context, "user-content-manager",
                                   content, "settings", settings, nullptr));
        g_object_unref(content);
        g_object_unref(settings);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
        // A window that cannot be resized takes its size from its content,
        // and a web view asks for at least 200 points of height: the
        // small windows (432 x 104 and the like) would grow to that. Their
        // view asks for exactly the window's size instead.
        if (!o.resizable)
          gtk_widget_set_size_request(GTK_WIDGET(view), static_cast<int>(std::max(o.width, o.min_width)),
                                      static_cast<int>(std::max(o.height, o.min_height)));
        w->window = window;
        w->view = view;
        impl_->connect_signals(*w);

        auto* record = w.get();
        impl_->windows.emplace(o.label, std::move(w));
        record->sink = attach_sink(o.label, [impl = impl_.get(), label = o.label, serial = record->serial](
                                                const std::string& event, const Json& payload) {
          impl->deliver_event(label, serial, event, payload);
        });
        webkit_web_view_load_uri(view, app_url(o.url, o.label).c_str());
        gtk_widget_show(GTK_WIDGET(view));
        if (o.visible) gtk_widget_show(window);
        if (o.visible && o.focus) gtk_window_present(GTK_WINDOW(window));
        return base::ok_status();
      },
      stopped_error);
}

namespace {

WindowInfo info_of(const GtkWindowRecord& w) {
  WindowInfo info;
  info.label = w.label;
  const char* title = gtk_window_get_title(GTK_WINDOW(w.window));
  info.title = title ? title : "";
  info.url = w.url;
  int x = 0, y = 0, width = 0, height = 0;
  gtk_window_get_position(GTK_WINDOW(w.window), &x, &y);
  gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
  info.geometry = {x - w.inset, y - w.inset, static_cast<unsigned>(width + 2 * w.inset),
                   static_cast<unsigned>(height + 2 * w.inset)};
  info.visible = gtk_widget_get_visible(w.window);
  info.focused = gtk_window_is_active(GTK_WINDOW(w.window));
  return info;
}

}  // namespace

std::vector<WindowInfo> GtkShell::windows() const {
  return impl_->sync(
      [&] {
        std::vector<WindowInfo> out;
        for (const auto& [label, w] : impl_->windows) out.push_back(info_of(*w));
        return out;
      },
      [] { return std::vector<WindowInfo>{}; });
}

std::optional<WindowInfo> GtkShell::window(const std::string& label) const {
  return impl_->sync(
      [&]() -> std::optional<WindowInfo> {
        auto* w = impl_->find(label);
        if (!w) return std::nullopt;
        return info_of(*w);
      },
      [] { return std::optional<WindowInfo>{}; });
}

// Runs `op` on the window `label` on the main thread.
template <class Op>
static base::Status<> with_window(GtkShell::Impl& impl, const std::string& label, Op op) {
  return impl.sync(
      [&]() -> base::Status<> {
        auto* w = impl.find(label);
        if (!w) return no_window(label);
        op(*w);
        return base::ok_status();
      },
      stopped_error);
}

base::Status<> GtkShell::show_window(const std::string& label) {
  return with_window(*impl_, label, [](GtkWindowRecord& w) { gtk_widget_show(w.window); });
}

base::Status<> GtkShell::hide_window(const std::string& label) {
  return with_window(*impl_, label, [](GtkWindowRecord& w) { gtk_widget_hide(w.window); });
}

base::Status<> GtkShell::focus_window(const std::string& label) {
  return with_window(*impl_, label, [](GtkWindowRecord& w) { gtk_window_present(GTK_WINDOW(w.window)); });
}

base::Status<> GtkShell::set_geometry(const std::string& label, const Geometry& g) {
  return with_window(*impl_, label, [&](GtkWindowRecord& w) {
    const int width = std::max(1, static_cast<int>(g.width) - 2 * w.inset);
    const int height = std::max(1, static_cast<int>(g.height) - 2 * w.inset);
    // A window that cannot be resized takes its size from what its content
    // asks for (see create_window), so the content is asked for the new size.
    if (!gtk_window_get_resizable(GTK_WINDOW(w.window))) {
      gtk_widget_set_size_request(GTK_WIDGET(w.view), width + 2 * w.inset, height + 2 * w.inset);
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(w.window));
      if (child && child != GTK_WIDGET(w.view)) gtk_widget_set_size_request(child, width, height);
      gtk_window_set_default_size(GTK_WINDOW(w.window), width, height);
    }
    gtk_window_move(GTK_WINDOW(w.window), g.x + w.inset, g.y + w.inset);
    gtk_window_resize(GTK_WINDOW(w.window), width, height);
  });
}

std::optional<Monitor> GtkShell::primary_monitor() const {
  return impl_->sync(
      []() -> std::optional<Monitor> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display) return std::nullopt;
        GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
        if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return std::nullopt;
        GdkRectangle area;
        gdk_monitor_get_geometry(monitor, &area);
        int scale = gdk_monitor_get_scale_factor(monitor);
        return Monitor{area.x * scale, area.y * scale, static_cast<unsigned>(area.width * scale),
                       static_cast<unsigned>(area.height * scale), static_cast<double>(scale)};
      },
      [] { return std::optional<Monitor>{}; });
}

bool GtkShell::composited() const {
  return impl_->sync(
      []() -> bool {
        GdkScreen* screen = gdk_screen_get_default();
        return screen && gdk_screen_is_composited(screen);
      },
      [] { return true; });
}

namespace {

// Without a compositor nothing shows through a window: what the page leaves
// transparent would be black. The view is drawn on the page's own colour,
// and shifted inside a window that is `margin` smaller on every side, so
// only what the page draws is on the screen.
void draw_opaque(GtkWindowRecord& w, const WindowStyle& style) {
  GdkRGBA solid{((style.backdrop >> 16) & 0xff) / 255.0, ((style.backdrop >> 8) & 0xff) / 255.0,
                (style.backdrop & 0xff) / 255.0, 1.0};
  webkit_web_view_set_background_color(w.view, &solid);
  const int margin = static_cast<int>(style.margin);
  GtkWidget* view = GTK_WIDGET(w.view);
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(w.window), &width, &height);
  if (margin == 0 || w.inset != 0 || width <= 2 * margin || height <= 2 * margin) return;
  g_object_ref(view);
  gtk_container_remove(GTK_CONTAINER(w.window), view);
  GtkWidget* frame = gtk_layout_new(nullptr, nullptr);
  gtk_widget_set_size_request(view, width, height);
  gtk_layout_put(GTK_LAYOUT(frame), view, -margin, -margin);
  gtk_widget_set_size_request(frame, width - 2 * margin, height - 2 * margin);
  gtk_container_add(GTK_CONTAINER(w.window), frame);
  gtk_widget_show(frame);
  g_object_unref(view);
  w.inset = margin;
  gtk_window_set_default_size(GTK_WINDOW(w.window), width - 2 * margin, height - 2 * margin);
  gtk_window_resize(GTK_WINDOW(w.window), width - 2 * margin, height - 2 * margin);
}

}  // namespace

base::Status<> GtkShell::set_window_style(const std::string& label, const WindowStyle& style) {
  return impl_->sync(
      [&]() -> base::Status<> {
        auto* w = impl_->find(label);
        if (!w) return no_window(label);
        if (style.transparent) {
          if (gtk_widget_get_realized(w->window)) return base::err("window already shown: " + label);
          GdkScreen* screen = gtk_widget_get_screen(w->window);
          GdkVisual* rgba = gdk_screen_get_rgba_visual(screen);
          if (rgba && gdk_screen_is_composited(screen)) {
            gtk_widget_set_visual(w->window, rgba);
            gtk_widget_set_app_paintable(w->window, TRUE);
            GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(w->view, &clear);
          } else {
            draw_opaque(*w, style);
          }
        }
        if (style.all_workspaces)
          gtk_window_stick(GTK_WINDOW(w->window));
        else
          gtk_window_unstick(GTK_WINDOW(w->window));
        gtk_window_set_accept_focus(GTK_WINDOW(w->window), style.takes_focus);
        if (style.click_through) {
          cairo_region_t* nothing = cairo_region_create();
          gtk_widget_input_shape_combine_region(w->window, nothing);
          cairo_region_destroy(nothing);
        }
        return base::ok_status();
      },
      stopped_error);
}

base::Status<> GtkShell::request_close(const std::string& label) {
  return impl_->sync(
      [&]() -> base::Status<> {
        if (!impl_->find(label)) return no_window(label);
        // The handler may hide the window itself (the main window does).
        if (dispatch_window_event(label, WindowEvent::close_requested)) return base::ok_status();
        return impl_->destroy(label);
      },
      stopped_error);
}

base::Status<> GtkShell::destroy_window(const std::string& label) {
  return impl_->sync([&] { return impl_->destroy(label); }, stopped_error);
}

base::Status<> GtkShell::Impl::destroy(const std::string& label) {
  auto it = windows.find(label);
  if (it == windows.end()) return no_window(label);
  std::unique_ptr<GtkWindowRecord> w = std::move(it->second);
  windows.erase(it);
  self.detach_sink(w->sink);
  leave_live_pages(*w);
  g_signal_handlers_disconnect_by_data(w->window, w.get());
  g_signal_handlers_disconnect_by_data(w->view, w.get());
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_user_content_manager(w->view), w.get());
  gtk_widget_destroy(w->window);
  self.dispatch_window_event(label, WindowEvent::destroyed);
  return base::ok_status();
}

// ---- signals ------------------------------------------------------------------

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkWindowRecord*>(data);
  std::string label = w->label;
  auto* impl = w->impl;
  if (!impl->dispatch(label, WindowEvent::close_requested)) (void)impl->destroy(label);
  return TRUE;  // destroyed by us, or kept by the handler
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkWindowRecord*>(data);
  w->impl->dispatch(w->label, WindowEvent::focused);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<GtkWindowRecord*>(data);
  w->impl->dispatch(w->label, WindowEvent::blurred);
  return FALSE;
}

gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
  auto* w = static_cast<GtkWindowRecord*>(data);
  Geometry now{event->x, event->y, static_cast<unsigned>(event->width), static_cast<unsigned>(event->height)};
  Geometry before = w->last;
  w->last = now;
  std::string label = w->label;
  auto* impl = w->impl;
  if (now.x != before.x || now.y != before.y) impl->dispatch(label, WindowEvent::moved);
  if (now.width != before.width || now.height != before.height) impl->dispatch(label, WindowEvent::resized);
  return FALSE;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* message, gpointer data) {
  auto* w = static_cast<GtkWindowRecord*>(data);
  w->impl->on_message(*w, message);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<GtkWindowRecord*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) w->impl->on_page_loaded(*w);
}

bool is_http(std::string_view uri) { return uri.substr(0, 7) == "http://" || uri.substr(0, 8) == "https://"; }

// Where a page may go: only inside the app scheme. A web address is handed to
// the desktop's browser instead; everything else is refused.
bool keep_inside(const char* uri_text) {
  std::string_view uri = uri_text ? uri_text : "";
  if (is_app_url(uri)) return true;
  if (is_http(uri)) {
    if (auto opened = run_opener(std::string(uri)); !opened)
      base::log::warn("could not open a web address: " + opened.error());
  }
  return false;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // Pages open no windows of their own; the backend makes every window.
    (void)keep_inside(uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (keep_inside(uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
  (void)keep_inside(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
  return nullptr;
}

}  // namespace

void GtkShell::Impl::connect_signals(GtkWindowRecord& w) {
  g_signal_connect(w.window, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(w.window, "focus-in-event", G_CALLBACK(on_focus_in), &w);
  g_signal_connect(w.window, "focus-out-event", G_CALLBACK(on_focus_out), &w);
  g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), &w);
  g_signal_connect(webkit_web_view_get_user_content_manager(w.view), "script-message-received::ipc",
                   G_CALLBACK(on_script_message), &w);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "create", G_CALLBACK(on_create), &w);
}

// ---- IPC and events -------------------------------------------------------------

// Every load of the view is a page of its own and takes the window: the
// desktop window loaded again (its page's button reloads it) is where the
// user works now. A browser tab that takes the window later replaces it: the
// page is told, and its calls and events stop here.
void GtkShell::Impl::on_page_loaded(GtkWindowRecord& w) {
  leave_live_pages(w);
  w.page = "window-" + std::to_string(w.serial) + "-" + std::to_string(++w.loads);
  auto replaced = [this, token = std::weak_ptr<int>(alive), label = w.label, serial = w.serial, page = w.page] {
    idle_on_main([this, token, label, serial, page] {
      if (!token.lock()) return;
      auto* now = find(label);
      if (!now || now->serial != serial || now->page != page) return;
      now->membership.reset();
      evaluate(*now, "window.__quellon_replaced && window.__quellon_replaced()");
    });
  };
  w.membership = self.pages().join(w.label, w.page, true, std::move(replaced));
}

void GtkShell::Impl::leave_live_pages(GtkWindowRecord& w) {
  if (w.membership) self.pages().leave(*std::exchange(w.membership, std::nullopt));
}

void GtkShell::Impl::on_message(GtkWindowRecord& w, WebKitJavascriptResult* message) {
  // Only our own document may call: navigation is locked to the app scheme,
  // and this holds even if something slipped past it.
  const char* page = webkit_web_view_get_uri(w.view);
  if (!page || !is_app_url(page)) return;
  JSCValue* value = webkit_javascript_result_get_js_value(message);
  // The call's id is read from the value itself, so that a call too deep to
  // turn into text (or to read back with the bridge's nesting limit) is still
  // answered rather than left waiting.
  std::optional<long long> id;
  if (jsc_value_is_object(value)) {
    JSCValue* id_value = jsc_value_object_get_property(value, "id");
    if (id_value && jsc_value_is_number(id_value)) {
      const double n = jsc_value_to_double(id_value);
      if (n == static_cast<double>(static_cast<long long>(n))) id = static_cast<long long>(n);
    }
    if (id_value) g_object_unref(id_value);
  }
  if (!id) return;
  const long long call_id = *id;
  std::string label = w.label;
  std::uint64_t serial = w.serial;
  if (!self.pages().live(label, w.page)) {
    reply(label, serial, reply_script(call_id, false, js_value(Json(page_replaced_text)), false).view());
    return;
  }
  char* raw = jsc_value_to_json(value, 0);
  std::optional<std::string> text;
  if (raw) text = raw;
  g_free(raw);
  if (!text) {
    reply(label, serial, reply_script(call_id, false, js_value(Json("invalid arguments: not representable as JSON")), false).view());
    return;
  }
  auto parsed = base::json::parse_owned(std::move(*text), {.max_depth = max_ipc_depth});
  if (!parsed) {
    reply(label, serial, reply_script(call_id, false, js_value(Json("invalid arguments: " + parsed.error())), false).view());
    return;
  }
  Json call = std::move(*parsed);
  if (!call.is_object()) return;
  if (!call.contains("cmd") || !call["cmd"].is_string()) {
    reply(label, serial, reply_script(call_id, false, js_value(Json("the call names no command")), false).view());
    return;
  }
  Json args = call.contains("args") ? std::move(call["args"]) : Json::object();
  if (!args.is_object()) args = Json::object();
  IpcHandler handler;
  {
    std::lock_guard lock(mutex);
    handler = ipc;
  }
  if (!handler) {
    reply(label, serial, reply_script(call_id, false, js_value(Json("no command handler")), false).view());
    return;
  }
  // The answer may come from any thread and after the window is gone; it is
  // delivered on the main thread to the same view or dropped.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  IpcReply respond([this, token = std::weak_ptr<int>(alive), label, serial, id = call_id, answered](
                       bool ok, Json result, std::optional<base::LargeText> text) {
    if (answered->exchange(true)) return;
    // The script is written on the answering thread; the main thread only
    // hands it to the view. The answer's own text goes here, the script's
    // once the view has it.
    auto script = std::make_shared<base::LargeText>(text ? reply_script(id, ok, text->view(), true)
                                                         : reply_script(id, ok, js_value(result), false));
    text.reset();
    idle_on_main([this, token, label, serial, script] {
      if (token.lock()) reply(label, serial, script->view());
    });
  });
  handler(label, w.page, call["cmd"].get<std::string>(), std::move(args), std::move(respond));
}

void GtkShell::Impl::reply(const std::string& label, std::uint64_t serial, std::string_view script) {
  auto* w = find(label);
  if (!w || w->serial != serial) return;
  evaluate(*w, script);
}

void GtkShell::Impl::deliver_event(const std::string& label, std::uint64_t serial, const std::string& event,
                                   const Json& payload) {
  std::string script =
      "window.__quellon_event && window.__quellon_event(" + js_value(Json(event)) + "," + js_value(payload) + ")";
  auto run = [this, token = std::weak_ptr<int>(alive), label, serial, script] {
    if (!token.lock()) return;
    auto* w = find(label);
    // A page that a browser tab replaced hears nothing more.
    if (w && w->serial == serial && self.pages().live(label, w->page)) evaluate(*w, script);
  };
  // In order with other work of the main thread, also when emitted there.
  idle_on_main(std::move(run));
}

void GtkShell::Impl::evaluate(GtkWindowRecord& w, std::string_view script) {
  webkit_web_view_evaluate_javascript(w.view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkShell::evaluate_script(const std::string& label, const std::string& script,
                               std::function<void(base::Result<Json>)> done) {
  Impl::idle_on_main([impl = impl_.get(), token = std::weak_ptr<int>(impl_->alive), label, script,
                      done = std::move(done)]() mutable {
    if (!token.lock()) {
      done(base::err(std::string("the window system has stopped")));
      return;
    }
    auto* w = impl->find(label);
    if (!w) {
      done(no_window(label));
      return;
    }
    auto* holder = new std::function<void(base::Result<Json>)>(std::move(done));
    webkit_web_view_evaluate_javascript(
        w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::function<void(base::Result<Json>)>> finish(
              static_cast<std::function<void(base::Result<Json>)>*>(data));
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (!value) {
            std::string message = error ? error->message : "evaluation failed";
            g_clear_error(&error);
            (*finish)(base::err(message));
            return;
          }
          Json out = nullptr;
          if (!jsc_value_is_undefined(value)) {
            char* text = jsc_value_to_json(value, 0);
            out = Json::parse(text ? text : "null", nullptr, false);
            g_free(text);
          }
          g_object_unref(value);
          (*finish)(std::move(out));
        },
        holder);
  });
}

}  // namespace shell
