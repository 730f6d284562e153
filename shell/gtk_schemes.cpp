// The two URI schemes of the windows: the app scheme serves the UI files with
// the document's Content-Security-Policy as a response header; the asset
// scheme serves local files inside the asset scope, with byte ranges so the
// audio element can seek.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <gio/gio.h>
#include <libsoup/soup.h>

#include "base/log.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/gtk_shell_impl.hpp"

// A stream over one byte range of an open file, read with pread, so a range
// of a long recording is served without loading the file.
struct QuellonRangeStream {
  GInputStream parent;
  int fd;
  guint64 offset;
  guint64 remaining;
};
struct QuellonRangeStreamClass {
  GInputStreamClass parent_class;
};

G_DEFINE_TYPE(QuellonRangeStream, quellon_range_stream, G_TYPE_INPUT_STREAM)

static gssize quellon_range_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                                        GError** error) {
  auto* self = reinterpret_cast<QuellonRangeStream*>(stream);
  gsize wanted = static_cast<gsize>(std::min<guint64>(count, self->remaining));
  if (wanted == 0) return 0;
  ssize_t n;
  do {
    n = pread(self->fd, buffer, wanted, static_cast<off_t>(self->offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    int e = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(e), g_strerror(e));
    return -1;
  }
  self->offset += static_cast<guint64>(n);
  self->remaining -= static_cast<guint64>(n);
  return n;
}

static gboolean quellon_range_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<QuellonRangeStream*>(stream);
  if (self->fd >= 0) close(self->fd);
  self->fd = -1;
  return TRUE;
}

static void quellon_range_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<QuellonRangeStream*>(object);
  if (self->fd >= 0) close(self->fd);
  G_OBJECT_CLASS(quellon_range_stream_parent_class)->finalize(object);
}

static void quellon_range_stream_class_init(QuellonRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = quellon_range_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = quellon_range_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = quellon_range_stream_close;
}

static void quellon_range_stream_init(QuellonRangeStream* self) { self->fd = -1; }

// Takes ownership of `fd`.
static GInputStream* range_stream_new(int fd, guint64 offset, guint64 length) {
  auto* self = static_cast<QuellonRangeStream*>(g_object_new(quellon_range_stream_get_type(), nullptr));
  self->fd = fd;
  self->offset = offset;
  self->remaining = length;
  return G_INPUT_STREAM(self);
}

namespace shell {

namespace {

struct Header {
  const char* name;
  std::string value;
};

void respond(WebKitURISchemeRequest* request, GInputStream* body, gint64 length, int status,
             const std::string& mime_type, const std::vector<Header>& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  // The bare type here (WebKit does not read parameters from it); the
  // charset travels in the header.
  std::string bare = mime_type.substr(0, mime_type.find(';'));
  webkit_uri_scheme_response_set_content_type(response, bare.c_str());
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", mime_type.c_str());
  for (const auto& header : headers) soup_message_headers_append(h, header.name, header.value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, h);  // takes h
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void respond_bytes(WebKitURISchemeRequest* request, std::string bytes, int status, const std::string& mime_type,
                   const std::vector<Header>& headers) {
  auto size = static_cast<gint64>(bytes.size());
  auto* copy = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(copy->data(), copy->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, copy);
  GInputStream* body = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  respond(request, body, size, status, mime_type, headers);
  g_object_unref(body);
}

void respond_status(WebKitURISchemeRequest* request, int status, const std::string& text,
                    std::vector<Header> headers = {}) {
  respond_bytes(request, text, status, "text/plain; charset=utf-8", headers);
}

void on_app_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->serve_app(request);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  static_cast<GtkShell::Impl*>(data)->serve_asset(request);
}


}  // namespace

void GtkShell::Impl::register_schemes() {
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {app_scheme, asset_scheme}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
  }
  webkit_web_context_register_uri_scheme(context, app_scheme, on_app_request, this, nullptr);
  webkit_web_context_register_uri_scheme(context, asset_scheme, on_asset_request, this, nullptr);
}

void GtkShell::Impl::serve_app(WebKitURISchemeRequest* request) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!uri || !is_app_url(uri) || !path) {
    respond_status(request, 404, "not found");
    return;
  }
  auto file = options.ui(path);
  if (!file) {
    respond_status(request, 404, "not found");
    return;
  }
  // The policy goes with every file; it takes effect on the document.
  respond_bytes(request, std::move(file->bytes), 200, file->mime_type,
                {{"Content-Security-Policy", csp}, {"X-Content-Type-Options", "nosniff"},
                 {"Cache-Control", "no-cache"}});
}

void GtkShell::Impl::serve_asset(WebKitURISchemeRequest* request) {
  // The page that asks is our own document (another origin than this scheme):
  // let it read what it may load.
  std::vector<Header> headers = {{"Access-Control-Allow-Origin", app_origin},
                                 {"Access-Control-Expose-Headers", "Content-Range, Accept-Ranges, Content-Length"},
                                 {"Accept-Ranges", "bytes"}};
  // Nothing served here may run or be sniffed into something that does.
  headers.push_back({"Content-Security-Policy", asset_content_security_policy});
  headers.push_back({"X-Content-Type-Options", "nosniff"});
  const char* raw_path = webkit_uri_scheme_request_get_path(request);
  auto path = asset_path_from_uri_path(raw_path ? raw_path : "");
  auto media_type = path ? asset_media_type(*path) : std::nullopt;
  if (path && !media_type) {
    base::log::debug("asset refused: not a media file");
    respond_status(request, 403, "forbidden", headers);
    return;
  }
  // Opened once, beneath the scope and without blocking; the descriptor is
  // what is served.
  auto opened = path ? open_in_scope(*path, scope) : std::nullopt;
  if (!opened) {
    base::log::debug("asset refused: outside the asset scope");
    respond_status(request, 403, "forbidden", headers);
    return;
  }
  const int fd = opened->fd.release();
  const auto size = opened->size;
  std::optional<std::string_view> range;
  SoupMessageHeaders* request_headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* range_text = request_headers ? soup_message_headers_get_one(request_headers, "Range") : nullptr;
  if (range_text) range = range_text;
  RangeAnswer answer = answer_range(range, size);
  if (answer.kind == RangeKind::unsatisfiable) {
    close(fd);
    headers.push_back({"Content-Range", content_range(answer, size)});
    respond_status(request, 416, "range not satisfiable", headers);
    return;
  }
  int status = 200;
  if (answer.kind == RangeKind::partial) {
    status = 206;
    headers.push_back({"Content-Range", content_range(answer, size)});
  }
  GInputStream* body = range_stream_new(fd, answer.first, answer.length);
  respond(request, body, static_cast<gint64>(answer.length), status, std::string(*media_type), headers);
  g_object_unref(body);
}

}  // namespace shell
