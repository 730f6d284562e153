/*
 * Asks the sound server which clients and streams it has and folds them into one entry per
 * process. to_query flattens the server's client, playback and record lists into per-stream
 * records that carry a process id and binary. join_by_process groups those records by process id,
 * or by client index when there is no id. It ORs each group's running flags and orders the groups
 * by their lowest client index. The live source reads the lists afresh for each snapshot within
 * its time-out; the file source parses a JSON array instead.
 */
#include "platform/meetings/audio_clients.hpp"

#include <algorithm>
#include <map>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/test_hooks.hpp"
#include "platform/meetings/pulse_wire.hpp"

namespace platform::meetings {

namespace {

using Clock = std::chrono::steady_clock;

// ---- PulseAudio -------------------------------------------------------------

struct ClientEntry {
  // Taken from the client's properties; absent when the key is missing, empty or, for the pid, not
  // a positive integer.
  std::optional<std::int64_t> pid;
  std::optional<std::string> binary;
};

struct StreamEntry {
  std::uint32_t client = pulse_wire::invalid_index;
  std::optional<std::int64_t> pid;
  std::optional<std::string> binary;
  // True when the stream is not corked.
  bool running = false;
  // True for a record stream, false for playback.
  bool input = false;
};

struct Query {
  std::map<std::uint32_t, ClientEntry> clients;
  std::vector<StreamEntry> streams;
};

constexpr const char* process_id_key = "application.process.id";
constexpr const char* process_binary_key = "application.process.binary";

// An empty value counts as absent, which keeps binary from ever being empty.
std::optional<std::string> text_prop(const pulse_wire::Properties& p, const char* key) {
  auto it = p.find(key);
  if (it == p.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<std::int64_t> pid_prop(const pulse_wire::Properties& p) {
  auto text = text_prop(p, process_id_key);
  if (!text) return std::nullopt;
  try {
    std::size_t used = 0;
    // Only a whole positive integer is accepted: "1234" gives 1234, "12ab" fails the length check,
    // "0" fails the sign check, and stoll's exceptions for non-numbers or out-of-range values also
    // become nullopt.
    const long long pid = std::stoll(*text, &used);
    if (used != text->size() || pid <= 0) return std::nullopt;
    return pid;
  } catch (...) {
    return std::nullopt;
  }
}

// The server's answers in the order it gave them: playback streams first,
// then record streams.
Query to_query(const pulse_wire::Lists& lists) {
  Query q;
  // A repeated client index keeps the later entry.
  for (const auto& c : lists.clients)
    q.clients[c.index] = {pid_prop(c.properties), text_prop(c.properties, process_binary_key)};
  // Playback is visited before record, and comparing the list pointer marks record streams as
  // input.
  for (const auto* list : {&lists.playback, &lists.record})
    for (const auto& s : *list)
      q.streams.push_back({s.client, pid_prop(s.properties), text_prop(s.properties, process_binary_key), !s.corked,
                           list == &lists.record});
  return q;
}

// Streams of one process are joined by its process id (a process may hold
// several client connections, for example one per stream); a stream whose
// client gave no process id stays on its own, keyed by its client.
std::vector<AudioClientProcess> join_by_process(const Query& q, bool only_running_input) {
  struct Entry {
    std::uint32_t first_client;
    AudioClientProcess process;
  };
  std::map<std::string, Entry> by_key;
  for (const auto& s : q.streams) {
    ClientEntry client;
    if (auto it = q.clients.find(s.client); it != q.clients.end()) client = it->second;
    // The stream's own pid wins over its client's, while the client's binary wins over the
    // stream's.
    const auto pid = s.pid ? s.pid : client.pid;
    const auto binary = client.binary ? client.binary : s.binary;
    // Pid 42 gives "pid:42"; a stream on client 7 with no pid gives "client:7", so pid-less
    // streams of one client merge and those of different clients stay apart.
    const std::string key = pid ? "pid:" + std::to_string(*pid) : "client:" + std::to_string(s.client);
    // The first stream of a key creates the entry with both flags false; later ones can only lower
    // first_client and fill in a missing binary.
    auto [it, fresh] = by_key.try_emplace(key, Entry{s.client, {pid, binary, false, false}});
    auto& e = it->second;
    if (!fresh) e.first_client = std::min(e.first_client, s.client);
    if (!e.process.binary) e.process.binary = binary;
    // Flags are only ever set, so one uncorked stream of a kind is enough for the process.
    if (s.running) (s.input ? e.process.running_input : e.process.running_output) = true;
  }
  std::vector<Entry> entries;
  for (auto& [key, e] : by_key)
    if (!only_running_input || e.process.running_input) entries.push_back(std::move(e));
  // by_key iterates in key-string order; sorting by the lowest client index restores the server's
  // order, and stable_sort keeps ties in key order.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.first_client < b.first_client; });
  std::vector<AudioClientProcess> out;
  for (auto& e : entries) out.push_back(std::move(e.process));
  return out;
}

class PulseAudioClients : public AudioClientSource {
 public:
  explicit PulseAudioClients(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  std::optional<std::vector<AudioClientProcess>> snapshot(bool only_running_input) override {
    // A failed read (no server, no answer before the deadline) gives nullopt, not an empty list.
    auto lists = pulse_wire::read_lists(pulse_wire::server_paths(), Clock::now() + timeout_);
    if (!lists) return std::nullopt;
    return join_by_process(to_query(*lists), only_running_input);
  }

  bool supported() override { return pulse_wire::reachable(pulse_wire::server_paths(), Clock::now() + timeout_); }

 private:
  std::chrono::milliseconds timeout_;
};

// ---- file stand-in ----------------------------------------------------------

std::optional<std::vector<AudioClientProcess>> read_fake(const std::filesystem::path& file, bool only_running_input) {
  // A failure to read or parse, a non-array, or any non-object element makes the whole snapshot
  // nullopt instead of a partial list.
  auto text = base::fs::read_file(file);
  if (!text) return std::nullopt;
  auto doc = base::json::parse(*text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<AudioClientProcess> out;
  for (const auto& item : *doc) {
    if (!item.is_object()) return std::nullopt;
    AudioClientProcess p;
    // The pid is kept only when it is an integer, and the binary only when it is a non-empty
    // string, as in the live source.
    if (auto it = item.find("pid"); it != item.end() && it->is_number_integer()) p.pid = it->get<std::int64_t>();
    if (auto it = item.find("binary"); it != item.end() && it->is_string() && !it->get<std::string>().empty())
      p.binary = it->get<std::string>();
    p.running_input = item.value("input", false);
    p.running_output = item.value("output", false);
    // The filter applies per item, after the flags are read.
    if (only_running_input && !p.running_input) continue;
    out.push_back(std::move(p));
  }
  return out;
}

class FileAudioClients : public AudioClientSource {
 public:
  explicit FileAudioClients(std::filesystem::path file) : file_(std::move(file)) {}
  std::optional<std::vector<AudioClientProcess>> snapshot(bool only_running_input) override {
    // value() throws when a key holds a non-bool, which ends up here as nullopt.
    try {
      return read_fake(file_, only_running_input);
    } catch (const std::exception&) {  // a value of the wrong type
      return std::nullopt;
    }
  }
  bool supported() override { return true; }

 private:
  std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<AudioClientSource> pulse_audio_clients(std::chrono::milliseconds timeout) {
  return std::make_unique<PulseAudioClients>(timeout);
}

std::unique_ptr<AudioClientSource> file_audio_clients(std::filesystem::path file) {
  return std::make_unique<FileAudioClients>(std::move(file));
}

std::unique_ptr<AudioClientSource> audio_client_source() {
  // The test hook's file takes precedence; otherwise PulseAudio with its default time-out.
  if (auto file = base::test_hooks::audio_clients_file()) return file_audio_clients(*file);
  return pulse_audio_clients();
}

}  // namespace platform::meetings
