/*
 * Imitates an email-link sign-in service in memory. send_oob_code records a one-time code and the
 * link carrying it, and sign_in_with_email_link spends the code and hands out an ID token and a
 * refresh token. lookup and refresh accept those tokens, and uid_for_id_token lets other routes
 * map a bearer back to its account. The code, token and uid maps live in the object and only grow,
 * since nothing here removes an entry. A single counter, next_, numbers codes, token ids and
 * refresh tokens alike.
 */
#include "tests/standins/signin.hpp"

#include <chrono>

namespace standins {

namespace {

using Json = SigninService::Json;

// Base64url without padding, as JWT segments use: each 3 bytes become 4 characters, a trailing
// byte 2 and two trailing bytes 3. For example, 4 input bytes give one full group and one
// leftover, 6 characters.
std::string base64url(std::string_view bytes) {
  static constexpr char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The three bytes are packed big-endian into 24 bits, then cut into four 6-bit indexes.
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
    out += table[n & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
  } else if (i + 2 == bytes.size()) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += table[(n >> 18) & 63];
    out += table[(n >> 12) & 63];
    out += table[(n >> 6) & 63];
  }
  return out;
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::optional<std::string> string_member(const std::optional<Json>& body, const char* key) {
  // A missing body, a non-object, an absent key or a non-string value all yield nullopt, so
  // callers need one check.
  if (!body || !body->is_object() || !body->contains(key) || !body->at(key).is_string()) return std::nullopt;
  return body->at(key).get<std::string>();
}

bool plausible_email(const std::string& email) {
  auto at = email.find('@');
  // Only the shape is checked: "a@b" passes, while "@b", "a@" and anything containing a space
  // fail.
  return at != std::string::npos && at > 0 && at + 1 < email.size() && email.find(' ') == std::string::npos;
}

}  // namespace

Json signin_error(int status, std::string_view message) {
  // Shaped as an error envelope holding the code, the message and an errors array that repeats the
  // message.
  return Json{{"error",
               {{"code", status},
                {"message", message},
                {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", "invalid"}}})}}}};
}

std::string SigninService::uid_for(const std::string& email) {
  auto it = uids_.find(email);
  if (it != uids_.end()) return it->second;
  // The email is the key exactly as given; since entries are never erased, size()+1 yields
  // standin-uid-1, -2 and so on without repeats.
  std::string uid = "standin-uid-" + std::to_string(uids_.size() + 1);
  uids_[email] = uid;
  return uid;
}

Json SigninService::issue_tokens(const std::string& uid, const std::string& email) {
  const std::int64_t now = now_seconds();
  Json header{{"alg", "none"}, {"typ", "JWT"}};
  // Each call issues a new pair; exp is an hour after issue, matching expiresIn "3600".
  Json claims{{"iss", "https://securetoken.google.com/standin"},
              {"aud", "standin"},
              {"auth_time", now},
              {"user_id", uid},
              {"sub", uid},
              {"iat", now},
              {"exp", now + 3600},
              {"email", email},
              {"email_verified", true},
              {"jti", std::to_string(next_++)},
              {"firebase", {{"identities", {{"email", Json::array({email})}}}, {"sign_in_provider", "password"}}}};
  // Unsigned, as an emulator's tokens are: the client reads the claims only.
  std::string id_token = base64url(header.dump()) + "." + base64url(claims.dump()) + ".";
  // next_ also fed the jti above, so the refresh number is one higher than the token's jti.
  std::string refresh_token = "standin-refresh-" + std::to_string(next_++);
  // Both tokens are remembered by their exact text; earlier ones stay usable, since issuing does
  // not erase them.
  id_tokens_[id_token] = Session{uid, email};
  refresh_tokens_[refresh_token] = Session{uid, email};
  return Json{{"idToken", id_token}, {"refreshToken", refresh_token}, {"expiresIn", "3600"}};
}

SigninService::Answer SigninService::send_oob_code(std::string_view api_key, const std::optional<Json>& body) {
  // The checks run in this order and return the first failure: API key, requestType, email,
  // continueUrl.
  if (api_key.empty()) return {400, signin_error(400, "API key not valid. Please pass a valid API key.")};
  auto type = string_member(body, "requestType");
  auto email = string_member(body, "email");
  auto continue_url = string_member(body, "continueUrl");
  // A missing requestType is nullopt, which never equals "EMAIL_SIGNIN", so it is reported as
  // INVALID_REQ_TYPE.
  if (type != "EMAIL_SIGNIN") return {400, signin_error(400, "INVALID_REQ_TYPE")};
  if (!email || !plausible_email(*email)) return {400, signin_error(400, "INVALID_EMAIL")};
  if (!continue_url || continue_url->empty()) return {400, signin_error(400, "MISSING_CONTINUE_URI")};
  std::string code = "standin-oob-" + std::to_string(next_++);
  codes_[code] = Code{*email, false};
  // The page behind the continue address receives the code in its query and
  // hands the whole address to the application.
  std::string link = *continue_url + (continue_url->find('?') == std::string::npos ? "?" : "&") +
                     "apiKey=" + std::string(api_key) + "&oobCode=" + code + "&mode=signIn&lang=ja";
  // Only the most recent link is kept for last_link(); earlier codes remain spendable.
  last_link_ = Json{{"email", *email}, {"link", link}, {"oobCode", code}};
  return {200, Json{{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", *email}}};
}

SigninService::Answer SigninService::sign_in_with_email_link(const std::optional<Json>& body) {
  auto email = string_member(body, "email");
  auto code = string_member(body, "oobCode");
  if (!code) return {400, signin_error(400, "MISSING_OOB_CODE")};
  auto it = codes_.find(*code);
  // The code is checked before the email, and a mismatched email leaves the code unused, so a
  // retry can still spend it.
  if (it == codes_.end() || it->second.used) return {400, signin_error(400, "INVALID_OOB_CODE")};
  if (!email || *email != it->second.email)
    return {400, signin_error(400, "INVALID_EMAIL : The email provided does not match the sign-in email address.")};
  it->second.used = true;
  // is_new must be read before uid_for, which inserts the email.
  const bool is_new = !uids_.count(*email);
  std::string uid = uid_for(*email);
  Json answer{{"kind", "identitytoolkit#EmailLinkSigninResponse"}, {"localId", uid}, {"email", *email}};
  const Json tokens = issue_tokens(uid, *email);
  // idToken, refreshToken and expiresIn are appended after localId and email, and isNewUser goes
  // last.
  for (const auto& [k, v] : tokens.items()) answer[k] = v;
  answer["isNewUser"] = is_new;
  return {200, answer};
}

SigninService::Answer SigninService::lookup(const std::optional<Json>& body) {
  auto token = string_member(body, "idToken");
  auto it = token ? id_tokens_.find(*token) : id_tokens_.end();
  if (it == id_tokens_.end()) return {400, signin_error(400, "INVALID_ID_TOKEN")};
  const auto& s = it->second;
  // createdAt and lastLoginAt both report the current time in milliseconds, and validSince is a
  // minute earlier, in seconds.
  const std::string now_ms = std::to_string(now_seconds() * 1000);
  Json user{{"localId", s.uid},
            {"email", s.email},
            {"emailVerified", true},
            {"emailLinkSignin", true},
            {"providerUserInfo", Json::array({{{"providerId", "password"}, {"email", s.email}, {"federatedId", s.email},
                                               {"rawId", s.email}}})},
            {"validSince", std::to_string(now_seconds() - 60)},
            {"lastLoginAt", now_ms},
            {"createdAt", now_ms}};
  return {200, Json{{"kind", "identitytoolkit#GetAccountInfoResponse"}, {"users", Json::array({user})}}};
}

SigninService::Answer SigninService::refresh(const std::map<std::string, std::string>& form) {
  auto grant = form.find("grant_type");
  auto token = form.find("refresh_token");
  // form holds the decoded fields of the token call; grant_type must be exactly "refresh_token".
  if (grant == form.end() || grant->second != "refresh_token") return {400, signin_error(400, "INVALID_GRANT_TYPE")};
  if (token == form.end() || token->second.empty()) return {400, signin_error(400, "MISSING_REFRESH_TOKEN")};
  auto it = refresh_tokens_.find(token->second);
  if (it == refresh_tokens_.end()) return {400, signin_error(400, "INVALID_REFRESH_TOKEN")};
  // A refresh issues a new ID token and refresh token for the same uid; the old refresh token
  // stays in the map.
  Session s = it->second;
  Json fresh = issue_tokens(s.uid, s.email);
  // access_token and id_token carry the same new ID token.
  return {200, Json{{"access_token", fresh["idToken"]},
                    {"expires_in", "3600"},
                    {"token_type", "Bearer"},
                    {"refresh_token", fresh["refreshToken"]},
                    {"id_token", fresh["idToken"]},
                    {"user_id", s.uid},
                    {"project_id", "standin"}}};
}

SigninService::Answer SigninService::last_link() const {
  // Returns 404 until send_oob_code has succeeded at least once.
  if (!last_link_) return {404, Json{{"error", "no sign-in link was sent"}}};
  return {200, *last_link_};
}

std::optional<std::string> SigninService::uid_for_id_token(std::string_view token) const {
  // Only the exact text produced by issue_tokens matches; the token's claims are not read.
  auto it = id_tokens_.find(std::string(token));
  if (it == id_tokens_.end()) return std::nullopt;
  return it->second.uid;
}

}  // namespace standins
