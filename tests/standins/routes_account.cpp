// The account server (the web backend): its configuration, sync, shares,
// Notion, AI assistants' OAuth and connector tokens, all as the account
// the sign-in routes issued the bearer's ID token to.
#include "tests/standins/service.hpp"
#include "tests/standins/service_parts.hpp"

namespace standins {

namespace {

// A route answered as the account the bearer's ID token was issued to by
// the sign-in routes; any other caller gets 401.
template <class Store>
struct AsAccount {
  using Call = std::function<typename Store::Answer(const std::string& uid, const HttpRequest&)>;
  // The sign-in service that resolves the bearer; it is held by reference, so it must outlive
  // every route built from this wrapper.
  const SigninService& signin;
  // Receives the resolved account id and the request, and returns the store's answer, whose status
  // and body become the JSON response.
  Call call;

  // The bearer is resolved first and a 401 returns before call runs, so store methods never see a
  // request without a known account; otherwise the store's status and body are sent back as JSON
  // unchanged.
  HttpResponse operator()(const HttpRequest& r) const {
    auto uid = bearer_account(signin, r);
    if (!uid) return error_response(401, "missing or unknown ID token");
    auto answer = call(*uid, r);
    return json_response(answer.status, answer.body);
  }
};

}  // namespace

// Registers the configuration route, then every sync route, then the shares, Notion, OAuth and
// connector routes.
void Service::add_account_routes() {
  // The configuration route reads nothing from the request, so every caller gets the same fixed
  // flags.
  route("GET", "/api/auth-config", false, [this](const HttpRequest& r) { return auth_config(r); });
  add_sync_routes();
  add_account_extra_routes();
}

HttpResponse Service::auth_config(const HttpRequest&) {
  // Nothing is required and nothing is offered unless a scenario says so.
  return json_response(
      200, Json{{"auth_required", false}, {"sync_enabled", false}, {"sync_primary", false}, {"share_links", false}});
}

// The account server's sync routes, as the signed-in account.
void Service::add_sync_routes() {
  // Binds each sync handler to signin_ so it runs only for a known account; every handler captures
  // this, so all the routes share one account_sync_ store.
  auto as_account = [this](AsAccount<AccountSync>::Call call) { return AsAccount<AccountSync>{signin_, std::move(call)}; };
  // The body goes through json_object_body untouched, so push_meetings decides what an absent or
  // non-object body means.
  route("POST", "/api/sync/meetings", false, as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_sync_.push_meetings(uid, json_object_body(r));
        }));
  // The three query values are passed as found, absent ones included, so push_meetings' partner
  // meetings_page does the paging arithmetic and the defaults.
  route("GET", "/api/sync/meetings", false, as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_sync_.meetings_page(uid, r.query_value("since"), r.query_value("after_id"),
                                             r.query_value("limit"));
        }));
  // With subpaths set, this matches /api/sync/meetings/<id>; the id is everything after the
  // 19-character prefix, slash included, url-decoded, so /api/sync/meetings/a%20b deletes "a b".
  route("DELETE", "/api/sync/meetings", false,
        as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_sync_.delete_meeting(uid, url_decode(r.path.substr(std::string_view("/api/sync/meetings/").size())));
        }),
        /*subpaths=*/true);
  // Folders and the dictionary each have a PUT that hands the JSON body to the store and a GET
  // that reads it back, both keyed by the account id.
  route("PUT", "/api/sync/folders", false, as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_sync_.push_folders(uid, json_object_body(r));
        }));
  route("GET", "/api/sync/folders", false,
        as_account([this](const std::string& uid, const HttpRequest&) { return account_sync_.folders(uid); }));
  route("PUT", "/api/sync/dictionary", false, as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_sync_.push_dictionary(uid, json_object_body(r));
        }));
  route("GET", "/api/sync/dictionary", false,
        as_account([this](const std::string& uid, const HttpRequest&) { return account_sync_.dictionary(uid); }));
}

// Shares, Notion, AI assistants' OAuth requests and connections, connector
// tokens: as the signed-in account, like the sync routes. Addresses the
// server hands out (share pages, Notion's approval page) point back here.
void Service::add_account_extra_routes() {
  // The same bearer gate as the sync routes, but over the account_extras_ store.
  auto as_account = [this](AsAccount<AccountExtras>::Call call) { return AsAccount<AccountExtras>{signin_, std::move(call)}; };
  // For the routes reached without a bearer: the store's answer is turned into JSON with no
  // account check.
  auto plain = [](AccountExtras::Answer answer) { return json_response(answer.status, answer.body); };
  auto origin = [](const HttpRequest& r) { return "http://" + r.header("host").value_or("127.0.0.1"); };

  // The share is looked up by the client_id and kind query values; either may be absent and is
  // passed on as such.
  route("GET", "/api/shares", false, as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_extras_.share_link(uid, r.query_value("client_id"), r.query_value("kind"));
        }));
  // The origin goes along so the share address create_share returns points back at this server.
  route("POST", "/api/shares", false, as_account([this, origin](const std::string& uid, const HttpRequest& r) {
          return account_extras_.create_share(uid, json_object_body(r), origin(r));
        }));
  // As with meetings, the share id is the url-decoded rest of the path after the 12-character
  // "/api/shares/" prefix.
  route("DELETE", "/api/shares", false,
        as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_extras_.revoke_share(uid, url_decode(r.path.substr(std::string_view("/api/shares/").size())));
        }),
        /*subpaths=*/true);

  route("GET", "/api/notion/status", false,
        as_account([this](const std::string& uid, const HttpRequest&) { return account_extras_.notion_status(uid); }));
  // The origin is passed so the Notion approval address that notion_connect hands out leads back
  // to /standin/notion/approve here.
  route("POST", "/api/notion/connect", false, as_account([this, origin](const std::string& uid, const HttpRequest& r) {
          return account_extras_.notion_connect(uid, origin(r));
        }));
  route("POST", "/api/notion/settings", false, as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_extras_.notion_settings(uid, json_object_body(r));
        }));
  route("DELETE", "/api/notion/connection", false,
        as_account([this](const std::string& uid, const HttpRequest&) { return account_extras_.notion_disconnect(uid); }));
  route("POST", "/api/notion/export", false, as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_extras_.notion_export(uid, json_object_body(r));
        }));
  // Not behind the bearer gate: the caller following the approval address is matched only by the
  // state query value.
  route("GET", "/standin/notion/approve", false,
        [this, plain](const HttpRequest& r) { return plain(account_extras_.notion_approve(r.query_value("state"))); });

  // oauth_info drops the account id, but the route still answers 401 to a caller without a known
  // ID token.
  route("POST", "/api/oauth/requests/info", false, as_account([this](const std::string&, const HttpRequest& r) {
          return account_extras_.oauth_info(json_object_body(r));
        }));
  route("POST", "/api/oauth/requests/decide", false, as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_extras_.oauth_decide(uid, json_object_body(r));
        }));
  route("GET", "/api/oauth/connections", false,
        as_account([this](const std::string& uid, const HttpRequest&) { return account_extras_.oauth_connections(uid); }));
  // The connection to revoke is named by the client_id query value, not by the body.
  route("DELETE", "/api/oauth/connections", false, as_account([this](const std::string& uid, const HttpRequest& r) {
          return account_extras_.oauth_revoke(uid, r.query_value("client_id"));
        }));
  // Both /standin/oauth routes skip the bearer gate and hand the JSON body straight to the store.
  route("POST", "/standin/oauth/requests", false,
        [this, plain](const HttpRequest& r) { return plain(account_extras_.oauth_begin(json_object_body(r))); });
  route("POST", "/standin/oauth/connections", false,
        [this, plain](const HttpRequest& r) { return plain(account_extras_.oauth_seed(json_object_body(r))); });

  // Connector tokens are per account: status, issue and revoke read nothing but the account id.
  route("GET", "/api/connector-tokens", false,
        as_account([this](const std::string& uid, const HttpRequest&) { return account_extras_.connector_status(uid); }));
  route("POST", "/api/connector-tokens", false,
        as_account([this](const std::string& uid, const HttpRequest&) { return account_extras_.connector_issue(uid); }));
  route("DELETE", "/api/connector-tokens", false,
        as_account([this](const std::string& uid, const HttpRequest&) { return account_extras_.connector_revoke(uid); }));
}

}  // namespace standins
