#pragma once
// The processing command-line program `quellon-cli`: what the application
// hands to a child process of its own (summaries, Slack notification,
// whole-meeting processing, saving speaker voices). Speech recognition and
// summarising happen in the processing service; this program sends the work
// there and keeps the files the application reads back.
//
// Exit statuses: 0 done, 1 failed (the reason on stderr; a line beginning
// "USER_ERROR:" when the user can act on it), 2 a malformed command line.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace processing::cli {

inline constexpr int exit_ok = 0;
inline constexpr int exit_failed = 1;
inline constexpr int exit_usage = 2;

// A sub-command's arguments: options by name ("-f", "--title") and the
// remaining positional arguments.
struct Args {
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;

  std::optional<std::string> get(const std::string& name) const;
};

// Reads `argv` (after the sub-command). Every option takes a value, given as
// `--name value` or `--name=value`; the `=` form is what our callers use for
// user text, so a value starting with '-' can never become an option. Only
// the names in `known` are accepted; the error text names the problem.
bool parse_args(const std::vector<std::string>& argv, const std::vector<std::string>& known, Args& out,
                std::string& error);

int summarize(const Args& args);
int notify(const Args& args);
int process(const Args& args);
int save_profiles(const Args& args);

}  // namespace processing::cli
