#pragma once
// The account server's copy of each account's meetings, folders and custom
// dictionary, as the application's sync sees it: pushes, pages from a cursor,
// deletions kept as tombstones. In memory, per account; plain C++, the caller
// locks.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace standins {

class AccountSync {
 public:
  using Json = nlohmann::ordered_json;

  struct Answer {
    int status = 200;
    Json body;
  };

  // `now` gives the time of a change as ISO 8601 text with milliseconds (UTC).
  explicit AccountSync(std::function<std::string()> now);

  // POST /api/sync/meetings {meetings: [record with client_id, …]}.
  Answer push_meetings(const std::string& uid, const std::optional<Json>& body);
  // GET /api/sync/meetings?since=&after_id=&limit=: changes after the cursor,
  // oldest first, with deleted records carrying deleted_at.
  Answer meetings_page(const std::string& uid, std::optional<std::string> since, std::optional<std::string> after_id,
                       std::optional<std::string> limit) const;
  // DELETE /api/sync/meetings/{id}: a tombstone; deleting what is unknown or gone succeeds.
  Answer delete_meeting(const std::string& uid, const std::string& client_id);
  // PUT /api/sync/folders {folders: [{client_id, name} | {client_id, deleted: true}]}.
  Answer push_folders(const std::string& uid, const std::optional<Json>& body);
  // GET /api/sync/folders: {folders: [{client_id, name, deleted_at}]}.
  Answer folders(const std::string& uid) const;
  // PUT /api/sync/dictionary {entries: {people, terms}, deleted?: {people, terms}}.
  Answer push_dictionary(const std::string& uid, const std::optional<Json>& body);
  // GET /api/sync/dictionary: {entries: {people, terms}}.
  Answer dictionary(const std::string& uid) const;
  // Whether the account holds the meeting or folder and it is not deleted (share links need it).
  bool has_meeting(const std::string& uid, const std::string& client_id) const;
  bool has_folder(const std::string& uid, const std::string& client_id) const;

  static constexpr int kDefaultPageLimit = 100;
  static constexpr int kMaxPageLimit = 500;

 private:
  struct Meeting {
    Json record;
    std::string changed_at;
    std::uint64_t seq = 0;
  };
  struct Account {
    std::map<std::string, Meeting> meetings;  // by client_id
    std::map<std::string, Json> folders;      // by client_id
    Json dictionary = Json{{"people", Json::object()}, {"terms", Json::object()}};
  };
  void touch(Meeting& m);

  std::function<std::string()> now_;
  std::uint64_t seq_ = 0;
  std::map<std::string, Account> accounts_;
};

}  // namespace standins
