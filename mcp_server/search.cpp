/*
 * Implements the meeting search and action-item tools and the text helpers they use.
 * search_meetings walks the meetings in file order, collecting up to five matches each from the
 * title, the summary's lines and the transcript's lines. Line matches are cut to a 160-character
 * excerpt around the hit. list_action_items parses checkbox lines under the action-item headings
 * of each summary. Both read the project map before the meetings file, and both return the
 * meetings file's error if it cannot be read.
 */
#include "mcp_server/search.hpp"

#include <algorithm>

#include "base/utf8.hpp"
#include "mcp_server/data.hpp"
#include "mcp_server/text.hpp"
#include "mcp_server/tools.hpp"

namespace mcp {
namespace {

constexpr std::size_t max_matches_per_meeting = 5;
constexpr std::size_t excerpt_chars = 160;
// With 53 characters before the hit, the hit sits about a third of the way into a 160-character
// excerpt.
constexpr std::size_t chars_before_hit = 53;
constexpr std::string_view ellipsis = "…";
constexpr std::string_view action_heading = "アクションアイテム";

Json optional_json(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json match(const char* source, std::string text) { return Json{{"source", source}, {"text", std::move(text)}}; }

// Adds the excerpts of the matching lines of `text` until the meeting holds
// the most matches it may.
void add_line_matches(const LineFinder& finder, std::string_view text, const char* source, Json& matches) {
  // The callback's return value stops the scan once five matches are held.
  if (matches.size() >= max_matches_per_meeting) return;
  finder.for_each_match(text, [&](std::string_view line) {
    matches.push_back(match(source, excerpt_around(trim(line), finder.needle())));
    return matches.size() < max_matches_per_meeting;
  });
}

// Transcript matches; a transcript that cannot be read as UTF-8 text (or is
// no regular file of a sane size) gives none. Only a transcript with hits needs the (costly) encoding check.
void add_transcript_matches(const LineFinder& finder, const std::string& path, std::string& buffer, Json& matches) {
  // The caller passes one buffer for every meeting, so each transcript is read into the same
  // string.
  if (!read_transcript_into(path, buffer)) return;
  const std::size_t before = matches.size();
  add_line_matches(finder, buffer, "transcript", matches);
  // If the transcript is not UTF-8, only the matches just added from it are removed; title and
  // summary matches stay.
  if (matches.size() > before && !base::utf8::is_valid(buffer)) {
    auto& list = matches.get_ref<Json::array_t&>();
    list.erase(list.begin() + static_cast<std::ptrdiff_t>(before), list.end());
  }
}

// Whether a line is a level-2 or level-3 heading; `text` receives what
// follows its hashes.
bool is_section_heading(std::string_view line, std::string_view& text) {
  std::size_t hashes = 0;
  while (hashes < line.size() && line[hashes] == '#') ++hashes;
  // Exactly two or three hashes followed by a space or tab count: "## x" yields " x", while "####
  // x", "##x" and "#" do not.
  if (hashes != 2 && hashes != 3) return false;
  if (hashes == line.size() || (line[hashes] != ' ' && line[hashes] != '\t')) return false;
  text = line.substr(hashes);
  return true;
}

std::optional<ActionItem> parse_item(std::string_view line) {
  ActionItem item;
  // Only a lowercase x marks a completed item; the five prefix bytes are dropped below.
  if (line.starts_with("- [ ]")) {
    item.completed = false;
  } else if (line.starts_with("- [x]")) {
    item.completed = true;
  } else {
    return std::nullopt;
  }
  std::string_view rest = trim_start(line.substr(5));
  // The assignee must come first, in bold: "- [ ] **A** 資料送付" gives assignee A and title 資料送付. An
  // item with nothing after the bold part is skipped, while an empty assignee is kept.
  if (!rest.starts_with("**")) return std::nullopt;
  rest.remove_prefix(2);
  const std::size_t close = rest.find("**");
  if (close == std::string_view::npos) return std::nullopt;
  item.assignee = std::string(trim(rest.substr(0, close)));
  item.title = std::string(trim(rest.substr(close + 2)));
  if (item.title.empty()) return std::nullopt;
  return item;
}

Json action_item_json(const Meeting& meeting, const ProjectMap& projects, const ActionItem& item) {
  return Json{{"meeting_id", optional_json(meeting.id)},
              {"meeting_title", optional_json(meeting.title)},
              {"date", optional_json(meeting.date)},
              {"project", optional_json(project_name(meeting, projects))},
              {"assignee", item.assignee},
              {"title", item.title},
              {"completed", item.completed}};
}

}  // namespace

std::string excerpt_around(std::string_view text, std::string_view needle) {
  const std::size_t n = base::utf8::count_scalars(text);
  if (n <= excerpt_chars) return std::string(text);
  // Matching is done on the lowered text, so char_ends maps the hit's byte offset there back to a
  // character index; a needle not found in the line leaves p at 0.
  const LoweredText lowered = to_lower_with_ends(text);
  std::size_t p = 0;
  if (const std::size_t at = lowered.text.find(needle); at != std::string::npos) {
    p = static_cast<std::size_t>(std::upper_bound(lowered.char_ends.begin(), lowered.char_ends.end(), at) -
                                 lowered.char_ends.begin());
  }
  // With 300 characters and the hit at character 100, start is 47 and end is 207, giving an
  // ellipsis, 160 characters and another ellipsis. A hit at character 290 gives start 237, 63
  // characters and only a leading ellipsis.
  const std::size_t start = p >= chars_before_hit ? p - chars_before_hit : 0;
  const std::size_t end = std::min(start + excerpt_chars, n);
  const std::string_view head = base::utf8::take_scalars(text, start);
  const std::string_view body = base::utf8::take_scalars(text.substr(head.size()), end - start);
  std::string out;
  if (start > 0) out += ellipsis;
  out += body;
  if (start + excerpt_chars < n) out += ellipsis;
  return out;
}

std::vector<ActionItem> action_items(std::string_view markdown) {
  std::vector<ActionItem> items;
  bool inside = false;
  for_each_line(markdown, [&](std::string_view line) {
    std::string_view heading;
    if (is_section_heading(line, heading)) {
      // Each level-2 or level-3 heading opens or closes the section, depending on whether its
      // trimmed text starts with the action heading. Other lines, including level-1 and deeper
      // headings, leave it as it is.
      inside = trim(heading).starts_with(action_heading);
    } else if (inside) {
      if (auto item = parse_item(line)) items.push_back(std::move(*item));
    }
    return true;
  });
  return items;
}

ToolOutcome search_meetings(const Json& arguments) {
  const auto raw_query = text_argument(arguments, "query");
  const std::string query(trim(raw_query.value_or("")));
  // A query of only whitespace counts as missing.
  if (query.empty()) return base::err("query を指定してください");
  // The limit defaults to 10 and is capped at 50. A limit of 0 returns no results, since it is
  // checked before each meeting.
  const std::uint64_t limit = std::min<std::uint64_t>(count_argument(arguments, "limit").value_or(10), 50);
  const auto project = text_argument(arguments, "project");
  const ProjectMap projects = read_folders_file();
  const LineFinder finder(to_lower(query));
  auto meetings = read_meetings_file();
  if (!meetings) return base::err(meetings.error());

  Json results = Json::array();
  std::string buffer;
  for (const auto& meeting : *meetings) {
    if (results.size() >= limit) break;
    if (project && !matches_project(meeting, *project, projects)) continue;
    Json matches = Json::array();
    // Titles are lowered before searching because the needle is the lowered query.
    if (to_lower(meeting.title.value_or("")).find(finder.needle()) != std::string::npos) {
      matches.push_back(match("title", *meeting.title));
    }
    if (meeting.summary_markdown) add_line_matches(finder, *meeting.summary_markdown, "summary", matches);
    // The transcript is opened only while the meeting has room for more matches.
    if (matches.size() < max_matches_per_meeting && meeting.transcript_path) {
      add_transcript_matches(finder, *meeting.transcript_path, buffer, matches);
    }
    if (matches.empty()) continue;
    Json hit = meeting_to_json(meeting, projects);
    hit["matches"] = std::move(matches);
    results.push_back(std::move(hit));
  }
  return Json{{"query", query}, {"results", std::move(results)}};
}

ToolOutcome list_action_items(const Json& arguments) {
  const bool include_completed = flag_argument(arguments, "include_completed");
  const auto project = text_argument(arguments, "project");
  const std::uint64_t limit = std::min<std::uint64_t>(count_argument(arguments, "limit").value_or(100), 500);
  const ProjectMap projects = read_folders_file();
  auto meetings = read_meetings_file();
  if (!meetings) return base::err(meetings.error());

  Json list = Json::array();
  for (const auto& meeting : *meetings) {
    if (project && !matches_project(meeting, *project, projects)) continue;
    if (!meeting.summary_markdown) continue;
    for (const auto& item : action_items(*meeting.summary_markdown)) {
      // Completed items are skipped unless include_completed is set.
      if (item.completed && !include_completed) continue;
      list.push_back(action_item_json(meeting, projects, item));
      // The limit is checked after adding, so even a limit of 0 yields one.
      if (list.size() >= limit) return Json{{"action_items", std::move(list)}};
    }
  }
  return Json{{"action_items", std::move(list)}};
}

}  // namespace mcp
