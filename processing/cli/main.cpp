// quellon-cli <summarize|notify|process|save-profiles> ...
#include <cstdio>
#include <string>
#include <vector>

#include "processing/cli/cli.hpp"
#include "store/diagnostic_log.hpp"

namespace {

// Dispatches quellon-cli's subcommands. argv[1] picks an entry of the command table, and the rest
// of argv is parsed against that entry's options. The number of positional arguments is then
// checked, and only after that is the diagnostic log installed and the command run, its return
// becoming the exit status. Any usage problem prints the usage text to stderr and returns
// exit_usage.
constexpr const char* usage =
    "usage: quellon-cli summarize -f TRANSCRIPT --participants=TEXT [--speaker-map=JSON] [--output-dir=FOLDER]\n"
    "       quellon-cli notify SUMMARY_FILE [--title=TEXT]\n"
    "       quellon-cli process -f WAV --output-dir=FOLDER [--participants=TEXT]\n"
    "       quellon-cli save-profiles --speaker-map=JSON --profiles=PATH [--embeddings=JSON_OR_PATH]\n";

// One subcommand: the options parse_args accepts for it, the exact number of positional (file)
// arguments it must get, and the function whose return value becomes the exit status.
struct Command {
  const char* name;
  std::vector<std::string> options;
  std::size_t positional;
  int (*run)(const processing::cli::Args&);
};

}  // namespace

int main(int argc, char** argv) {
  using namespace processing::cli;
  static const Command commands[] = {
      {"summarize", {"-f", "--participants", "--speaker-map", "--output-dir"}, 0, summarize},
      {"notify", {"--title"}, 1, notify},
      {"process", {"-f", "--output-dir", "--participants"}, 0, process},
      {"save-profiles", {"--speaker-map", "--profiles", "--embeddings"}, 0, save_profiles},
  };
  if (argc < 2) {
    std::fputs(usage, stderr);
    return exit_usage;
  }
  const std::string name = argv[1];
  for (const Command& command : commands) {
    if (name != command.name) continue;
    Args args;
    std::string error;
    // argv[0] and the command name are dropped, so parse_args sees only what follows the
    // subcommand; a parse failure prints its error and the usage text.
    if (!parse_args(std::vector<std::string>(argv + 2, argv + argc), command.options, args, error)) {
      std::fprintf(stderr, "quellon-cli %s: %s\n%s", command.name, error.c_str(), usage);
      return exit_usage;
    }
    // The count must match exactly: notify needs one summary file and the other commands none, so
    // a stray file name is refused as well.
    if (args.positional.size() != command.positional) {
      std::fprintf(stderr, "quellon-cli %s: expected %zu file argument(s), got %zu\n%s", command.name,
                   command.positional, args.positional.size(), usage);
      return exit_usage;
    }
    // Its stderr is the parent's to read, so the log goes to the file only,
    // and a log that cannot be opened is no reason to fail the command.
    (void)store::install_diagnostic_log({.file_name = "quellon-cli.log"});
    return command.run(args);
  }
  std::fprintf(stderr, "quellon-cli: unknown command \"%s\"\n%s", name.c_str(), usage);
  return exit_usage;
}
