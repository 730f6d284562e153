#pragma once
// The five read-only tools the assistant can call, their catalogue, and the
// conventions by which they read their arguments.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace mcp {

using Json = base::json::Sorted;

// A tool ends with its result object or an error text for the assistant.
using ToolOutcome = base::Result<Json>;

// The catalogue answered to "tools/list", in its fixed order.
Json tool_definitions();

// Runs the tool `name` with `arguments` (any JSON value).
ToolOutcome call_tool(std::string_view name, const Json& arguments);

// Argument conventions: a missing key, or arguments that are not an object,
// leave the argument absent, and so does a value of another kind.
std::optional<std::string> text_argument(const Json& arguments, const char* key);
// A JSON integer of 0 or more; fractions, negatives and strings are absent.
std::optional<std::uint64_t> count_argument(const Json& arguments, const char* key);
// True only for the JSON value true.
bool flag_argument(const Json& arguments, const char* key);

ToolOutcome list_recent_meetings(const Json& arguments);
ToolOutcome get_meeting_summary(const Json& arguments);
ToolOutcome get_transcript(const Json& arguments);
ToolOutcome search_meetings(const Json& arguments);
ToolOutcome list_action_items(const Json& arguments);

}  // namespace mcp
