#pragma once
// The sign-in service as its web client sees it through an emulator address:
// e-mail link codes, accounts, ID tokens and refresh tokens, all in memory.
// Requests arrive under the service's host names as paths
// (/identitytoolkit.googleapis.com/v1/accounts:…,
// /securetoken.googleapis.com/v1/token). Plain C++; the caller locks.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace standins {

class SigninService {
 public:
  using Json = nlohmann::ordered_json;

  struct Answer {
    int status = 200;
    Json body;
  };

  // accounts:sendOobCode {requestType: "EMAIL_SIGNIN", email, continueUrl}.
  Answer send_oob_code(std::string_view api_key, const std::optional<Json>& body);
  // accounts:signInWithEmailLink {email, oobCode}: a code is good once.
  Answer sign_in_with_email_link(const std::optional<Json>& body);
  // accounts:lookup {idToken}.
  Answer lookup(const std::optional<Json>& body);
  // token: grant_type=refresh_token, refresh_token.
  Answer refresh(const std::map<std::string, std::string>& form);
  // The test route: {email, link, oobCode} of the last link sent, 404 before.
  Answer last_link() const;

  // The uid of an ID token this service issued, if it is one.
  std::optional<std::string> uid_for_id_token(std::string_view token) const;

 private:
  struct Code {
    std::string email;
    bool used = false;
  };
  struct Session {
    std::string uid;
    std::string email;
  };
  std::string uid_for(const std::string& email);
  Json issue_tokens(const std::string& uid, const std::string& email);

  std::uint64_t next_ = 1;
  std::map<std::string, Code> codes_;
  std::map<std::string, std::string> uids_;  // e-mail → uid
  std::map<std::string, Session> id_tokens_;
  std::map<std::string, Session> refresh_tokens_;
  std::optional<Json> last_link_;
};

// The error body the service's clients read: {"error":{"code","message","errors"}}.
nlohmann::ordered_json signin_error(int status, std::string_view message);

}  // namespace standins
