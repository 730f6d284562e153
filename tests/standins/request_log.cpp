// The request log's picture of a request, with credentials, webhook
// addresses and opaque bytes left out.
#include "tests/standins/service.hpp"
#include "tests/standins/service_parts.hpp"

namespace standins {

namespace {

constexpr std::string_view kRedacted = "[redacted]";
// Text kept in the log for multipart fields and text bodies.
constexpr std::size_t kLogValueLimit = 64 * 1024;


// Credentials of the sign-in service that travel in bodies.
bool is_secret_field(std::string_view name) {
  return name == "idToken" || name == "refreshToken" || name == "refresh_token" || name == "id_token" ||
         name == "access_token";
}

Json redact_fields(Json value) {
  if (value.is_object())
    for (auto& [k, v] : value.items())
      if (is_secret_field(k)) v = std::string(kRedacted);
  return value;
}

bool is_secret_header(std::string_view name) {
  return name == "x-app-token" || name == "authorization" || name == "proxy-authorization" || name == "cookie" ||
         name == "x-quellon-secret";
}

// A webhook address is a secret as a whole: only its fixed prefix is shown.
std::string redact_path(std::string_view path) {
  if (path.size() > kSlackPath.size() && path.starts_with(kSlackPath) && path[kSlackPath.size()] == '/')
    return std::string(kSlackPath) + "/" + std::string(kRedacted);
  return std::string(path);
}

std::string redact_target(const HttpRequest& r) {
  std::string path = redact_path(r.path);
  if (path == r.path) return r.target;
  return path;
}

}  // namespace

Json describe_request(const HttpRequest& r) {
  Json line;
  line["method"] = r.method;
  line["path"] = redact_path(r.path);
  line["target"] = redact_target(r);
  Json query = Json::object();
  for (const auto& [k, v] : r.query) query[k] = v;
  line["query"] = query;
  Json headers = Json::object();
  for (const auto& [k, v] : r.headers) headers[k] = is_secret_header(k) ? std::string(kRedacted) : v;
  line["headers"] = headers;
  line["tls"] = r.tls;
  Json body;
  // Chunks and caches are opaque bytes whatever content type the client
  // named: only their size is of interest.
  const bool opaque = r.path == "/upload_chunk" || r.path == "/upload_asr_cache";
  if (r.body) {
    const Body& b = *r.body;
    body["size"] = b.size();
    if (b.truncated()) body["truncated"] = true;
    switch (opaque ? Body::Kind::raw : b.kind()) {
      case Body::Kind::json:
        if (!b.truncated() && b.size() > 0) {
          if (auto v = parse_json(b.kept()))
            body["json"] = redact_fields(*v);
          else
            body["invalid_json"] = true;
        }
        break;
      case Body::Kind::form:
        if (!b.truncated()) {
          Json form = Json::object();
          for (const auto& [k, v] : parse_urlencoded(b.kept()))
            form[k] = is_secret_field(k)          ? std::string(kRedacted)
                      : v.size() <= kLogValueLimit ? v
                                                   : "[" + std::to_string(v.size()) + " bytes]";
          body["form"] = form;
        }
        break;
      case Body::Kind::text:
        if (!b.truncated() && b.kept().size() <= kLogValueLimit) body["text"] = b.kept();
        break;
      case Body::Kind::multipart: {
        Json parts = Json::array();
        for (const auto& p : b.parts()) {
          Json part;
          part["name"] = p.name;
          if (p.filename) part["filename"] = *p.filename;
          if (p.content_type) part["content_type"] = *p.content_type;
          part["size"] = p.size;
          if (p.value && p.value->size() <= kLogValueLimit) part["value"] = *p.value;
          parts.push_back(std::move(part));
        }
        body["multipart"] = parts;
        if (!b.multipart_complete()) body["multipart_incomplete"] = true;
        break;
      }
      case Body::Kind::none:
      case Body::Kind::raw:
        break;
    }
  } else {
    body["size"] = 0;
  }
  line["body"] = body;
  return line;
}

}  // namespace standins
