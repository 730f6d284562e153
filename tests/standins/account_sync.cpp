/*
 * Stores each account's synced meetings, folders and dictionary in memory. Every meeting change
 * gets a timestamp from now_ and a number from one counter shared by all accounts. meetings_page
 * pages through changes in (timestamp, number) order with a cursor that the client passes back.
 * Deleting a meeting leaves a tombstone so later pages still report it, and pushing the meeting
 * again revives it. has_meeting and has_folder report only items that are present and not deleted.
 */
#include "tests/standins/account_sync.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>
#include <utility>
#include <vector>

namespace standins {

namespace {

using Json = AccountSync::Json;

AccountSync::Answer bad(std::string message) { return {400, Json{{"error", std::move(message)}}}; }

bool is_id(const Json& v) { return v.is_string() && !v.get<std::string>().empty(); }

// The whole text must parse as an unsigned number: "12a", "-1" or a value past 64 bits all give
// nullopt.
std::optional<std::uint64_t> to_number(const std::string& text) {
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

AccountSync::AccountSync(std::function<std::string()> now) : now_(std::move(now)) {}

// seq_ only grows, so two changes with the same timestamp still order by seq.
void AccountSync::touch(Meeting& m) {
  m.changed_at = now_();
  m.seq = ++seq_;
}

AccountSync::Answer AccountSync::push_meetings(const std::string& uid, const std::optional<Json>& body) {
  if (!body || !body->contains("meetings") || !body->at("meetings").is_array())
    return bad("meetings must be a list");
  const Json& list = body->at("meetings");
  // All or nothing: a batch with one unusable record changes nothing.
  for (const auto& item : list)
    if (!item.is_object() || !item.contains("client_id") || !is_id(item.at("client_id")))
      return bad("every meeting needs a client_id");
  // Reached only after every record passed, so a rejected batch does not even create the account.
  Account& account = accounts_[uid];
  for (const auto& item : list) {
    // A pushed record replaces the stored one wholesale; a client_id repeated within the batch
    // keeps its last copy.
    Meeting& m = account.meetings[item.at("client_id").get<std::string>()];
    m.record = item;
    // Removing deleted_at makes a push revive a tombstoned meeting, both for has_meeting and for
    // later pages.
    m.record.erase("deleted_at");
    touch(m);
  }
  return {200, Json{{"ok", true}, {"count", list.size()}}};
}

AccountSync::Answer AccountSync::meetings_page(const std::string& uid, std::optional<std::string> since,
                                               std::optional<std::string> after_id,
                                               std::optional<std::string> limit) const {
  std::uint64_t after = 0;
  if (after_id) {
    auto n = to_number(*after_id);
    if (!n) return bad("after_id must be a number");
    after = *n;
  }
  std::uint64_t take = kDefaultPageLimit;
  if (limit) {
    auto n = to_number(*limit);
    if (!n || *n == 0) return bad("limit must be a positive number");
    // A limit of 0 is rejected, and larger limits are clamped to kMaxPageLimit.
    take = std::min<std::uint64_t>(*n, kMaxPageLimit);
  }
  const std::string from = since.value_or("");
  std::vector<const Meeting*> changed;
  // A meeting is returned only when (changed_at, seq) sorts strictly after (since, after_id). With
  // since "T1" and after_id 5, (T1, 5) is skipped while (T1, 6) and (T2, 1) come back, so passing
  // back next_since and next_id repeats nothing.
  if (auto it = accounts_.find(uid); it != accounts_.end())
    for (const auto& [id, m] : it->second.meetings)
      if (std::tie(m.changed_at, m.seq) > std::tie(from, after)) changed.push_back(&m);
  std::sort(changed.begin(), changed.end(),
            [](const Meeting* a, const Meeting* b) { return std::tie(a->changed_at, a->seq) < std::tie(b->changed_at, b->seq); });
  // With 7 changes and a limit of 5, the first 5 are sent, has_more is true and the cursor points
  // at the fifth.
  const bool more = changed.size() > take;
  if (more) changed.resize(take);
  Json meetings = Json::array();
  for (const Meeting* m : changed) meetings.push_back(m->record);
  Json out{{"meetings", meetings}, {"count", meetings.size()}};
  if (!changed.empty()) {
    out["next_since"] = changed.back()->changed_at;
    out["next_id"] = changed.back()->seq;
  } else {
    // An empty page gives no cursor: next_since is null and next_id is 0.
    out["next_since"] = nullptr;
    out["next_id"] = 0;
  }
  out["has_more"] = more;
  return {200, out};
}

AccountSync::Answer AccountSync::delete_meeting(const std::string& uid, const std::string& client_id) {
  if (client_id.empty()) return bad("missing meeting id");
  Account& account = accounts_[uid];
  auto it = account.meetings.find(client_id);
  // Deleting an unknown or already deleted meeting reports deleted false and takes no new seq, so
  // it adds nothing to pages.
  if (it == account.meetings.end() || it->second.record.contains("deleted_at"))
    return {200, Json{{"ok", true}, {"deleted", false}}};
  touch(it->second);
  // The tombstone keeps only client_id and a deleted_at equal to its changed_at.
  it->second.record = Json{{"client_id", client_id}, {"deleted_at", it->second.changed_at}};
  return {200, Json{{"ok", true}, {"deleted", true}}};
}

AccountSync::Answer AccountSync::push_folders(const std::string& uid, const std::optional<Json>& body) {
  if (!body || !body->contains("folders") || !body->at("folders").is_array()) return bad("folders must be a list");
  const Json& list = body->at("folders");
  // Checked in a first pass, so a bad folder anywhere rejects the whole batch before anything is
  // stored.
  for (const auto& f : list) {
    if (!f.is_object() || !f.contains("client_id") || !is_id(f.at("client_id")))
      return bad("every folder needs a client_id");
    // Only a JSON true marks a deletion, and a deleted folder needs no name.
    const bool deleted = f.contains("deleted") && f.at("deleted") == true;
    if (!deleted && !(f.contains("name") && f.at("name").is_string())) return bad("a folder needs a name");
  }
  Account& account = accounts_[uid];
  // All folders in one batch share this timestamp; folders carry no seq.
  const std::string at = now_();
  for (const auto& f : list) {
    const std::string id = f.at("client_id").get<std::string>();
    Json& kept = account.folders[id];
    if (f.contains("deleted") && f.at("deleted") == true) {
      // The previous name is kept when known, otherwise it becomes an empty string.
      kept = Json{{"client_id", id}, {"name", kept.is_object() ? kept.value("name", "") : ""}, {"deleted_at", at}};
    } else {
      kept = Json{{"client_id", id}, {"name", f.at("name")}, {"deleted_at", nullptr}};
    }
  }
  return {200, Json{{"ok", true}, {"count", list.size()}}};
}

// Lists every folder in client_id order, including deleted ones with deleted_at set.
AccountSync::Answer AccountSync::folders(const std::string& uid) const {
  Json list = Json::array();
  if (auto it = accounts_.find(uid); it != accounts_.end())
    for (const auto& [id, f] : it->second.folders) list.push_back(f);
  return {200, Json{{"folders", list}}};
}

AccountSync::Answer AccountSync::push_dictionary(const std::string& uid, const std::optional<Json>& body) {
  if (!body || !body->contains("entries") || !body->at("entries").is_object()) return bad("entries must be an object");
  // Sections start empty, so the push replaces the whole dictionary and an omitted section is
  // cleared.
  Json next{{"people", Json::object()}, {"terms", Json::object()}};
  for (const char* section : {"people", "terms"}) {
    const Json& entries = body->at("entries");
    if (!entries.contains(section)) continue;
    if (!entries.at(section).is_object()) return bad(std::string(section) + " must be an object");
    for (const auto& [wrong, right] : entries.at(section).items()) {
      // A non-text value returns before the assignment below, leaving the stored dictionary
      // untouched.
      if (!right.is_string()) return bad("dictionary values must be text");
      next[section][wrong] = right;
    }
  }
  // The client sends its whole dictionary; `deleted` names keys it removed,
  // which must not survive even if listed by mistake.
  if (body->contains("deleted") && body->at("deleted").is_object())
    for (const char* section : {"people", "terms"})
      if (body->at("deleted").contains(section) && body->at("deleted").at(section).is_array())
        for (const auto& key : body->at("deleted").at(section))
          if (key.is_string()) next[section].erase(key.get<std::string>());
  accounts_[uid].dictionary = std::move(next);
  return {200, Json{{"ok", true}}};
}

AccountSync::Answer AccountSync::dictionary(const std::string& uid) const {
  auto it = accounts_.find(uid);
  // A missing account gets empty sections without being created.
  Json entries = it == accounts_.end() ? Json{{"people", Json::object()}, {"terms", Json::object()}} : it->second.dictionary;
  return {200, Json{{"entries", entries}}};
}

bool AccountSync::has_meeting(const std::string& uid, const std::string& client_id) const {
  auto account = accounts_.find(uid);
  if (account == accounts_.end()) return false;
  auto it = account->second.meetings.find(client_id);
  return it != account->second.meetings.end() && !it->second.record.contains("deleted_at");
}

bool AccountSync::has_folder(const std::string& uid, const std::string& client_id) const {
  auto account = accounts_.find(uid);
  if (account == accounts_.end()) return false;
  auto it = account->second.folders.find(client_id);
  // A folder counts only if deleted_at is absent or null.
  return it != account->second.folders.end() && it->second.value("deleted_at", Json(nullptr)).is_null();
}

}  // namespace standins
