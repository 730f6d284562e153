// A wrapper for a tool the programs start (ffmpeg, the screen tools, the
// capture helper, the processing program), for the tests that exchange a
// folder at the worst moment: as the tool starts, after the program has
// checked the folder and before the tool has opened anything. Run as
//
//   exchange-then-run ARMED A B PROGRAM [ARGUMENT...]
//
// it exchanges the entries A and B in one step (a folder swapped for a link
// while the program runs) when the file ARMED can be removed, so one arming
// makes one exchange, at the first start of any tool that watches that file;
// then it runs PROGRAM with the arguments in its own place, in the folder it
// was started in and with the descriptors it inherited.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: exchange-then-run ARMED A B PROGRAM [ARGUMENT...]\n");
    return 64;
  }
  if (::unlink(argv[1]) == 0 && ::renameat2(AT_FDCWD, argv[2], AT_FDCWD, argv[3], RENAME_EXCHANGE) != 0) {
    std::fprintf(stderr, "exchange-then-run: %s <-> %s: %s\n", argv[2], argv[3], std::strerror(errno));
    return 70;
  }
  ::execv(argv[4], argv + 4);
  std::fprintf(stderr, "exchange-then-run: %s: %s\n", argv[4], std::strerror(errno));
  return 127;
}
