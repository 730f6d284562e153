#include "platform/meetings/audio_clients.hpp"

#include <algorithm>
#include <map>

#include <pulse/pulseaudio.h>

#include "base/fs.hpp"
#include "base/json.hpp"

namespace platform::meetings {

namespace {

using Clock = std::chrono::steady_clock;

// ---- PulseAudio -------------------------------------------------------------

struct ClientEntry {
  std::optional<std::int64_t> pid;
  std::optional<std::string> binary;
};

struct StreamEntry {
  std::uint32_t client = PA_INVALID_INDEX;
  std::optional<std::int64_t> pid;
  std::optional<std::string> binary;
  bool running = false;
  bool input = false;
};

struct Query {
  std::map<std::uint32_t, ClientEntry> clients;
  std::vector<StreamEntry> streams;
  int pending = 0;
  bool failed = false;
};

// The server calls each list callback once more after the last entry (eol
// 1) or on an error (eol -1): that call closes one pending list.
bool list_ended(Query& q, int eol) {
  if (eol == 0) return false;
  if (eol < 0) q.failed = true;
  --q.pending;
  return true;
}

std::optional<std::string> text_prop(const pa_proplist* p, const char* key) {
  const char* v = pa_proplist_gets(p, key);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::optional<std::int64_t> pid_prop(const pa_proplist* p) {
  auto text = text_prop(p, PA_PROP_APPLICATION_PROCESS_ID);
  if (!text) return std::nullopt;
  try {
    std::size_t used = 0;
    const long long pid = std::stoll(*text, &used);
    if (used != text->size() || pid <= 0) return std::nullopt;
    return pid;
  } catch (...) {
    return std::nullopt;
  }
}

void on_client(pa_context*, const pa_client_info* info, int eol, void* user) {
  auto* q = static_cast<Query*>(user);
  if (list_ended(*q, eol)) return;
  q->clients[info->index] = {pid_prop(info->proplist), text_prop(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY)};
}

void on_playback(pa_context*, const pa_sink_input_info* info, int eol, void* user) {
  auto* q = static_cast<Query*>(user);
  if (list_ended(*q, eol)) return;
  q->streams.push_back({info->client, pid_prop(info->proplist),
                        text_prop(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY), info->corked == 0, false});
}

void on_record(pa_context*, const pa_source_output_info* info, int eol, void* user) {
  auto* q = static_cast<Query*>(user);
  if (list_ended(*q, eol)) return;
  q->streams.push_back({info->client, pid_prop(info->proplist),
                        text_prop(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY), info->corked == 0, true});
}

// Runs the loop until `done` holds; false on a loop failure or the deadline.
template <class Done>
bool run_until(pa_mainloop* loop, Clock::time_point deadline, Done done) {
  while (!done()) {
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0) return false;
    if (pa_mainloop_poll(loop) < 0) return false;
    if (pa_mainloop_dispatch(loop) < 0) return false;
  }
  return true;
}

// One connection, three list queries, disconnect. Owns the loop and context.
class Connection {
 public:
  explicit Connection(Clock::time_point deadline) : deadline_(deadline) {
    loop_ = pa_mainloop_new();
    if (!loop_) return;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "quellon meeting detection");
  }
  ~Connection() {
    if (context_) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connect() {
    if (!context_ || pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return false;
    bool ready = false;
    const bool ran = run_until(loop_, deadline_, [&] {
      const auto state = pa_context_get_state(context_);
      ready = state == PA_CONTEXT_READY;
      return ready || !PA_CONTEXT_IS_GOOD(state);
    });
    return ran && ready;
  }

  std::optional<Query> lists() {
    Query q;
    q.pending = 3;
    unref(pa_context_get_client_info_list(context_, on_client, &q), q);
    unref(pa_context_get_sink_input_info_list(context_, on_playback, &q), q);
    unref(pa_context_get_source_output_info_list(context_, on_record, &q), q);
    if (!run_until(loop_, deadline_, [&] { return q.pending <= 0; }) || q.failed) return std::nullopt;
    return q;
  }

 private:
  static void unref(pa_operation* op, Query& q) {
    if (op) {
      pa_operation_unref(op);
    } else {
      q.failed = true;
      --q.pending;
    }
  }

  Clock::time_point deadline_;
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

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
    const auto pid = s.pid ? s.pid : client.pid;
    const auto binary = client.binary ? client.binary : s.binary;
    const std::string key = pid ? "pid:" + std::to_string(*pid) : "client:" + std::to_string(s.client);
    auto [it, fresh] = by_key.try_emplace(key, Entry{s.client, {pid, binary, false, false}});
    auto& e = it->second;
    if (!fresh) e.first_client = std::min(e.first_client, s.client);
    if (!e.process.binary) e.process.binary = binary;
    if (s.running) (s.input ? e.process.running_input : e.process.running_output) = true;
  }
  std::vector<Entry> entries;
  for (auto& [key, e] : by_key)
    if (!only_running_input || e.process.running_input) entries.push_back(std::move(e));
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
    Connection c(Clock::now() + timeout_);
    if (!c.connect()) return std::nullopt;
    auto q = c.lists();
    if (!q) return std::nullopt;
    return join_by_process(*q, only_running_input);
  }

  bool supported() override {
    Connection c(Clock::now() + timeout_);
    return c.connect();
  }

 private:
  std::chrono::milliseconds timeout_;
};

// ---- file stand-in ----------------------------------------------------------

std::optional<std::vector<AudioClientProcess>> read_fake(const std::filesystem::path& file, bool only_running_input) {
  auto text = base::fs::read_file(file);
  if (!text) return std::nullopt;
  auto doc = base::json::parse(*text);
  if (!doc || !doc->is_array()) return std::nullopt;
  std::vector<AudioClientProcess> out;
  for (const auto& item : *doc) {
    if (!item.is_object()) return std::nullopt;
    AudioClientProcess p;
    if (auto it = item.find("pid"); it != item.end() && it->is_number_integer()) p.pid = it->get<std::int64_t>();
    if (auto it = item.find("binary"); it != item.end() && it->is_string() && !it->get<std::string>().empty())
      p.binary = it->get<std::string>();
    p.running_input = item.value("input", false);
    p.running_output = item.value("output", false);
    if (only_running_input && !p.running_input) continue;
    out.push_back(std::move(p));
  }
  return out;
}

class FileAudioClients : public AudioClientSource {
 public:
  explicit FileAudioClients(std::filesystem::path file) : file_(std::move(file)) {}
  std::optional<std::vector<AudioClientProcess>> snapshot(bool only_running_input) override {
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
  if (auto file = base::fs::env(fake_audio_clients_env); file && !file->empty()) return file_audio_clients(*file);
  return pulse_audio_clients();
}

}  // namespace platform::meetings
