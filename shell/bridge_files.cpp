// The bridge's file serving: the built UI's files and, under /asset/, the
// local media files a page shows or plays.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include "base/text.hpp"
#include "shell/asset_scheme.hpp"
#include "shell/bridge_http.hpp"

namespace shell::bridge_http {

namespace {

// The most of a file one ranged answer carries.
constexpr std::uint64_t max_asset_piece = std::uint64_t(4) << 20;

std::string_view content_type(const std::filesystem::path& path) {
  static const std::map<std::string, std::string_view> types = {
      {".html", "text/html; charset=utf-8"},  {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},          {".map", "application/json"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},                {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},               {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},  {".wasm", "application/wasm"},
      {".gif", "image/gif"},                  {".wav", "audio/wav"},
      {".mp3", "audio/mpeg"},                 {".m4a", "audio/mp4"},
      {".aac", "audio/aac"},                  {".flac", "audio/flac"},
      {".ogg", "audio/ogg"},                  {".opus", "audio/ogg"},
      {".webm", "audio/webm"},                {".mp4", "video/mp4"},
      {".mov", "video/quicktime"}};
  auto it = types.find(path.extension().string());
  return it == types.end() ? std::string_view("application/octet-stream") : it->second;
}

// The headers of a file answer, for HEAD.
template <class R>
Response head_only(const R& full) {
  Response res{full.result(), full.version()};
  for (const auto& field : full.base()) res.set(field.name_string(), field.value());
  res.keep_alive(full.keep_alive());
  return res;
}

}  // namespace

// Files of the UI folder, confined to it (links that lead out are refused).
Response ui_file(const HeaderRequest& req, ReplyTo to, const std::string& raw_path, const std::filesystem::path& ui_root,
                 std::uint16_t port) {
  auto not_found = [&] { return json_response(to, http::status::not_found, Json("not found")); };
  if (ui_root.empty()) return not_found();
  auto decoded = base::text::percent_decode(raw_path);
  if (!decoded || decoded->find('\0') != std::string::npos) return not_found();
  std::string rel = *decoded == "/" ? "index.html" : decoded->substr(1);
  std::error_code ec;
  auto full = std::filesystem::weakly_canonical(ui_root / rel, ec);
  if (ec) return not_found();
  auto root = ui_root.string() + "/";
  if (full.string().rfind(root, 0) != 0 || !std::filesystem::is_regular_file(full, ec)) return not_found();
  std::ifstream in(full, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  if (!in) return not_found();
  auto res = make_response(to, http::status::ok, data.str(), content_type(full));
  if (full.filename() == "index.html") res.set("Content-Security-Policy", content_security_policy(port));
  if (req.method() == http::verb::head) res.body().clear();
  return res;
}

// Such loads (<img>, <audio>) carry no headers of ours, so the secret comes
// as the query's "k"; the file must lie in the asset scope. Byte ranges let
// a player seek; a range is served in pieces of at most `max_asset_piece`,
// which players ask on for.
AnyResponse asset_file(const HeaderRequest& req, ReplyTo to, const std::string& target, const std::string& raw_path,
                       const std::string& secret, const AssetScope& scope) {
  // Every answer of this route, refusals too, is inert for the browser.
  auto refuse = [&](http::status status, std::string why) {
    auto res = json_response(to, status, Json(std::move(why)));
    res.set("Content-Security-Policy", asset_content_security_policy);
    return res;
  };
  std::optional<std::string_view> key;
  if (auto q = target.find('?'); q != std::string::npos) {
    std::string_view query = std::string_view(target).substr(q + 1);
    while (!query.empty()) {
      auto amp = query.find('&');
      std::string_view item = query.substr(0, amp);
      if (item.substr(0, 2) == "k=") key = item.substr(2);
      if (amp == std::string_view::npos) break;
      query.remove_prefix(amp + 1);
    }
  }
  if (!key || !constant_time_equal(*key, secret)) return refuse(http::status::forbidden, "missing or wrong secret");
  auto path = asset_path_from_uri_path(raw_path);
  if (!path) return refuse(http::status::forbidden, "outside the asset scope");
  auto media_type = asset_media_type(*path);
  if (!media_type) return refuse(http::status::forbidden, "not a media file");
  // Opened once, beneath the scope, without blocking; what is served is
  // this descriptor, never the name again.
  auto opened = open_in_scope(*path, scope);
  if (!opened) return refuse(http::status::forbidden, "outside the asset scope");

  beast::error_code ec;
  http::file_body::value_type body;
  beast::file file;
  file.native_handle(opened->fd.release());
  body.reset(std::move(file), ec);
  if (ec) return refuse(http::status::not_found, "not found");
  const std::uint64_t size = body.size();
  auto range_header = header_value(req, "Range");
  RangeAnswer range = answer_range(range_header ? std::optional<std::string_view>(*range_header) : std::nullopt, size);
  auto headed = [&](auto& res, http::status status) {
    res.result(status);
    res.version(to.version);
    res.keep_alive(to.keep_alive);
    res.set(http::field::server, "quellon");
    res.set(http::field::content_type, *media_type);
    res.set(http::field::cache_control, "no-cache");
    res.set(http::field::accept_ranges, "bytes");
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Content-Security-Policy", asset_content_security_policy);
  };
  if (range.kind == RangeKind::unsatisfiable) {
    Response res;
    headed(res, http::status::range_not_satisfiable);
    res.set(http::field::content_range, content_range(range, size));
    res.prepare_payload();
    return res;
  }
  const bool head = req.method() == http::verb::head;
  if (range.kind == RangeKind::whole) {
    // The whole file streams from the disk, however large.
    FileResponse res;
    headed(res, http::status::ok);
    res.body() = std::move(body);
    res.prepare_payload();
    if (head) return head_only(res);
    return res;
  }
  range.length = std::min<std::uint64_t>(range.length, max_asset_piece);
  std::string bytes(range.length, '\0');
  body.file().seek(range.first, ec);
  std::size_t got = 0;
  while (!ec && got < bytes.size()) {
    const std::size_t n = body.file().read(bytes.data() + got, bytes.size() - got, ec);
    if (n == 0) break;
    got += n;
  }
  if (ec || got != bytes.size()) return refuse(http::status::internal_server_error, "cannot read the file");
  Response res;
  headed(res, http::status::partial_content);
  res.set(http::field::content_range, content_range(range, size));
  res.body() = head ? std::string() : std::move(bytes);
  res.content_length(range.length);
  return res;
}

}  // namespace shell::bridge_http
