#include "recording/helper_processes.hpp"

#include <csignal>
#include <filesystem>
#include <regex.h>
#include <sstream>
#include <unistd.h>

#include "base/app_location.hpp"
#include "base/fs.hpp"
#include "base/paths.hpp"
#include "store/tool_env.hpp"

#ifndef QUELLON_BUILD_BIN_DIR
#define QUELLON_BUILD_BIN_DIR ""
#endif

namespace recording {

namespace fs = std::filesystem;

std::optional<fs::path> audiotap_path() {
  auto candidates = base::app_location::beside_program("audiotap", QUELLON_BUILD_BIN_DIR);
  // A development run also looks in the scripts folder.
  if (!base::paths::is_bundled_app()) candidates.push_back(store::scripts_dir() / "audiotap");
  for (const auto& candidate : candidates) {
    std::error_code ec;
    if (fs::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

namespace {

// The files of /proc are read through descriptors: a process that ends
// while it is read fails the read (ESRCH), which a stream iterator would
// throw out of, ending the program.
bool read_status(const std::filesystem::path& dir, ProcessEntry& entry) {
  auto text = base::fs::read_file(dir / "status");
  if (!text) return false;
  std::istringstream in(*text);
  std::string line;
  bool ppid = false, uid = false;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string name;
    fields >> name;
    if (name == "PPid:") ppid = static_cast<bool>(fields >> entry.ppid);
    if (name == "Uid:") uid = static_cast<bool>(fields >> entry.uid);  // the real uid
  }
  return ppid && uid;
}

std::string read_cmdline(const std::filesystem::path& dir) {
  auto read = base::fs::read_file(dir / "cmdline");
  std::string raw = read ? std::move(*read) : std::string();
  while (!raw.empty() && raw.back() == '\0') raw.pop_back();
  for (char& c : raw)
    if (c == '\0') c = ' ';
  return raw;
}

}  // namespace

std::vector<ProcessEntry> list_processes() {
  std::vector<ProcessEntry> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = item.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    ProcessEntry entry;
    entry.pid = static_cast<pid_t>(std::stol(name));
    if (entry.pid == self) continue;
    // A process may end between the listing and the reads: skip it then.
    if (!read_status(item.path(), entry)) continue;
    entry.cmdline = read_cmdline(item.path());
    if (entry.cmdline.empty()) continue;  // kernel threads and zombies
    out.push_back(std::move(entry));
  }
  return out;
}

bool command_line_matches(const std::string& cmdline, const std::string& pattern) {
  regex_t re;
  if (regcomp(&re, pattern.c_str(), REG_EXTENDED | REG_NOSUB) != 0) return false;
  const bool hit = regexec(&re, cmdline.c_str(), 0, nullptr, 0) == 0;
  regfree(&re);
  return hit;
}

std::vector<pid_t> capture_helpers_of(const std::vector<ProcessEntry>& processes, uid_t uid,
                                      const std::set<pid_t>& parents) {
  std::vector<pid_t> out;
  for (const auto& p : processes)
    if (p.uid == uid && parents.count(p.ppid) && command_line_matches(p.cmdline, capture_helper_pattern))
      out.push_back(p.pid);
  return out;
}

std::vector<pid_t> signal_own_capture_helpers(int signal, const std::set<pid_t>& adopters) {
  std::set<pid_t> parents = adopters;
  parents.insert(::getpid());
  auto pids = capture_helpers_of(list_processes(), ::getuid(), parents);
  for (pid_t pid : pids) ::kill(pid, signal);  // a vanished process is no failure
  return pids;
}

bool capture_helper_running_for(const std::string& stem) {
  const std::string pattern = "audiotap.*" + stem;
  for (const auto& p : list_processes())
    if (command_line_matches(p.cmdline, pattern)) return true;
  return false;
}

}  // namespace recording
