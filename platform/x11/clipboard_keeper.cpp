// quellon-clipboard-keeper: keeps serving the clipboard content the
// application held when it quit with no clipboard manager running. X11 keeps
// no clipboard data of its own, so without an owner the user's content would
// go with the application.
//
// The content comes on standard input (`encode_content`). The program then
// leaves the caller behind: a process of its own in a session of its own,
// with nothing of the caller's open but the pipes it was given, which it
// closes once it owns the clipboard (it says so with "ok" on standard
// output first). It ends when another program takes the clipboard, or the
// display goes away.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "platform/x11/clipboard.hpp"

namespace {

std::string read_all(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

// Points a standard descriptor at /dev/null.
void to_null(int fd) {
  const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  if (null != fd) {
    ::dup2(null, fd);
    ::close(null);
  }
}

}  // namespace

int main() {
  auto content = platform::clipboard::decode_content(read_all(STDIN_FILENO));
  if (!content || content->empty()) return 2;
  to_null(STDIN_FILENO);

  // The caller waits for this first process; the one that keeps the
  // clipboard is its child, which nobody waits for.
  const pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid > 0) return 0;
  ::setsid();
  if (::chdir("/") != 0) return 1;

  std::string why;
  auto board = platform::clipboard::x11_clipboard(why);
  if (!board) return 1;
  (void)board->write(std::move(*content));
  if (board->owned_content().empty()) return 1;
  constexpr char ok[] = "ok\n";
  if (::write(STDOUT_FILENO, ok, sizeof ok - 1) != static_cast<ssize_t>(sizeof ok - 1)) return 1;
  to_null(STDOUT_FILENO);
  to_null(STDERR_FILENO);

  while (!board->wait_lost(std::chrono::hours(24))) {
  }
  return 0;
}
