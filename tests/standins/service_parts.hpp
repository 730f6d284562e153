#pragma once
// What the stand-in's route files share (service.cpp holds the routing
// core; each service's routes live in a routes_*.cpp of their own): the
// plain answers, JSON bodies, fixtures and the paths more than one file
// names. Not part of the stand-in's interface (service.hpp).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tests/standins/service.hpp"

namespace standins {

inline constexpr std::string_view kSlackPath = "/slack/webhook";
inline constexpr std::string_view kSpeechPath = "/transcribe-websocket";
inline constexpr std::string_view kIdentityToolkit = "/identitytoolkit.googleapis.com/v1/accounts:";
inline constexpr std::string_view kSecureToken = "/securetoken.googleapis.com/v1/token";

// Compact JSON text; invalid UTF-8 is replaced rather than thrown on.
std::string dump(const Json& value);
HttpResponse json_response(int status, const Json& body);
// {"error": message} with `status`.
HttpResponse error_response(int status, std::string message);
// The whole file; throws std::runtime_error naming it when unreadable.
std::string read_file(const std::filesystem::path& path);
std::optional<Json> parse_json(std::string_view text);
// The request's body when it was kept whole and is a JSON object.
std::optional<Json> json_object_body(const HttpRequest& r);
// The account whose ID token (issued by the sign-in routes) the request
// carries as its bearer.
std::optional<std::string> bearer_account(const SigninService& signin, const HttpRequest& r);

}  // namespace standins
