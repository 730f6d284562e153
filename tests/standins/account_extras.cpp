/*
 * Keeps each account's share links, Notion connection, assistant OAuth connections and connector
 * token in memory, and answers each route with an HTTP status and a JSON body. One counter, seq_,
 * feeds every generated token, state and id. A share is created only after the exists_ callback
 * confirms the item is synced. notion_connect records a state mapped to the uid, which
 * notion_approve later consumes. oauth_begin stores a request that oauth_info reads and
 * oauth_decide uses up, copying an approved client into the account's connections.
 */
#include "tests/standins/account_extras.hpp"

#include <algorithm>
#include <utility>

namespace standins {

namespace {

using Json = AccountExtras::Json;
using Answer = AccountExtras::Answer;

Answer fail(int status, std::string message) { return {status, Json{{"error", std::move(message)}}}; }

// Yields the member only when the body is an object whose key holds a non-empty string; a missing
// body, a wrong type or an empty value all give nullopt, so callers treat an empty value as
// absent.
std::optional<std::string> text_member(const std::optional<Json>& body, const char* key) {
  if (!body || !body->is_object() || !body->contains(key) || !body->at(key).is_string()) return std::nullopt;
  std::string v = body->at(key).get<std::string>();
  if (v.empty()) return std::nullopt;
  return v;
}

bool valid_kind(const std::string& kind) { return kind == "meeting" || kind == "folder"; }

}  // namespace

AccountExtras::AccountExtras(Exists exists, std::function<std::string()> now)
    : exists_(std::move(exists)), now_(std::move(now)) {}

// Pre-increments, so the first id is the prefix followed by "1"; the counter is also used by
// oauth_begin's request numbers.
std::string AccountExtras::next_id(const char* prefix) { return std::string(prefix) + std::to_string(++seq_); }

Answer AccountExtras::share_link(const std::string& uid, const std::optional<std::string>& client_id,
                                 const std::optional<std::string>& kind) const {
  if (!client_id || client_id->empty()) return fail(400, "client_id is required");
  // Without kind the lookup is for a meeting; for client_id "abc" the key then reads
  // "meeting:abc".
  const std::string k = kind.value_or("meeting");
  if (!valid_kind(k)) return fail(400, "unknown kind");
  auto account = accounts_.find(uid);
  // An unknown account and a missing link give the same 404, so callers cannot tell them apart.
  if (account == accounts_.end()) return fail(404, "no share link");
  auto share = account->second.shares.find(k + ":" + *client_id);
  if (share == account->second.shares.end()) return fail(404, "no share link");
  return {200, share->second};
}

Answer AccountExtras::create_share(const std::string& uid, const std::optional<Json>& body, const std::string& origin) {
  auto client_id = text_member(body, "client_id");
  if (!client_id) return fail(400, "client_id is required");
  const std::string kind = text_member(body, "kind").value_or("meeting");
  if (!valid_kind(kind)) return fail(400, "unknown kind");
  // Checked before accounts_ is touched, so a 409 leaves no new account behind.
  if (!exists_(uid, kind, *client_id)) return fail(409, "not synced");
  Account& account = accounts_[uid];
  Json& share = account.shares[kind + ":" + *client_id];
  // operator[] inserted a null Json for a new key, so an existing link comes back unchanged and
  // creating twice gives the same token; with seq_ at 2 the new url is origin + "/s/share-3".
  if (share.is_null()) {
    const std::string token = next_id("share-");
    share = Json{{"token", token}, {"url", origin + "/s/" + token}, {"kind", kind}, {"client_id", *client_id}};
  }
  return {200, share};
}

// Searches only this account's links, so another account's token gets 404.
Answer AccountExtras::revoke_share(const std::string& uid, const std::string& token) {
  auto account = accounts_.find(uid);
  if (account != accounts_.end())
    for (auto it = account->second.shares.begin(); it != account->second.shares.end(); ++it)
      if (it->second.at("token") == token) {
        account->second.shares.erase(it);
        return {200, Json{{"ok", true}}};
      }
  return fail(404, "no share link");
}

Answer AccountExtras::notion_status(const std::string& uid) const {
  Notion n;
  if (auto account = accounts_.find(uid); account != accounts_.end()) n = account->second.notion;
  Json body{{"connected", n.connected}, {"auto_export", n.auto_export}};
  body["workspace_name"] = n.connected ? "テストワークスペース" : "";
  body["database_url"] = n.connected ? "https://notion.example/db-" + uid : "";
  return {200, body};
}

Answer AccountExtras::notion_connect(const std::string& uid, const std::string& origin) {
  Notion& n = accounts_[uid].notion;
  // Dropping the earlier state means only the most recent approval URL still works.
  if (!n.pending_state.empty()) notion_states_.erase(n.pending_state);
  n.pending_state = next_id("notion-state-");
  notion_states_[n.pending_state] = uid;
  return {200, Json{{"url", origin + "/standin/notion/approve?state=" + n.pending_state}}};
}

// The state is erased on success, so a second approval with the same URL gets 404; approval also
// turns auto_export on.
Answer AccountExtras::notion_approve(const std::optional<std::string>& state) {
  if (!state) return fail(400, "state is required");
  auto found = notion_states_.find(*state);
  if (found == notion_states_.end()) return fail(404, "unknown state");
  Notion& n = accounts_[found->second].notion;
  n.connected = true;
  n.auto_export = true;
  n.pending_state.clear();
  notion_states_.erase(found);
  return {200, Json{{"ok", true}}};
}

Answer AccountExtras::notion_settings(const std::string& uid, const std::optional<Json>& body) {
  if (!body || !body->is_object() || !body->contains("auto_export") || !body->at("auto_export").is_boolean())
    return fail(400, "auto_export must be a boolean");
  // Validation comes first, so a bad body changes nothing; auto_export can change only while
  // connected.
  Notion& n = accounts_[uid].notion;
  if (!n.connected) return fail(409, "not connected");
  n.auto_export = body->at("auto_export").get<bool>();
  return {200, Json{{"ok", true}}};
}

Answer AccountExtras::notion_disconnect(const std::string& uid) {
  Notion& n = accounts_[uid].notion;
  n.connected = false;
  n.auto_export = false;
  return {200, Json{{"ok", true}}};
}

Answer AccountExtras::notion_export(const std::string& uid, const std::optional<Json>& body) {
  auto client_id = text_member(body, "client_id");
  if (!client_id) return fail(400, "client_id is required");
  // Only the connection is checked, not whether the item is synced; the page URL is built from
  // client_id alone.
  if (!accounts_[uid].notion.connected) return fail(409, "not connected");
  return {200, Json{{"page_url", "https://notion.example/page-" + *client_id}}};
}

Answer AccountExtras::oauth_begin(const std::optional<Json>& body) {
  auto name = text_member(body, "client_name");
  auto host = text_member(body, "host");
  if (!name || !host) return fail(400, "client_name and host are required");
  // The application takes only ids of 32 to 64 letters, digits, "_" and "-".
  std::string number = std::to_string(++seq_);
  // Zero-pads the counter to 24 digits, giving 38 characters: with seq_ at 7 the id is
  // "oauth-request-" followed by 23 zeros and "7".
  const std::string id = "oauth-request-" + std::string(24 - std::min<std::size_t>(24, number.size()), '0') + number;
  // value_or takes an already evaluated argument, so next_id advances the counter even when the
  // body supplies client_id.
  const std::string client_id = text_member(body, "client_id").value_or(next_id("client-"));
  requests_[id] = OAuthRequest{Json{{"client_id", client_id}, {"client_name", *name}, {"host", *host}}, false};
  return {200, Json{{"id", id}}};
}

Answer AccountExtras::oauth_info(const std::optional<Json>& body) const {
  auto id = text_member(body, "id");
  if (!id) return fail(400, "id is required");
  auto found = requests_.find(*id);
  // A decided request answers like an unknown one, so its details can be read only until
  // oauth_decide runs.
  if (found == requests_.end() || found->second.decided) return fail(404, "unknown or used request");
  return {200, Json{{"client_name", found->second.client.at("client_name")}, {"host", found->second.client.at("host")}}};
}

Answer AccountExtras::oauth_decide(const std::string& uid, const std::optional<Json>& body) {
  auto id = text_member(body, "id");
  if (!id || !body->contains("approve") || !body->at("approve").is_boolean()) return fail(400, "id and approve are required");
  auto found = requests_.find(*id);
  if (found == requests_.end() || found->second.decided) return fail(404, "unknown or used request");
  // Marked before approve is read, so a refusal also uses up the request.
  found->second.decided = true;
  if (body->at("approve").get<bool>()) {
    const Json& c = found->second.client;
    // Keyed by client_id, so approving the same client again replaces its entry; last_used_at
    // starts null.
    accounts_[uid].connections[c.at("client_id").get<std::string>()] =
        Json{{"client_id", c.at("client_id")}, {"name", c.at("client_name")}, {"host", c.at("host")}, {"last_used_at", nullptr}};
  }
  return {200, Json{{"ok", true}}};
}

// Entries come out in client_id order because connections is a std::map; a missing account gives
// an empty list.
Answer AccountExtras::oauth_connections(const std::string& uid) const {
  Json list = Json::array();
  if (auto account = accounts_.find(uid); account != accounts_.end())
    for (const auto& [_, c] : account->second.connections) list.push_back(c);
  return {200, Json{{"connections", std::move(list)}}};
}

Answer AccountExtras::oauth_revoke(const std::string& uid, const std::optional<std::string>& client_id) {
  auto account = accounts_.find(uid);
  std::size_t removed = 0;
  if (account != accounts_.end()) {
    auto& connections = account->second.connections;
    // With a client_id, removed is 0 or 1; without one, every connection goes. An unknown account
    // still answers 200 with removed 0.
    if (client_id) {
      removed = connections.erase(*client_id);
    } else {
      removed = connections.size();
      connections.clear();
    }
  }
  return {200, Json{{"ok", true}, {"removed", removed}}};
}

Answer AccountExtras::oauth_seed(const std::optional<Json>& body) {
  auto uid = text_member(body, "uid");
  auto client_id = text_member(body, "client_id");
  auto name = text_member(body, "name");
  if (!uid || !client_id || !name) return fail(400, "uid, client_id and name are required");
  Json c{{"client_id", *client_id}, {"name", *name}, {"host", text_member(body, "host").value_or("")}};
  // last_used_at is copied as sent, whatever its JSON type, and host defaults to an empty string;
  // an existing connection with the same client_id is overwritten.
  c["last_used_at"] = body->contains("last_used_at") ? body->at("last_used_at") : Json(nullptr);
  accounts_[*uid].connections[*client_id] = std::move(c);
  return {200, Json{{"ok", true}}};
}

Answer AccountExtras::connector_status(const std::string& uid) const {
  auto account = accounts_.find(uid);
  const bool active = account != accounts_.end() && account->second.connector_token.has_value();
  return {200, Json{{"active", active}}};
}

Answer AccountExtras::connector_issue(const std::string& uid) {
  // A new token replaces any earlier one; issued_at comes from the injected clock.
  std::string token = next_id("connector-token-");
  accounts_[uid].connector_token = token;
  return {200, Json{{"token", std::move(token)}, {"issued_at", now_()}}};
}

Answer AccountExtras::connector_revoke(const std::string& uid) {
  accounts_[uid].connector_token.reset();
  return {200, Json{{"ok", true}}};
}

}  // namespace standins
