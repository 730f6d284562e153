/*
 * Implements the five read-only tools and the catalogue that describes them. call_tool dispatches
 * by exact name to one function per tool. list_recent_meetings, get_meeting_summary and
 * get_transcript read their arguments through text_argument, count_argument and flag_argument,
 * which turn a value of the wrong kind into an absent one. They then load the meetings file on
 * every call and build a JSON object. Any failing step ends the tool with an error result carrying
 * a text for the assistant.
 */
#include "mcp_server/tools.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "mcp_server/data.hpp"
#include "mcp_server/text.hpp"

namespace mcp {
namespace {

// One schema property: a JSON type name and the description the assistant reads.
Json property(const char* type, const char* description) {
  return Json{{"type", type}, {"description", description}};
}

// When the list is empty the "required" key is left out entirely, so tools without mandatory
// arguments carry no such key.
Json tool(const char* name, const char* description, Json properties, std::vector<std::string> required) {
  Json schema{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) schema["required"] = std::move(required);
  return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

// Gives null both when `arguments` is not an object and when the key is missing, so callers need
// only one check.
const Json* member(const Json& arguments, const char* key) {
  if (!arguments.is_object()) return nullptr;
  auto it = arguments.find(key);
  return it == arguments.end() ? nullptr : &*it;
}

// Falls back first, then caps: a limit of 1000 with cap 100 gives 100, and an absent limit gives
// the fallback.
std::uint64_t capped(std::optional<std::uint64_t> count, std::uint64_t fallback, std::uint64_t cap) {
  return std::min(count.value_or(fallback), cap);
}

// An absent string becomes JSON null rather than a missing key, so result objects keep the same
// keys.
Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

constexpr const char* missing_meeting_id = "meeting_id を指定してください";

}  // namespace

Json tool_definitions() {
  Json tools = Json::array();
  tools.push_back(tool(
      "list_recent_meetings",
      "Quellon の議事録一覧を新しい順に返す。project でプロジェクト名の絞り込みが可能。まずこれで id を把握してから他のツールを使う。",
      {{"limit", property("number", "最大件数 (default 20, max 100)")},
       {"project", property("string", "プロジェクト名で絞り込み (例: brenvik)")}},
      {}));
  tools.push_back(tool("search_meetings",
                       "議事録をタイトル・要約・文字起こしの全文から横断検索する。ヒットした議事録と該当箇所の抜粋を返す。",
                       {{"query", property("string", "検索キーワード (部分一致)")},
                        {"limit", property("number", "最大ヒット議事録数 (default 10, max 50)")},
                        {"project", property("string", "プロジェクト名で絞り込み")}},
                       {"query"}));
  tools.push_back(tool("get_meeting_summary",
                       "指定した議事録の AI 要約 (決定事項・アクションアイテム込みの markdown) とメタデータを返す。",
                       {{"meeting_id", property("string", "議事録の id")}}, {"meeting_id"}));
  tools.push_back(tool(
      "get_transcript",
      "指定した議事録の文字起こし全文 (話者ラベル付き) を返す。長い場合は offset でページング (next_offset が null になるまで)。",
      {{"meeting_id", property("string", "議事録の id")},
       {"offset", property("number", "読み出し開始位置 (文字, default 0)")},
       {"max_chars", property("number", "最大文字数 (default 20000, max 50000)")}},
      {"meeting_id"}));
  tools.push_back(tool(
      "list_action_items",
      "全議事録のアクションアイテム (タスク) を横断で返す。既定は未完了のみ。担当者・会議・プロジェクト付き。",
      {{"include_completed", property("boolean", "完了済みも含める (default false)")},
       {"project", property("string", "プロジェクト名で絞り込み")},
       {"limit", property("number", "最大件数 (default 100, max 500)")}},
      {}));
  return tools;
}

// Names must match exactly, case included; any other name, the empty one too, gives an error that
// repeats it.
ToolOutcome call_tool(std::string_view name, const Json& arguments) {
  if (name == "list_recent_meetings") return list_recent_meetings(arguments);
  if (name == "search_meetings") return search_meetings(arguments);
  if (name == "get_meeting_summary") return get_meeting_summary(arguments);
  if (name == "get_transcript") return get_transcript(arguments);
  if (name == "list_action_items") return list_action_items(arguments);
  return base::err("unknown tool: " + std::string(name));
}

std::optional<std::string> text_argument(const Json& arguments, const char* key) {
  const Json* v = member(arguments, key);
  // A value that is not a string, null included, counts as absent, just as a missing key does.
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> count_argument(const Json& arguments, const char* key) {
  const Json* v = member(arguments, key);
  if (!v) return std::nullopt;
  // Unsigned is tested first so values above the signed range, up to 2^64-1, still count; a signed
  // value counts only when it is 0 or more, and a floating value such as 5.0 falls through to
  // absent.
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v->get<std::int64_t>());
  return std::nullopt;
}

bool flag_argument(const Json& arguments, const char* key) {
  const Json* v = member(arguments, key);
  // Only a JSON boolean true gives true; the string "true" and the number 1 do not.
  return v && v->is_boolean() && v->get<bool>();
}

ToolOutcome list_recent_meetings(const Json& arguments) {
  const std::uint64_t limit = capped(count_argument(arguments, "limit"), 20, 100);
  const auto project = text_argument(arguments, "project");
  // The folder map is read before the meetings and has no error path here; it lets each entry
  // carry its project name.
  const ProjectMap projects = read_folders_file();
  auto meetings = read_meetings_file();
  if (!meetings) return base::err(meetings.error());
  Json list = Json::array();
  for (const auto& meeting : *meetings) {
    // The size check comes before the filter, so a limit of 0 returns an empty list before any
    // meeting is examined.
    if (list.size() >= limit) break;
    if (project && !matches_project(meeting, *project, projects)) continue;
    list.push_back(meeting_to_json(meeting, projects));
  }
  // total_meetings counts the whole file, not the filtered or limited list.
  return Json{{"meetings", std::move(list)}, {"total_meetings", meetings->size()}};
}

ToolOutcome get_meeting_summary(const Json& arguments) {
  const auto id = text_argument(arguments, "meeting_id");
  if (!id) return base::err(missing_meeting_id);
  const ProjectMap projects = read_folders_file();
  auto meetings = read_meetings_file();
  if (!meetings) return base::err(meetings.error());
  // An empty id is still a string, so it reaches this lookup and fails with the lookup's own error
  // text.
  auto found = find_meeting(*meetings, *id);
  if (!found) return base::err(found.error());
  const Meeting& meeting = **found;
  Json out = meeting_to_json(meeting, projects);
  out["summary_markdown"] = optional_json(meeting.summary_markdown);
  // Notes are added only when present and not made of white space alone; otherwise the key is left
  // out, unlike summary_markdown, which becomes null.
  if (meeting.notes && !is_blank(*meeting.notes)) out["notes"] = *meeting.notes;
  return out;
}

ToolOutcome get_transcript(const Json& arguments) {
  const auto id = text_argument(arguments, "meeting_id");
  if (!id) return base::err(missing_meeting_id);
  const auto offset = count_argument(arguments, "offset");
  // Values outside 100..50000 are pulled to the nearest bound, so 0 or 50 gives 100; an absent
  // value gives 20000.
  const std::uint64_t max =
      std::clamp<std::uint64_t>(count_argument(arguments, "max_chars").value_or(20000), 100, 50000);
  auto meetings = read_meetings_file();
  if (!meetings) return base::err(meetings.error());
  auto found = find_meeting(*meetings, *id);
  if (!found) return base::err(found.error());
  const Meeting& meeting = **found;
  if (!meeting.transcript_path) return base::err("この議事録には文字起こしファイルがありません");
  auto text = read_transcript_file(*meeting.transcript_path);
  if (!text) return base::err("文字起こしを読めませんでした: " + text.error());

  // Offsets and counts are in Unicode scalar values, not bytes, so a page never splits a
  // multi-byte character.
  const std::uint64_t total = base::utf8::count_scalars(*text);
  // An offset past the end is clamped to total and gives an empty page; a negative offset was
  // already read as absent and becomes 0.
  const std::uint64_t start = std::min(offset.value_or(0), total);
  const std::uint64_t end = std::min(start + max, total);
  // The first `start` scalars are measured only to find the byte where the page begins; `rest` is
  // the text from that byte on.
  const std::string_view before = base::utf8::take_scalars(*text, start);
  const std::string_view rest = std::string_view(*text).substr(before.size());
  const std::string_view page = base::utf8::take_scalars(rest, end - start);
  // next_offset is null once the requested window reaches the end: with 250 characters, max 250
  // from offset 0 gives null, while max 249 gives 249.
  return Json{{"meeting_id", meeting.id.value_or("")},
              {"title", optional_json(meeting.title)},
              {"total_chars", total},
              {"offset", start},
              {"returned_chars", end - start},
              {"next_offset", start + max < total ? Json(end) : Json(nullptr)},
              {"text", page}};
}

}  // namespace mcp
