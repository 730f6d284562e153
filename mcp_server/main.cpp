// quellon-mcp: the MCP server a desktop AI assistant starts to read the
// stored meetings. Takes no arguments; talks over standard input and output.
#include <csignal>
#include <unistd.h>

#include "mcp_server/rpc.hpp"

int main() {
  // A reader that went away must not kill us mid-answer: a failed write is
  // simply ignored and the loop ends when the input does.
  std::signal(SIGPIPE, SIG_IGN);
  mcp::serve_stdio(STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO);
  return 0;
}
