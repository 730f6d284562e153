#pragma once
// The account server's routes beyond sync: share links of meetings and
// folders, the Notion connection and export, AI assistants' OAuth requests
// and connections, and connector tokens. In memory, per account; plain C++,
// the caller locks. Tests drive the outside half (Notion's approval page, an
// assistant asking for access) through /standin/… routes.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace standins {

class AccountExtras {
 public:
  using Json = nlohmann::ordered_json;

  struct Answer {
    int status = 200;
    Json body;
  };

  // Whether the account's synced copy holds the item ("meeting" or "folder").
  using Exists = std::function<bool(const std::string& uid, const std::string& kind, const std::string& client_id)>;

  AccountExtras(Exists exists, std::function<std::string()> now);

  // GET /api/shares?client_id=&kind= → {token, url, kind, client_id}; 404 when none.
  Answer share_link(const std::string& uid, const std::optional<std::string>& client_id,
                    const std::optional<std::string>& kind) const;
  // POST /api/shares {client_id, kind}: 409 when the server lacks the item.
  Answer create_share(const std::string& uid, const std::optional<Json>& body, const std::string& origin);
  // DELETE /api/shares/{token}.
  Answer revoke_share(const std::string& uid, const std::string& token);

  Answer notion_status(const std::string& uid) const;
  // POST /api/notion/connect → {url}: the stand-in's approval page for this account.
  Answer notion_connect(const std::string& uid, const std::string& origin);
  Answer notion_settings(const std::string& uid, const std::optional<Json>& body);
  Answer notion_disconnect(const std::string& uid);
  Answer notion_export(const std::string& uid, const std::optional<Json>& body);
  // GET /standin/notion/approve?state=…: what the Notion page's "許可する" does.
  Answer notion_approve(const std::optional<std::string>& state);

  // POST /standin/oauth/requests {client_name, host, client_id?} → {id}: an assistant asks.
  Answer oauth_begin(const std::optional<Json>& body);
  Answer oauth_info(const std::optional<Json>& body) const;
  Answer oauth_decide(const std::string& uid, const std::optional<Json>& body);
  Answer oauth_connections(const std::string& uid) const;
  Answer oauth_revoke(const std::string& uid, const std::optional<std::string>& client_id);
  // POST /standin/oauth/connections {uid, client_id, name, host, last_used_at?}: a connection made elsewhere.
  Answer oauth_seed(const std::optional<Json>& body);

  Answer connector_status(const std::string& uid) const;
  Answer connector_issue(const std::string& uid);
  Answer connector_revoke(const std::string& uid);

 private:
  struct Notion {
    bool connected = false;
    bool auto_export = false;
    std::string pending_state;
  };
  struct OAuthRequest {
    Json client;  // {client_id, client_name, host}
    bool decided = false;
  };
  struct Account {
    std::map<std::string, Json> shares;  // by "kind:client_id"
    Notion notion;
    std::map<std::string, Json> connections;  // by client_id
    std::optional<std::string> connector_token;
  };

  std::string next_id(const char* prefix);

  Exists exists_;
  std::function<std::string()> now_;
  std::uint64_t seq_ = 0;
  std::map<std::string, Account> accounts_;
  std::map<std::string, OAuthRequest> requests_;
  std::map<std::string, std::string> notion_states_;  // state → uid
};

}  // namespace standins
