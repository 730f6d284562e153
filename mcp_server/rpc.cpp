/*
 * Turns each input line into at most one answer line and one log line, and runs the loop that
 * feeds lines from standard input. serve_stdio splits the input at LF, logs and skips lines over
 * its limit, and stops at end of input, a read error or bytes that are not UTF-8. handle_line
 * parses with a nesting limit, answers only objects with a non-null id, and dispatches on the
 * method. tools/call goes to call_tool, and its outcome is wrapped as one text item.
 */
#include "mcp_server/rpc.hpp"

#include <cerrno>
#include <unistd.h>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "mcp_server/text.hpp"
#include "mcp_server/tools.hpp"

namespace mcp {
namespace {

using Ordered = base::json::Ordered;

// Used when protocolVersion is missing or not a string; a string is echoed back whatever it says.
constexpr const char* default_protocol_version = "2024-11-05";
// Byte budget for the logged start of a bad line; the cut keeps whole characters, so 300 bytes of
// three-byte characters log 198.
constexpr std::size_t logged_prefix_bytes = 200;
// 127 levels of arrays and objects are accepted, the 128th is refused.
constexpr std::size_t max_nesting = 127;

// A member of `params`, read as the request gives it: params that are not an
// object have no members.
const Ordered* param(const Ordered& request, const char* key) {
  auto params = request.find("params");
  if (params == request.end() || !params->is_object()) return nullptr;
  auto it = params->find(key);
  return it == params->end() ? nullptr : &*it;
}

Json initialize_result(const Ordered& request) {
  const Ordered* version = param(request, "protocolVersion");
  return Json{{"protocolVersion", version && version->is_string() ? version->get<std::string>() : default_protocol_version},
              {"capabilities", Json{{"tools", Json::object()}}},
              {"serverInfo", Json{{"name", "quellon"}, {"version", "0.1.0"}}}};
}

Json tool_call_result(const Ordered& request) {
  const Ordered* name = param(request, "name");
  const Ordered* arguments = param(request, "arguments");
  // A missing or non-string name becomes empty, and call_tool reports it as an unknown tool;
  // absent arguments become an empty object.
  const ToolOutcome outcome = call_tool(name && name->is_string() ? name->get_ref<const std::string&>() : std::string(),
                                        arguments ? base::json::sorted(*arguments) : Json::object());
  // Success is pretty-printed into the text; a failure's message goes in as-is, with isError true.
  const std::string text = outcome ? base::json::dump_pretty(*outcome) : outcome.error();
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}, {"isError", !outcome.ok()}};
}

// Loops over partial writes and retries EINTR; any other failure, or a zero-byte write, drops the
// rest silently.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a closed or failing stream is not our concern
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string parse_error_log(std::string_view line) {
  return "[quellon-mcp] JSON parse error: " + std::string(base::utf8::truncate_bytes(line, logged_prefix_bytes)) + "\n";
}

}  // namespace

LineOutcome handle_line(std::string_view line) {
  LineOutcome outcome;
  if (is_blank(line)) return outcome;
  auto parsed = base::json::parse(line, {.max_depth = max_nesting});
  if (!parsed) {
    outcome.log = parse_error_log(line);
    return outcome;
  }
  const Ordered& request = *parsed;
  if (!request.is_object()) return outcome;
  auto id = request.find("id");
  // A missing or null id marks a notification, which is never answered.
  if (id == request.end() || id->is_null()) return outcome;
  auto method_member = request.find("method");
  const std::string method =
      method_member != request.end() && method_member->is_string() ? method_member->get<std::string>() : std::string();

  // The id is echoed back with any object keys sorted.
  Json response{{"jsonrpc", "2.0"}, {"id", base::json::sorted(*id)}};
  if (method == "initialize") {
    response["result"] = initialize_result(request);
  } else if (method == "ping") {
    response["result"] = Json::object();
  } else if (method == "tools/list") {
    response["result"] = Json{{"tools", tool_definitions()}};
  } else if (method == "tools/call") {
    response["result"] = tool_call_result(request);
  } else {
    // Method names match case-sensitively; a missing or non-string method gives an empty name in
    // the message.
    response["error"] = Json{{"code", -32601}, {"message", "method not found: " + method}};
  }
  outcome.response = base::json::dump_compact(response);
  return outcome;
}

void serve_stdio(int in_fd, int out_fd, int err_fd, std::size_t line_limit) {
  std::string buffer;
  std::size_t start = 0;    // where the next line begins
  std::size_t scanned = 0;  // bytes after `start` known to hold no LF
  bool at_end = false;
  bool skipping = false;    // inside a line too long to hold, until its LF
  for (;;) {
    // Starting after the scanned bytes means each byte is searched once, even when a line spans
    // many reads.
    const std::size_t lf = buffer.find('\n', start + scanned);
    const std::size_t held = (lf == std::string::npos ? buffer.size() : lf) - start;
    // A line of exactly line_limit bytes before its LF is kept, and one byte more is skipped; the
    // check fires as soon as that many bytes are buffered, before the LF arrives.
    if (!skipping && held > line_limit) {
      // Answered like a line that is not JSON: only its beginning is logged.
      // A beginning that is not UTF-8 ends the input as anywhere else.
      const std::string_view head = std::string_view(buffer).substr(start, logged_prefix_bytes + 3);
      const std::string_view logged = base::utf8::truncate_bytes(head, logged_prefix_bytes);
      if (!base::utf8::is_valid(logged)) return;
      write_all(err_fd, parse_error_log(logged));
      skipping = true;
    }
    if (skipping) {
      if (lf != std::string::npos) {
        skipping = false;
        start = lf + 1;
        scanned = 0;
        continue;
      }
      if (at_end) return;
      // Skipped bytes are discarded as they arrive, so the buffer does not keep growing.
      buffer.clear();
      start = scanned = 0;
    }
    if (lf == std::string::npos && !at_end) {
      scanned = buffer.size() - start;
      // Drops the consumed prefix once it is at least half the buffer, keeping the erase cost
      // proportional to the bytes read.
      if (start > 0 && start * 2 >= buffer.size()) {
        buffer.erase(0, start);
        start = 0;
      }
      char chunk[65536];
      const ssize_t n = ::read(in_fd, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return;
      if (n == 0) {
        at_end = true;
      } else {
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      continue;
    }
    const std::size_t end = lf == std::string::npos ? buffer.size() : lf;
    if (lf == std::string::npos && end == start) return;  // input ended after the last LF
    std::string_view line(buffer.data() + start, end - start);
    // Invalid UTF-8 ends serving altogether instead of skipping the line.
    if (!base::utf8::is_valid(line)) return;
    // A CR is stripped only before an LF; an unterminated last line keeps it.
    if (lf != std::string::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    const LineOutcome outcome = handle_line(line);
    if (outcome.log) write_all(err_fd, *outcome.log);
    if (outcome.response) write_all(out_fd, *outcome.response + "\n");
    // An unterminated last line is still answered before serving stops.
    if (lf == std::string::npos) return;
    start = lf + 1;
    scanned = 0;
  }
}

}  // namespace mcp
