#include "speakers/enroll.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/service_config.hpp"
#include "base/test_hooks.hpp"
#include "base/text.hpp"
#include "speakers/profile_lock.hpp"
#include "speakers/profile_store.hpp"
#include "store/child_env.hpp"

namespace speakers {

namespace fs = std::filesystem;
using base::json::Ordered;
using base::json::Sorted;

void from_json(const Ordered& value, EnrollSegment& segment) {
  const Ordered *start = nullptr, *end = nullptr;
  if (value.is_object()) {
    auto s = value.find("start"), e = value.find("end");
    if (s == value.end()) throw std::invalid_argument("missing field `start`");
    if (e == value.end()) throw std::invalid_argument("missing field `end`");
    start = &*s;
    end = &*e;
  } else if (value.is_array() && value.size() == 2) {
    start = &value[0];
    end = &value[1];
  } else {
    throw std::invalid_argument("a segment is {start, end} or [start, end]");
  }
  if (!start->is_number() || !end->is_number()) throw std::invalid_argument("start and end are numbers");
  segment.start = start->get<double>();
  segment.end = end->get<double>();
}

std::vector<std::pair<double, double>> plan_clips(const std::vector<EnrollSegment>& segments) {
  std::vector<std::pair<double, double>> usable;
  for (const auto& s : segments)
    if (s.start >= 0 && s.end > s.start) usable.emplace_back(s.start, s.end);
  std::stable_sort(usable.begin(), usable.end(),
                   [](const auto& l, const auto& r) { return (l.second - l.first) > (r.second - r.first); });
  std::vector<std::pair<double, double>> plan;
  double total = 0;
  for (const auto& [start, end] : usable) {
    const double take = std::min(end - start, clip_budget_seconds - total);
    if (take < clip_min_seconds) continue;
    plan.emplace_back(start, start + take);
    total += take;
    if (total >= clip_stop_seconds) break;
  }
  return plan;
}

namespace {

constexpr const char* store_failed = "声紋プロファイルの保存に失敗しました";

// ffmpeg starts in the enrolment's temporary folder (`options`, by
// base::name_in_folder) and reads every name it is given as a local file,
// never as a protocol or an option, whatever the name looks like.
bool run_ffmpeg(const std::vector<std::string>& args, base::SpawnOptions options) {
  std::vector<std::string> argv{store::bundled_or_system_tool("ffmpeg")};
  argv.insert(argv.end(), args.begin(), args.end());
  options.in = base::Stdio::null;
  options.out = base::Stdio::null;
  options.err = base::Stdio::null;
  // The clips are the person's voice: readable by this user only.
  options.umask = 077;
  options.ends_with_program = true;
  auto child = base::spawn(argv, options);
  if (!child) return false;
  return child->wait().success();
}

// A name in ffmpeg's concat list, quoted: a quote inside ends the quoting,
// is escaped, and quoting resumes.
std::string concat_entry(const std::string& name) {
  std::string out = "file '";
  for (char c : name) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'\n";
}

// The temporary folder `name`, made private beneath the output folder's
// descriptor and removed beneath it on every way out. ffmpeg, which works by
// name, starts in it (`fd`) and is handed plain names.
struct TempFolder {
  int output_fd = -1;
  std::string name;
  base::fs::Fd fd;  // the folder itself, for ffmpeg and for what this process reads and writes in it

  // The entry `entry` as ffmpeg, to be started with `options`, names it.
  std::string in_it(const std::string& entry, base::SpawnOptions& options) const {
    return "file:" + base::name_in_folder(fd.get(), entry, options);
  }

  ~TempFolder() {
    if (name.empty()) return;
    if (fd) {
      // Only what was made in it: the clips, the list and the joined clip.
      if (auto listed = base::fs::list_folder(fd.get(), false)) {
        for (const auto& entry : *listed) ::unlinkat(fd.get(), entry.name.c_str(), 0);
      }
    }
    ::unlinkat(output_fd, name.c_str(), AT_REMOVEDIR);
  }
};

// The joined clip's bytes, or nothing when cutting or joining gave nothing.
// The recording is read through the descriptor it was opened as.
std::optional<std::string> cut_clip(const TempFolder& folder, int audio,
                                    const std::vector<std::pair<double, double>>& plan) {
  std::string list;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const std::string name = fmt::format("c{}.wav", i);
    const auto [start, end] = plan[i];
    base::SpawnOptions options;
    const std::string input = "file:" + base::inherited_path(audio, options);
    const std::string output = folder.in_it(name, options);
    const bool made = run_ffmpeg({"-y", "-ss", fmt::format("{:.2f}", start), "-t", fmt::format("{:.2f}", end - start),
                                  "-i", input, "-ar", "16000", "-ac", "1", output},
                                 options);
    struct stat st {};
    if (made && ::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) list += concat_entry(name);
  }
  if (list.empty()) return std::nullopt;
  // Bare names relative to the list: ffmpeg's safe mode stays on and refuses
  // anything else.
  {
    base::fs::Fd list_file(
        ::openat(folder.fd.get(), "list.txt", O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!list_file || !base::fs::write_fd(list_file.get(), list)) return std::nullopt;
  }
  base::SpawnOptions options;
  const std::string list_name = folder.in_it("list.txt", options);
  const std::string joined_name = folder.in_it("clip.wav", options);
  if (!run_ffmpeg({"-y", "-f", "concat", "-i", list_name, "-c", "copy", joined_name}, options)) return std::nullopt;
  base::fs::Fd joined(::openat(folder.fd.get(), "clip.wav", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!joined || !base::fs::expect_regular(joined.get())) return std::nullopt;
  auto bytes = base::fs::read_fd(joined.get());
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::uint32_t little_endian(std::string_view bytes, std::size_t at, std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}

// Seconds of sound in a WAV file's bytes: its data chunk over its format's
// frame size and rate (a data chunk longer than the file counts what is
// there); 0 when the bytes are no WAV file.
double wav_seconds(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") return 0;
  std::uint32_t rate = 0, frame = 0;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string_view id = bytes.substr(at, 4);
    const std::size_t size = little_endian(bytes, at + 4, 4);
    const std::size_t body = at + 8;
    if (id == "fmt " && size >= 16 && body + 16 <= bytes.size()) {
      rate = little_endian(bytes, body + 4, 4);
      frame = little_endian(bytes, body + 12, 2);
    } else if (id == "data") {
      if (rate == 0 || frame == 0) return 0;
      const std::size_t present = std::min(size, bytes.size() - body);
      return static_cast<double>(present / frame) / rate;
    }
    at = body + size + (size & 1);
  }
  return 0;
}

// A test holding the service may lengthen the limit past how long it holds.
base::http::Client voiceprint_client() {
  const auto limit = std::chrono::duration_cast<std::chrono::milliseconds>(voiceprint_request_timeout *
                                                                           base::test_hooks::speakers_time_scale());
  return base::http::Client(base::http::ClientOptions{.timeout = limit});
}

std::optional<std::string> text_member(const std::string& body, const char* key) {
  auto document = base::json::parse(body);
  if (!document || !document->is_object()) return std::nullopt;
  auto it = document->find(key);
  if (it == document->end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> request_voiceprint(std::string clip) {
  const std::string base_url = base::service_config::processing_url();
  const std::string token = base::service_config::app_token();
  base::http::Request upload;
  upload.method = "POST";
  upload.url = base_url + "/voiceprint";
  upload.headers.push_back({"X-App-Token", token});
  upload.body_kind = base::http::BodyKind::multipart;
  upload.parts.push_back({.name = "file", .value = std::move(clip), .filename = "clip.wav", .content_type = "audio/wav"});
  auto answer = voiceprint_client().send(upload);
  if (!answer || !answer->success()) return std::nullopt;
  auto call_id = text_member(answer->body, "call_id");
  if (!call_id) return std::nullopt;

  for (int attempt = 0; attempt < voiceprint_poll_attempts; ++attempt) {
    base::clock().sleep_for(voiceprint_poll_interval);
    base::http::Request poll = base::http::get(base_url + "/result");
    poll.query.emplace_back("call_id", *call_id);
    poll.headers.push_back({"X-App-Token", token});
    auto result = voiceprint_client().send(poll);
    if (!result || result->status == 202) continue;
    if (!result->success()) return std::nullopt;
    return text_member(result->body, "voiceprint");
  }
  return std::nullopt;
}

bool already_enrolled(const std::string& name) {
  const ProfileMap profiles = load_profiles_map();
  auto it = profiles.find(name);
  return it != profiles.end() && it->second.is_object() && it->second.contains("pyannote_voiceprint");
}

base::Status<> store_voiceprint(const std::string& name, const std::string& voiceprint) {
  // The service took minutes: the file is read again under the lock, so
  // whatever changed it meanwhile stays.
  auto lock = take_profile_write_lock();
  if (!lock.owns_lock()) return base::err(store_failed);
  LoadedProfiles loaded = load_profiles_file(speaker_profiles_path());
  auto [it, created] = loaded.profiles.try_emplace(name, Sorted{{"samples", Sorted::array()}, {"count", 0}});
  if (it->second.is_object())
    it->second["pyannote_voiceprint"] = Sorted{{"data", voiceprint}, {"created_at", base::unix_seconds()}};
  auto bytes = serialize_profiles(loaded.profiles);
  if (!bytes) return base::err(bytes.error());
  if (!write_profiles_file(speaker_profiles_path(), loaded.profiles, loaded.state)) return base::err(store_failed);
  return base::ok_status();
}

}  // namespace

base::Status<> enroll_voiceprint(const std::string& name_arg, const std::string& audio_path,
                                 const std::vector<EnrollSegment>& segments) {
  const std::string name(base::text::trim_white_space(name_arg));
  if (name.empty() || segments.empty()) return base::ok_status();
  if (already_enrolled(name)) return base::ok_status();
  const auto plan = plan_clips(segments);
  if (plan.empty()) return base::ok_status();

  const auto since_epoch = base::clock().now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // The clips are cut in the output folder as it was opened for this
  // enrolment; a folder that cannot be used is named as the cause.
  auto output = base::open_output_root();
  if (!output) return base::err(output.error().text());
  // Imported recordings may live anywhere, but only an existing regular file
  // is ever read, and one named through the output folder is opened beneath
  // the folder just opened: ffmpeg reads what was opened.
  auto audio = base::open_regular_named(audio_path, *output);
  if (!audio) return base::ok_status();
  // The process id names the owner, so start-up can tell a folder left by a
  // killed enrolment from one in use (recording/housekeeping.hpp).
  std::optional<std::string> clip;
  {
    TempFolder folder;
    const std::string name = fmt::format("vp_tmp_{}-{}", nanos < 0 ? 0 : nanos, ::getpid());
    if (::mkdirat(output->fd(), name.c_str(), 0700) != 0) return base::err(base::fs::errno_text(errno));
    folder.output_fd = output->fd();
    folder.name = name;
    ::fchmodat(output->fd(), name.c_str(), 0700, 0);
    folder.fd = base::fs::Fd(::openat(output->fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.fd) return base::err(base::fs::errno_text(errno));
    clip = cut_clip(folder, audio->get(), plan);
  }
  if (!clip || clip->empty() || clip->size() > max_clip_bytes) return base::ok_status();
  // Segments past the recording's end cut to nothing but a header; such a
  // clip would be stored as the person's voice and block every later
  // enrolment of them. Less than the shortest clip is no usable segment.
  if (wav_seconds(*clip) < clip_min_seconds) return base::ok_status();

  auto voiceprint = request_voiceprint(std::move(*clip));
  if (!voiceprint) return base::ok_status();
  return store_voiceprint(name, *voiceprint);
}

}  // namespace speakers
