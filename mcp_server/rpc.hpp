#pragma once
// The JSON-RPC side of the server: one message per line on standard input,
// one compact answer per line on standard output.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace mcp {

struct LineOutcome {
  // The answer line, without its LF; none for notifications and non-requests.
  std::optional<std::string> response;
  // The line for standard error, with its LF, when the line was not JSON.
  std::optional<std::string> log;
};

// Handles one input line (its line end already removed).
LineOutcome handle_line(std::string_view line);

// The longest input line held in memory; a longer one is logged like a line
// that is not JSON and skipped up to its LF.
inline constexpr std::size_t max_line_bytes = std::size_t(64) << 20;

// Reads `in_fd` line by line until it ends, fails or holds bytes that are not
// UTF-8, answering on `out_fd` and logging on `err_fd`.
void serve_stdio(int in_fd, int out_fd, int err_fd, std::size_t line_limit = max_line_bytes);

}  // namespace mcp
