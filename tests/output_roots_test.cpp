// The data folder's `output` linked to a place no use of it may reach: the
// root folder, the home folder itself, a folder that holds the data folder,
// or nowhere at all. Every command and route of the real programs that reads,
// writes or deletes below `output` — `quellon` over its loopback bridge (its
// commands, the asset route, the browser page's import upload), `quellon-cli`
// and `quellon-mcp` — runs against each of these roots, one program per kind
// of root, and each answer is checked: a refused root is answered with the
// refusal's reason, a link that leads nowhere with the missing-folder text,
// and a command that answers a plain value keeps answering it, having read
// nothing. Around every call the files planted where the link leads (a key
// under `.ssh`, a picture, a meeting's files) and the home folder are compared
// before and after: nothing there is read into an answer, written, or removed.
//
// The program itself is not trusted to have taken the output folder once at
// start: one is started on a good folder and relinked to the home folder
// while it runs, and the link is swapped back and forth during hundreds of
// reads.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include "app/test_http.hpp"
#include "app/test_program.hpp"
#include "base/json.hpp"
#include "base/output_links_testing.hpp"
#include "base/process.hpp"
#include "base/testing.hpp"
#include "base/text.hpp"
#include "tests/cloud_program_testing.hpp"
#include "tests/standins/standin_harness.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = base::json::Ordered;
using app::testing::HttpReply;

using tests::testing::bin;

// ---- what is planted where the link leads ----------------------------------

const std::string stamp = "20240101_100000";
// Every planted text holds this; no answer ever may.
const std::string planted_mark = "PLANTED-OUTSIDE";

std::string named(const char* pattern) { return fmt::format(fmt::runtime(pattern), stamp); }

// A WAV of silence, 16 kHz mono 16-bit, `seconds` long.
std::string silent_wav(int seconds) {
  const std::uint32_t data = static_cast<std::uint32_t>(seconds) * 16000 * 2;
  std::string out;
  const auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  out += "RIFF";
  put(36 + data, 4);
  out += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(1, 2);
  put(16000, 4);
  put(32000, 4);
  put(2, 2);
  put(16, 2);
  out += "data";
  put(data, 4);
  out.append(data, '\0');
  return out;
}

struct PlantedFile {
  std::string name;  // below the folder the link leads to
  std::string content;
  bool aged = false;  // two days old: what start-up sweeps take for a dead job's leftover
};

std::vector<PlantedFile> planted_files() {
  // The transcript names a dictionary term, a variant of it and a speaker,
  // so that every reader that wrongly reads it has something to report.
  const std::string transcript = "SPEAKER_00: " + planted_mark +
                                 " 議事録 議事録 議事録 議事録 議事録 議事碌 議事緑\nSPEAKER_01: はい\n";
  return {
      {".ssh/id_ed25519", "PRIVATE-KEY " + planted_mark},
      {"Pictures/photo.jpg", "JPEG " + planted_mark},
      {named("transcript_{}.txt"), transcript},
      {named("summary_{}.md"), "# " + planted_mark + "\n"},
      {named("line_times_{}.json"), "[0.5,2.25]"},
      {named("embeddings_{}.json"), R"({"SPEAKER_00":[1,0,0,0],"SPEAKER_01":[0,1,0,0]})"},
      {named("speaker_samples_{}.json"), R"({"SPEAKER_00":[{"start":0,"end":1,"text":")" + planted_mark + R"("}]})"},
      {named("meeting_{}.wav"), silent_wav(2)},
      {named("meeting_{}.sck-system.f32"), std::string(16000 * 4, '\0')},
      {named("cloud_{}.m4a"), "OLD-AUDIO " + planted_mark},
      {"capture_1.jpg", "JPEG " + planted_mark},
      {fmt::format("converted_meeting_{}.1-{}.tmp.flac", stamp, ::getpid()), "FLAC " + planted_mark, true},
      {"upload_planted.m4a.partial", "PARTIAL " + planted_mark},
  };
}

void plant(const fs::path& folder) {
  for (const auto& file : planted_files()) {
    const fs::path path = folder / file.name;
    base::testing::write(path, file.content);
    if (file.aged) fs::last_write_time(path, fs::file_time_type::clock::now() - 48h);
  }
}

// ---- what lies outside, before and after -------------------------------------

// Every entry below the watched folders (links not followed): its kind and,
// for a file, its content.
using Snapshot = std::map<std::string, std::string>;

struct Watched {
  fs::path folder;
  std::set<std::string> skipped;  // top-level entries that are not outside (the data folder)
};

Snapshot snapshot(const std::vector<Watched>& watched) {
  Snapshot out;
  for (const auto& w : watched) {
    std::error_code ec;
    if (!fs::exists(w.folder, ec)) continue;
    for (auto it = fs::recursive_directory_iterator(w.folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const fs::path rel = it->path().lexically_relative(w.folder);
      if (it.depth() == 0 && w.skipped.count(rel.string())) {
        it.disable_recursion_pending();
        continue;
      }
      const std::string key = (w.folder / rel).string();
      const auto status = it->symlink_status();
      if (fs::is_symlink(status)) {
        out[key] = "link to " + fs::read_symlink(it->path(), ec).string();
      } else if (fs::is_directory(status)) {
        out[key] = "folder";
      } else if (fs::is_regular_file(status)) {
        out[key] = base::testing::read(it->path());
      } else {
        out[key] = "special";
      }
    }
  }
  return out;
}

// The first difference, briefly; nothing when there is none.
std::optional<std::string> first_difference(const Snapshot& before, const Snapshot& after) {
  for (const auto& [path, was] : before) {
    auto now = after.find(path);
    if (now == after.end()) return path + " was removed";
    if (now->second != was) return path + " was changed";
  }
  for (const auto& [path, now] : after) {
    if (!before.count(path)) return path + " was made";
  }
  return std::nullopt;
}

std::string brief(const std::string& text) { return text.size() <= 300 ? text : text.substr(0, 300) + "…"; }

// ---- the roots ----------------------------------------------------------------

enum class Root { slash, home, holder, relinked, dangling };

const char* describe(Root root) {
  switch (root) {
    case Root::slash: return "linked to /";
    case Root::home: return "linked to the home folder";
    case Root::holder: return "linked to a folder that holds the data folder";
    case Root::relinked: return "relinked to the home folder while the program runs";
    case Root::dangling: return "linked to nowhere";
  }
  return "";
}

// What a command answers in place of its own failure.
std::string reason_for(Root root) {
  switch (root) {
    case Root::slash: return base::testing::root_refused_text;
    case Root::home:
    case Root::relinked: return base::testing::home_refused_text;
    case Root::holder: return base::testing::holder_refused_text;
    case Root::dangling: return base::testing::output_missing_text;
  }
  return "";
}

// Replaces the link at `link` by one to `target` in one step, as a user
// moving the folder would; false when it could not.
bool relink(const fs::path& link, const fs::path& target) {
  const fs::path next = link.parent_path() / ".output-next";
  std::error_code ec;
  fs::remove(next, ec);
  fs::create_directory_symlink(target, next, ec);
  if (!ec) fs::rename(next, link, ec);
  return !ec;
}

// One `quellon` whose output folder is linked to `root` before it starts (a
// relinked one starts on a good folder of its own). Its folders:
//   holder/data   the data folder (so that `holder` holds it)
//   home          its HOME
//   disk/output   a good folder on "another disk"
//   slash         the files planted for the root folder, named from / by their full path
//   away          the folder a link that leads nowhere points into; stays empty
class Program : public tests::testing::CloudProgram {
 public:
  Program(const standins::Standin& standin, Root root) : root(root), standin_url(standin.base_url()) {
    fs::create_directories(data());
    fs::create_directories(home());
    fs::create_directories(dir / "away");
    fs::create_directories(good());
    base::testing::write(good() / named("transcript_{}.txt"), "GOOD-TEXT");
    plant(home());  // the home folder's own files, whatever the root
    if (root == Root::holder || root == Root::slash) plant(victims());
    fs::create_directory_symlink(link_target(), output());
    seed_recording();
    base::testing::write(data() / "settings.json", "{}");
    // A screen grabber that writes a picture where it is told.
    base::testing::write(dir / "tools" / "import", "#!/bin/sh\nfor last; do :; done\nprintf PNG > \"${last#png:}\"\n");
    fs::permissions(dir / "tools" / "import", fs::perms::owner_all);
  }

  // Starts it; what it did to what lies outside meanwhile is compared by the caller.
  void start() {
    auto o = options();
    o.env["QUELLON_TEST_IMPORT_TOOL"] = (dir / "tools" / "import").string();
    o.env["QUELLON_TEST_CONVERT_TOOL"] = "/bin/false";
    o.env["PULSE_SERVER"] = std::nullopt;
    start_over_the_store(o);
  }

  // The environment every program of this test gets (quellon, quellon-cli, quellon-mcp).
  base::SpawnOptions options() const {
    auto o = app::testing::program_options(dir.path());
    o.env["QUELLON_DATA_DIR"] = data().string();
    o.env["QUELLON_PROCESSING_URL"] = standin_url;
    o.env["QUELLON_BACKEND_URL"] = standin_url;
    o.env["QUELLON_APP_TOKEN"] = "test-token-0123";
    return o;
  }

  fs::path data() const { return dir / "holder" / "data"; }
  fs::path output() const { return data() / "output"; }
  fs::path home() const { return dir / "home"; }
  fs::path good() const { return dir / "disk" / "output"; }

  fs::path link_target() const {
    switch (root) {
      case Root::slash: return "/";
      case Root::home: return home();
      case Root::holder: return dir / "holder";
      case Root::relinked: return good();
      case Root::dangling: return dir / "away" / "output";
    }
    return {};
  }
  // Where the files a wrong use of the link would reach lie.
  fs::path victims() const {
    switch (root) {
      case Root::slash: return dir / "slash";
      case Root::holder: return dir / "holder";
      case Root::dangling: return dir / "away";
      case Root::home:
      case Root::relinked: return home();
    }
    return {};
  }
  // `name` in the planted folder, spelled through the link `output`.
  std::string at(const std::string& name) const {
    if (root == Root::slash) return (output() / victims().relative_path() / name).string();
    return (output() / name).string();
  }
  // `name` directly in the output folder: for commands that take nothing
  // else. Linked to /, it names a file of / itself that nothing plants, so a
  // program that followed the link would find nothing there to work on.
  std::string directly(const std::string& name) const { return (output() / name).string(); }
  std::vector<Watched> watched() const {
    // The program's own folder in the home folder (the iCloud client's log
    // is written there whatever the data folder) is not outside.
    std::vector<Watched> out{{home(), {".quellon"}}};
    if (victims() != home()) out.push_back({victims(), {"data"}});
    return out;
  }
  // The planted files again, as they were: each row starts from the same files.
  void replant() {
    plant(home());
    if (root == Root::holder || root == Root::slash) plant(victims());
  }

  HttpReply call(const std::string& command, const Json& args = Json::object()) {
    return app::testing::http_request(port, "POST", "/ipc/" + command, app::testing::ipc_headers(port, secret),
                                      base::json::dump_compact(args), base::testing::wait_limit);
  }

  const Root root;
  const std::string standin_url;
};

// ---- the table --------------------------------------------------------------

// What a program answered: a status (200 for success) and a JSON body.
struct Answer {
  int status = 0;
  std::string body;
};

Answer answer_of(const HttpReply& reply) { return {reply.status, reply.body}; }

Answer bridge(Program& p, const std::string& command, const Json& args) { return answer_of(p.call(command, args)); }

// The text of a failure's body; nothing when the body is no JSON string.
std::optional<std::string> failure_text(const Answer& a) {
  auto value = base::json::parse(a.body);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// What is wrong with an answer; nothing when it is right.
using Check = std::function<std::optional<std::string>(const Program&, const Answer&)>;

std::string shown(const Answer& a) { return fmt::format("answered {} {}", a.status, brief(a.body)); }

// A failure whose text is exactly `text`.
std::optional<std::string> fails_with(const Answer& a, const std::string& text) {
  if (a.status != 200 && failure_text(a) == text) return std::nullopt;
  return fmt::format("{}, not the failure \"{}\"", shown(a), text);
}

// The refusal's reason, or the missing-folder text for a link that leads nowhere.
Check reason() {
  return [](const Program& p, const Answer& a) { return fails_with(a, reason_for(p.root)); };
}
// The command's own failure text, whatever the root.
Check own_failure(std::string text) {
  return [text](const Program&, const Answer& a) { return fails_with(a, text); };
}
// A success with exactly this value: the plain answer of having read nothing.
Check plain(std::string expected) {
  return [expected](const Program&, const Answer& a) -> std::optional<std::string> {
    auto value = base::json::parse(a.body);
    auto wanted = base::json::parse(expected);
    if (a.status == 200 && value && wanted && *value == *wanted) return std::nullopt;
    return fmt::format("{}, not the plain {}", shown(a), expected);
  };
}

struct Row {
  std::string name;
  // Run against a link to `/`. A row is left out there when a program that
  // wrongly followed the link would write into / itself; the same code is
  // held by the home folder's row.
  bool at_slash;
  std::function<Answer(Program&)> call;
  Check check;
  // More to check, or to undo, after the call.
  std::function<void(Program&, const Answer&)> after = nullptr;
};

// `quellon-mcp` answering one tool call: 200 with the tool's text, or 500
// with it when the tool answered an error.
Answer mcp(Program& p, const std::string& tool, const Json& arguments) {
  base::SpawnOptions options = p.options();
  options.in = base::Stdio::pipe;
  options.out = base::Stdio::pipe;
  auto child = base::spawn({bin("quellon-mcp").string()}, options);
  if (!child) return {0, child.error()};
  const Json request{{"jsonrpc", "2.0"},
                     {"id", 1},
                     {"method", "tools/call"},
                     {"params", {{"name", tool}, {"arguments", arguments}}}};
  (void)child->write_stdin(base::json::dump_compact(request) + "\n");
  child->close_stdin();
  std::string out;
  base::testing::eventually([&] { return !child->read_available(child->stdout_fd(), out); });
  child->wait_for(base::testing::wait_limit);
  auto answer = base::json::parse(out.substr(0, out.find('\n')));
  if (!answer || !answer->is_object() || !answer->contains("result")) return {0, out};
  const Json& result = (*answer)["result"];
  const Json text = result.value(Json::json_pointer("/content/0/text"), Json());
  if (!text.is_string()) return {0, out};
  return {result.value("isError", false) ? 500 : 200, base::json::dump_compact(text)};
}

// `quellon-cli summarize` run by hand: 200 when it succeeded, else 500 with
// what it said on standard error.
Answer cli_summarize(Program& p) {
  base::testing::write(p.dir / "input.txt", "田中: 今日の議題です。\n");
  auto ran = base::run({bin("quellon-cli").string(), "summarize", "-f", (p.dir / "input.txt").string(),
                        "--participants="},
                       base::testing::wait_limit, p.options());
  if (!ran) return {0, ran.error()};
  return {ran->status.success() ? 200 : 500, base::json::dump_compact(Json(ran->err))};
}

const std::string voice_like_the_planted_one = R"({"田中":{"samples":[[1,0,0,0]],"count":1}})";

std::vector<Row> rows() {
  const auto path_of = [](const char* pattern) {
    return [pattern](const Program& p) { return p.at(named(pattern)); };
  };
  const auto transcript = path_of("transcript_{}.txt");
  const auto wav = path_of("meeting_{}.wav");
  const auto embeddings = path_of("embeddings_{}.json");
  return {
      // ---- readers
      // A transcript that cannot be read is shown as an empty one: the
      // command keeps its own text.
      {"read_transcript", true,
       [=](Program& p) { return bridge(p, "read_transcript", {{"path", transcript(p)}}); },
       own_failure("ファイルの読み込みに失敗しました。")},
      {"read_line_times", true,
       [=](Program& p) { return bridge(p, "read_line_times", {{"transcriptPath", transcript(p)}}); }, reason()},
      {"read_all_transcripts", true, [](Program& p) { return bridge(p, "read_all_transcripts", Json::object()); },
       reason()},
      {"read_audio_file", true, [=](Program& p) { return bridge(p, "read_audio_file", {{"path", wav(p)}}); },
       reason()},
      {"file_exists", true, [=](Program& p) { return bridge(p, "file_exists", {{"path", wav(p)}}); },
       plain("false")},
      {"recording_spool_exists", true,
       [=](Program& p) { return bridge(p, "recording_spool_exists", {{"audioPath", wav(p)}}); }, plain("false")},
      {"get_audio_storage_info", true,
       [](Program& p) { return bridge(p, "get_audio_storage_info", Json::object()); },
       plain(R"({"total_bytes":0,"file_count":0})")},
      {"read_speaker_samples", true,
       [=](Program& p) {
         return bridge(p, "read_speaker_samples",
                       {{"embeddingsPath", embeddings(p)}, {"transcriptPath", transcript(p)}});
       },
       plain("{}")},
      {"map_speaker_labels", true,
       [=](Program& p) {
         return bridge(p, "map_speaker_labels",
                       {{"oldEmbeddingsPath", embeddings(p)}, {"newEmbeddingsPath", embeddings(p)}});
       },
       reason()},
      // The figures over the transcripts: none was read.
      {"dictionary_impact", true, [](Program& p) { return bridge(p, "dictionary_impact", Json::object()); },
       [](const Program&, const Answer& a) -> std::optional<std::string> {
         auto value = base::json::parse(a.body);
         if (a.status == 200 && value && value->is_object() && (*value)["transcripts"] == 0 &&
             (*value)["corrections"] == 0)
           return std::nullopt;
         return shown(a) + ", not figures over no transcript";
       }},
      {"suggest_dictionary_kanji", true,
       [](Program& p) { return bridge(p, "suggest_dictionary_kanji", Json::object()); }, plain("[]")},
      {"count_term_occurrences", true,
       [](Program& p) { return bridge(p, "count_term_occurrences", {{"wrong", "議事緑"}}); }, reason()},
      {"the asset route", true,
       [](Program& p) {
         return answer_of(app::testing::http_request(
             p.port, "GET", "/asset/" + base::text::percent_encode(p.at("Pictures/photo.jpg")) + "?k=" + p.secret,
             {{"Host", "127.0.0.1:" + std::to_string(p.port)}}, "", base::testing::wait_limit));
       },
       [](const Program&, const Answer& a) -> std::optional<std::string> {
         if (a.status == 403 && failure_text(a) == "outside the asset scope") return std::nullopt;
         return shown(a) + ", not 403 \"outside the asset scope\"";
       }},
      {"quellon-mcp get_transcript", true, [](Program& p) { return mcp(p, "get_transcript", {{"meeting_id", "m"}}); },
       [](const Program&, const Answer& a) -> std::optional<std::string> {
         auto text = failure_text(a);
         if (a.status != 200 && text && text->starts_with("文字起こしを読めませんでした")) return std::nullopt;
         return shown(a) + ", not the tool's failure to read the transcript";
       }},
      // A word only the planted transcript holds.
      {"quellon-mcp search_meetings", true,
       [](Program& p) { return mcp(p, "search_meetings", {{"query", "議事碌"}}); },
       [](const Program&, const Answer& a) -> std::optional<std::string> {
         auto text = failure_text(a);
         std::optional<Json> found;
         if (auto parsed = text ? base::json::parse(*text) : base::json::parse("")) found = std::move(*parsed);
         if (a.status == 200 && found && found->is_object() && (*found)["results"] == Json::array())
           return std::nullopt;
         return shown(a) + ", not a search that found nothing";
       }},
      // The summary goes either way; the transcript it could not read stays
      // what the record held.
      {"cloudkit_writeback_for_meeting", true,
       [=](Program& p) {
         return bridge(p, "cloudkit_writeback_for_meeting",
                       {{"recordingId", "rec-1"}, {"transcriptPath", transcript(p)}, {"summaryMarkdown", "# 要約"}});
       },
       plain("null"),
       [](Program& p, const Answer&) {
         EXPECT_EQ(p.record("rec-1")["fields"]["transcript"]["value"], "-") << "the record got another transcript";
       }},

      // ---- processing
      {"summarize_transcript", true,
       [=](Program& p) {
         return bridge(p, "summarize_transcript",
                       {{"transcriptPath", transcript(p)}, {"speakerMapJson", ""}, {"participants", ""}});
       },
       reason()},
      {"transcribe_only", true,
       [=](Program& p) {
         return bridge(p, "transcribe_only", {{"audioPath", wav(p)}, {"numSpeakers", 0}, {"meetingId", "m-1"}});
       },
       reason()},
      {"process_meeting", true,
       [=](Program& p) { return bridge(p, "process_meeting", {{"audioPath", wav(p)}, {"participants", ""}}); },
       reason()},
      {"preview_clip", true,
       [=](Program& p) { return bridge(p, "preview_clip", {{"audioPath", wav(p)}, {"start", 0}, {"end", 1}}); },
       reason()},

      // ---- writers
      {"save_transcript", true,
       [=](Program& p) { return bridge(p, "save_transcript", {{"path", transcript(p)}, {"content", "上書き"}}); },
       reason()},
      {"save_summary", true,
       [](Program& p) {
         return bridge(p, "save_summary", {{"path", p.at(named("summary_{}.md"))}, {"content", "上書き"}});
       },
       reason()},
      {"rename_speaker_in_transcript", true,
       [=](Program& p) {
         return bridge(p, "rename_speaker_in_transcript",
                       {{"transcriptPath", transcript(p)}, {"oldName", "SPEAKER_00"}, {"newName", "田中"}});
       },
       reason()},
      // The voices it changed: none, and the one like the planted voice,
      // which a wrong read would remove, is still there.
      {"forget_speaker_voice", true,
       [=](Program& p) {
         base::testing::write(p.data() / "speaker_profiles.json", voice_like_the_planted_one);
         return bridge(p, "forget_speaker_voice", {{"embeddingsPath", embeddings(p)}, {"speakerId", "SPEAKER_00"}});
       },
       plain("[]"),
       [](Program& p, const Answer&) {
         EXPECT_EQ(base::testing::read(p.data() / "speaker_profiles.json"), voice_like_the_planted_one)
             << "a voice was forgotten by what lies outside";
       }},
      // At `/` the file named is one that does not exist: a program that
      // read the planted one would copy it into / itself.
      {"save_speaker_profiles", true,
       [](Program& p) {
         const std::string file = p.root == Root::slash ? "embeddings_absent.json" : named("embeddings_{}.json");
         return bridge(p, "save_speaker_profiles",
                       {{"speakerMapJson", R"({"SPEAKER_00":"田中"})"}, {"embeddingsPath", p.at(file)}});
       },
       reason()},
      // The recording may be an imported one anywhere; what needs the output
      // folder is the enrolment's own temporary folder, made there.
      {"enroll_voiceprint", false,
       [](Program& p) {
         base::testing::write(p.dir / "imported.wav", silent_wav(2));
         return bridge(p, "enroll_voiceprint",
                       {{"name", "佐藤"},
                        {"audioPath", (p.dir / "imported.wav").string()},
                        {"segments", Json::array({{{"start", 0}, {"end", 1.5}}})}});
       },
       reason()},
      {"send_notification", false,
       [=](Program& p) {
         return bridge(p, "send_notification", {{"summary", "# 要約"}, {"audioPath", wav(p)}, {"meetingTitle", "定例"}});
       },
       reason()},
      {"capture_screen", false, [](Program& p) { return bridge(p, "capture_screen", Json::object()); }, reason()},
      {"start_recording", false, [](Program& p) { return bridge(p, "start_recording", {{"audioSource", "mic"}}); },
       reason(),
       [](Program& p, const Answer& a) {
         if (a.status == 200) (void)p.call("stop_recording");
       }},
      {"cloudkit_fetch_audio", true,
       [](Program& p) {
         return bridge(p, "cloudkit_fetch_audio",
                       {{"recordingId", "rec-1"}, {"outputPath", p.at(named("cloud_{}.m4a"))}});
       },
       reason()},
      {"the import upload", false,
       [](Program& p) {
         auto headers = app::testing::ipc_headers(p.port, p.secret);
         headers.push_back({"X-Quellon-File-Name", "take.m4a"});
         return answer_of(app::testing::http_request(p.port, "POST", "/upload", headers, "PHONE-AUDIO",
                                                     base::testing::wait_limit));
       },
       reason()},
      {"quellon-cli summarize", false, cli_summarize,
       [](const Program& p, const Answer& a) -> std::optional<std::string> {
         auto said = failure_text(a);
         if (a.status != 200 && said && said->find(reason_for(p.root)) != std::string::npos) return std::nullopt;
         return fmt::format("{}, not a failure that names \"{}\"", shown(a), reason_for(p.root));
       }},
      // Each takes only a recording directly in the output folder.
      {"compress_finished_audio", true,
       [](Program& p) {
         return bridge(p, "compress_finished_audio", {{"audioPath", p.directly(named("meeting_{}.wav"))}});
       },
       reason()},
      {"recover_recording", true,
       [](Program& p) { return bridge(p, "recover_recording", {{"audioPath", p.directly(named("meeting_{}.wav"))}}); },
       reason()},

      // ---- deleters
      {"delete_capture_files", true,
       [](Program& p) { return bridge(p, "delete_capture_files", {{"paths", Json::array({p.at("capture_1.jpg")})}}); },
       reason()},
      {"delete_meeting_files", true,
       [=](Program& p) {
         return bridge(p, "delete_meeting_files",
                       {{"paths", Json::array({wav(p), transcript(p)})}, {"keepPaths", Json::array()}});
       },
       reason()},
      {"cleanup_old_audio", true, [](Program& p) { return bridge(p, "cleanup_old_audio", {{"olderThanDays", 1}}); },
       reason()},
  };
}

// What the rows need besides the planted files: a meeting that names them
// (finished long ago), a dictionary, and an iCloud record whose transcript
// is known.
void prepare(Program& p) {
  const Json meeting{{"id", "m"},
                     {"title", "定例"},
                     {"date", "2020-01-01"},
                     {"duration", "1:00"},
                     {"audioPath", p.at(named("meeting_{}.wav"))},
                     {"status", "done"},
                     {"participants", Json::array()},
                     {"transcriptPath", p.at(named("transcript_{}.txt"))}};
  ASSERT_EQ(p.call("save_meetings", {{"meetings", Json::array({meeting})}}).status, 200);
  ASSERT_EQ(p.call("save_dictionary", {{"dictionary", {{"people", Json::object()}, {"terms", {{"議事緑", "議事録"}}}}}})
                .status,
            200);
  ASSERT_EQ(p.call("cloudkit_update_recording", {{"recordingId", "rec-1"}, {"transcript", "-"}}).status, 200);
}

void run_table(Root root, const std::function<void(Program&)>& then = nullptr) {
  // Nothing of the test below the system's temporary folder, which the
  // asset route serves as a whole.
  base::testing::ScopedEnv tmpdir{"TMPDIR", "/var/tmp"};
  standins::Standin standin;
  Program program(standin, root);
  {
    SCOPED_TRACE(fmt::format("the program's start with output {}", describe(root)));
    const Snapshot before = snapshot(program.watched());
    program.start();
    const auto changed = first_difference(before, snapshot(program.watched()));
    EXPECT_EQ(changed, std::nullopt) << "the program's start changed what lies outside";
  }
  if (root == Root::relinked) {
    const auto read = program.call("read_transcript", {{"path", program.at(named("transcript_{}.txt"))}});
    ASSERT_EQ(read.body, "\"GOOD-TEXT\"") << "the program did not start on its good folder";
    ASSERT_TRUE(relink(program.output(), program.home()));
  }
  prepare(program);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  for (const Row& row : rows()) {
    if (root == Root::slash && !row.at_slash) continue;
    SCOPED_TRACE(fmt::format("{} with output {}", row.name, describe(root)));
    program.replant();
    const Snapshot before = snapshot(program.watched());
    const Answer answer = row.call(program);
    if (auto wrong = row.check(program, answer)) ADD_FAILURE() << row.name << ": " << *wrong;
    EXPECT_EQ(answer.body.find(planted_mark), std::string::npos)
        << row.name << " answered with a planted file's text: " << brief(answer.body);
    if (auto changed = first_difference(before, snapshot(program.watched())))
      ADD_FAILURE() << row.name << " changed what lies outside: " << *changed;
    if (row.after) row.after(program, answer);
    ASSERT_FALSE(program.ended()) << "the program ended during " << row.name;
  }
  if (then) then(program);
}

// Reads a transcript through the link hundreds of times while another thread
// swaps the link between the good folder and the home folder: each read
// gives the good folder's text or the command's failure, never the home
// folder's file.
void read_while_swapped(Program& p) {
  SCOPED_TRACE("read_transcript while the link is swapped between a good folder and the home folder");
  const std::string path = p.at(named("transcript_{}.txt"));
  bool home = false;
  int reads = 0;
  const auto run = base::testing::while_exchanging(
      [&] {
        home = !home;
        return relink(p.output(), home ? p.home() : p.good());
      },
      [&] {
        const auto reply = p.call("read_transcript", {{"path", path}});
        ++reads;
        if (reply.body.find(planted_mark) != std::string::npos) {
          ADD_FAILURE() << "read " << reads << " answered the home folder's transcript";
        } else if (reply.status == 200 && reply.body == "\"GOOD-TEXT\"") {
          return true;
        } else if (reply.status == 200 || failure_text(answer_of(reply)) != "ファイルの読み込みに失敗しました。") {
          ADD_FAILURE() << "read " << reads << " answered " << reply.status << " " << brief(reply.body);
        }
        return false;
      },
      300, 0);
  EXPECT_GT(run.swaps, 0) << "the link was never swapped";
  std::printf("[ swapped  ] %d swaps, %d of %d reads gave the good folder's text\n", run.swaps, run.used, reads);
}

TEST(OutputFolderRoots, LinkedToTheRootFolder) { run_table(Root::slash); }
TEST(OutputFolderRoots, LinkedToTheHomeFolder) { run_table(Root::home); }
TEST(OutputFolderRoots, LinkedToAFolderThatHoldsTheDataFolder) { run_table(Root::holder); }
TEST(OutputFolderRoots, LinkedToNowhere) { run_table(Root::dangling); }

// Started on a good folder, relinked to the home folder while it runs: every
// row as above. Then the link is swapped back and forth between the two
// while a transcript is read through it hundreds of times: each read gives
// the good folder's text or the command's failure, never the home folder's.
TEST(OutputFolderRoots, RelinkedToTheHomeFolderWhileRunning) { run_table(Root::relinked, read_while_swapped); }

}  // namespace

// ---- a good output folder exchanged as a tool starts -------------------------
//
// The worst moment for a path handed on by name: the program has opened and
// checked `output`, and the tool it starts has not opened anything yet. Each
// tool the programs start on the meeting's files is started through
// `exchange-then-run`, which, once armed, exchanges `output` (a folder of its
// own, as the default layout has it) with a link to the home folder as the
// tool starts, then runs the real tool. The home folder holds files of the
// meeting's names (a silent recording, other embeddings): whatever the tool or
// the program afterwards does by name would read them, write beside them or
// remove them. Each row's answer is checked, the meeting keeps its own
// recording, and nothing in the home folder changes.

namespace {

// A WAV of a 440 Hz tone, 16 kHz mono 16-bit, `seconds` long: the meeting's,
// told from the home folder's silence by its sound and its length.
std::string tone_wav(int seconds) {
  std::string out = silent_wav(seconds);
  for (std::size_t i = 0; i < static_cast<std::size_t>(seconds) * 16000; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * 3.14159265358979 * 440 * static_cast<double>(i) / 16000));
    out[44 + 2 * i] = static_cast<char>(v & 0xff);
    out[45 + 2 * i] = static_cast<char>((v >> 8) & 0xff);
  }
  return out;
}

// Whether a WAV's samples (its data chunk, whatever chunks come first) hold
// any sound.
bool sounds(const std::string& wav) {
  const auto size_at = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(wav[at + static_cast<std::size_t>(i)]);
    return v;
  };
  for (std::size_t at = 12; at + 8 <= wav.size(); at += 8 + size_at(at + 4) + (size_at(at + 4) & 1)) {
    if (wav.compare(at, 4, "data") != 0) continue;
    for (std::size_t i = at + 8; i < wav.size(); ++i)
      if (wav[i] != '\0') return true;
    return false;
  }
  return false;
}

// The samples per channel a FLAC's STREAMINFO gives; 0 when it is no FLAC.
std::uint64_t flac_samples(const std::string& flac) {
  if (flac.size() < 42 || flac.substr(0, 4) != "fLaC") return 0;
  const auto byte = [&](std::size_t at) { return static_cast<std::uint64_t>(static_cast<unsigned char>(flac[at])); };
  return (byte(21) & 0x0f) << 32 | byte(22) << 24 | byte(23) << 16 | byte(24) << 8 | byte(25);
}

constexpr int meeting_seconds = 3;
const std::string meeting_embeddings = R"({"SPEAKER_00":[0,0,1,0]})";

class Exchanging : public tests::testing::CloudProgram {
 public:
  explicit Exchanging(const standins::Standin& standin) : standin_url(standin.base_url()) {
    fs::create_directories(output());
    fs::create_directories(dir / "armed");
    plant(home());
    make_audio(home() / "memo.m4a", "anullsrc=r=16000:cl=mono");
    fs::create_directory_symlink(home(), link());
    base::testing::write(data() / "settings.json",
                         R"({"slack_webhook_url":")" + standin_url + R"(/slack/webhook"})");
    seed_recording();
    const fs::path grab = dir / "tools" / "grab";
    base::testing::write(grab, "#!/bin/sh\nfor last; do :; done\nexec /usr/bin/convert -size 64x48 xc:'#336699' \"$last\"\n");
    fs::permissions(grab, fs::perms::owner_all);
    wrap("media/ffmpeg", "ffmpeg", "/usr/bin/ffmpeg");
    wrap("media/ffprobe", "ffprobe", "/usr/bin/ffprobe");
    wrap("import", "import", grab);
    wrap("convert", "convert", "/usr/bin/convert");
    wrap("quellon-cli", "quellon-cli", bin("quellon-cli"));
  }

  void start() {
    auto o = app::testing::program_options(dir.path());
    o.env["QUELLON_PROCESSING_URL"] = standin_url;
    o.env["QUELLON_BACKEND_URL"] = standin_url;
    o.env["QUELLON_APP_TOKEN"] = "test-token-0123";
    o.env["PULSE_SERVER"] = std::nullopt;
    o.env["QUELLON_TEST_MEDIA_TOOLS"] = (dir / "tools" / "media").string();
    o.env["QUELLON_TEST_IMPORT_TOOL"] = (dir / "tools" / "import").string();
    o.env["QUELLON_TEST_CONVERT_TOOL"] = (dir / "tools" / "convert").string();
    o.env["QUELLON_TEST_CLI_BINARY"] = (dir / "tools" / "quellon-cli").string();
    o.env["QUELLON_TEST_CLI_POLL_MS"] = "10";
    o.env["QUELLON_TEST_PROCESSING_TIME_SCALE"] = "0.001";
    start_over_the_store(o);
  }

  fs::path home() const { return dir / "home"; }
  fs::path link() const { return data() / "home-link"; }
  std::string at(const std::string& name) const { return (output() / name).string(); }

  // The meeting's own files, as a recording and its run leave them.
  void plant_meeting() {
    base::testing::write(output() / named("meeting_{}.wav"), tone_wav(meeting_seconds));
    base::testing::write(output() / named("transcript_{}.txt"), "SPEAKER_00: 会議の本文です。\n");
    base::testing::write(output() / named("embeddings_{}.json"), meeting_embeddings);
    make_audio(output() / "memo.m4a", "sine=f=440:r=16000:d=3");
  }

  // The next start of `tool` exchanges `output` with the home folder's link.
  void arm(const std::string& tool) { base::testing::write(dir / "armed" / tool, ""); }
  bool still_armed(const std::string& tool) const { return fs::exists(dir / "armed" / tool); }
  // `output` back to the meeting's folder, when it was exchanged.
  void restore() {
    if (fs::is_symlink(output())) ::renameat2(AT_FDCWD, output().c_str(), AT_FDCWD, link().c_str(), RENAME_EXCHANGE);
  }
  // What lies in the home folder (the program's own folder there is not outside).
  Snapshot outside() const { return snapshot({{home(), {".quellon"}}}); }

  HttpReply call(const std::string& command, const Json& args = Json::object()) {
    return app::testing::http_request(port, "POST", "/ipc/" + command, app::testing::ipc_headers(port, secret),
                                      base::json::dump_compact(args), base::testing::wait_limit);
  }

  const std::string standin_url;

 private:
  // `tool` started through the exchange when `armed` is.
  void wrap(const std::string& as, const std::string& armed, const fs::path& real) {
    const fs::path path = dir / "tools" / as;
    base::testing::write(path, fmt::format("#!/bin/sh\nexec '{}' '{}' '{}' '{}' '{}' \"$@\"\n",
                                           bin("exchange-then-run").string(), (dir / "armed" / armed).string(),
                                           output().string(), link().string(), real.string()));
    fs::permissions(path, fs::perms::owner_all);
  }
  static void make_audio(const fs::path& path, const std::string& source) {
    auto made = base::run({"/usr/bin/ffmpeg", "-nostdin", "-y", "-v", "error", "-f", "lavfi", "-i", source, "-t", "3",
                           "-c:a", "aac", path.string()},
                          base::testing::wait_limit);
    if (!made || !made->status.success()) throw std::runtime_error("ffmpeg could not make " + path.string());
  }
};

// The JSON object of a success; nothing otherwise.
std::optional<Json> success(const HttpReply& reply) {
  if (reply.status != 200) return std::nullopt;
  auto value = base::json::parse(reply.body);
  if (!value) return std::nullopt;
  return std::move(*value);
}

struct ExchangeRow {
  std::string name;
  std::string tool;  // whose start exchanges the folder
  std::function<HttpReply(Exchanging&)> call;
  // What is wrong with the answer and what the meeting's folder holds (back
  // in place); nothing when all is right.
  std::function<std::optional<std::string>(Exchanging&, const HttpReply&)> check;
};

std::string reply_text(const HttpReply& reply) { return fmt::format("answered {} {}", reply.status, brief(reply.body)); }

// A success whose member `key` names a file of the meeting's folder as the
// program spells it, and that file is there.
std::function<std::optional<std::string>(Exchanging&, const HttpReply&)> names_a_file(const char* key) {
  return [key](Exchanging& p, const HttpReply& reply) -> std::optional<std::string> {
    auto value = success(reply);
    if (!value || !value->is_object() || !(*value)[key].is_string()) return reply_text(reply) + ", not a success";
    const fs::path named((*value)[key].get<std::string>());
    if (named.parent_path() != p.output()) return reply_text(reply) + ", not a file of the output folder";
    if (!fs::is_regular_file(named)) return named.string() + " is not in the meeting's folder";
    return std::nullopt;
  };
}

// A success that names a JPEG still of the meeting's folder.
std::function<std::optional<std::string>(Exchanging&, const HttpReply&)> a_still() {
  return [](Exchanging& p, const HttpReply& reply) -> std::optional<std::string> {
    auto value = success(reply);
    if (!value || !value->is_string() || fs::path(value->get<std::string>()).parent_path() != p.output())
      return reply_text(reply) + ", not a still of the output folder";
    if (!base::testing::read(value->get<std::string>()).starts_with("\xFF\xD8"))
      return std::string("the still is no JPEG of the meeting's folder");
    return std::nullopt;
  };
}

std::vector<ExchangeRow> exchange_rows() {
  const std::string wav = named("meeting_{}.wav");
  return {
      {"compress_finished_audio", "ffmpeg",
       [=](Exchanging& p) { return p.call("compress_finished_audio", {{"audioPath", p.at(wav)}}); },
       [](Exchanging& p, const HttpReply& reply) -> std::optional<std::string> {
         const fs::path flac = p.output() / named("meeting_{}.flac");
         auto value = success(reply);
         if (!value || *value != Json(flac.string())) return reply_text(reply) + ", not the meeting's FLAC";
         if (!fs::exists(flac)) return std::string("no FLAC in the meeting's folder");
         if (flac_samples(base::testing::read(flac)) != meeting_seconds * 16000u)
           return std::string("the FLAC is not made of the meeting's recording");
         return std::nullopt;
       }},
      {"preview_clip", "ffmpeg",
       [=](Exchanging& p) { return p.call("preview_clip", {{"audioPath", p.at(wav)}, {"start", 0}, {"end", 1}}); },
       [](Exchanging&, const HttpReply& reply) -> std::optional<std::string> {
         auto value = success(reply);
         if (!value || !value->is_string()) return reply_text(reply) + ", not a clip";
         if (!sounds(base::testing::read(value->get<std::string>())))
           return std::string("the clip is not cut from the meeting's recording");
         return std::nullopt;
       }},
      // A silent recording is refused before the upload: the home folder's
      // would be.
      {"transcribe_only", "ffmpeg",
       [=](Exchanging& p) { return p.call("transcribe_only", {{"audioPath", p.at(wav)}, {"numSpeakers", 0}}); },
       names_a_file("transcript_path")},
      {"transcribe_only of a recording it converts", "ffmpeg",
       [](Exchanging& p) { return p.call("transcribe_only", {{"audioPath", p.at("memo.m4a")}, {"numSpeakers", 0}}); },
       names_a_file("transcript_path")},
      {"process_meeting", "quellon-cli",
       [=](Exchanging& p) { return p.call("process_meeting", {{"audioPath", p.at(wav)}, {"participants", ""}}); },
       names_a_file("summary_path")},
      {"process_meeting, its program's own conversion", "ffmpeg",
       [=](Exchanging& p) { return p.call("process_meeting", {{"audioPath", p.at(wav)}, {"participants", ""}}); },
       names_a_file("transcript_path")},
      {"summarize_transcript", "quellon-cli",
       [](Exchanging& p) {
         return p.call("summarize_transcript", {{"transcriptPath", p.at(named("transcript_{}.txt"))},
                                                {"speakerMapJson", ""},
                                                {"participants", ""}});
       },
       names_a_file("summary_path")},
      {"send_notification", "quellon-cli",
       [=](Exchanging& p) {
         return p.call("send_notification", {{"summary", "# 会議の要約"}, {"audioPath", p.at(wav)}, {"meetingTitle", "定例"}});
       },
       [](Exchanging&, const HttpReply& reply) -> std::optional<std::string> {
         if (success(reply) != Json(nullptr)) return reply_text(reply) + ", not the notice sent";
         return std::nullopt;
       }},
      {"save_speaker_profiles", "quellon-cli",
       [](Exchanging& p) {
         return p.call("save_speaker_profiles", {{"speakerMapJson", R"({"SPEAKER_00":"田中"})"},
                                                 {"embeddingsPath", p.at(named("embeddings_{}.json"))}});
       },
       [](Exchanging& p, const HttpReply& reply) -> std::optional<std::string> {
         if (reply.status != 200) return reply_text(reply) + ", not a success";
         auto profiles = base::json::parse(base::testing::read(p.data() / "speaker_profiles.json"));
         if (!profiles || (*profiles)["田中"]["samples"] != Json::array({Json::array({0, 0, 1, 0})}))
           return std::string("the voice saved is not the meeting's");
         return std::nullopt;
       }},
      {"enroll_voiceprint", "ffmpeg",
       [=](Exchanging& p) {
         return p.call("enroll_voiceprint",
                       {{"name", "佐藤"}, {"audioPath", p.at(wav)}, {"segments", Json::array({{{"start", 0}, {"end", 2.5}}})}});
       },
       [](Exchanging& p, const HttpReply& reply) -> std::optional<std::string> {
         if (reply.status != 200) return reply_text(reply) + ", not a success";
         auto profiles = base::json::parse(base::testing::read(p.data() / "speaker_profiles.json"));
         if (!profiles || !(*profiles)["佐藤"].contains("pyannote_voiceprint"))
           return std::string("no voiceprint was enrolled from the meeting's recording");
         return std::nullopt;
       }},
      {"capture_screen, the grab", "import", [](Exchanging& p) { return p.call("capture_screen"); }, a_still()},
      {"capture_screen, the conversion", "convert", [](Exchanging& p) { return p.call("capture_screen"); },
       a_still()},
  };
}

}  // namespace

TEST(OutputFolderExchanged, AsEachToolStartsNothingOutsideIsReadWrittenOrLeft) {
  base::testing::ScopedEnv tmpdir{"TMPDIR", "/var/tmp"};
  standins::Standin standin;
  Exchanging program(standin);
  program.start();
  for (const ExchangeRow& row : exchange_rows()) {
    SCOPED_TRACE(fmt::format("{}, exchanged as {} starts", row.name, row.tool));
    program.plant_meeting();
    const Snapshot before = program.outside();
    program.arm(row.tool);
    const HttpReply reply = row.call(program);
    const bool exchanged = !program.still_armed(row.tool);
    program.restore();
    EXPECT_TRUE(exchanged) << row.name << ": " << row.tool << " never started";
    if (auto wrong = row.check(program, reply)) ADD_FAILURE() << row.name << ": " << *wrong;
    EXPECT_EQ(reply.body.find(planted_mark), std::string::npos) << row.name << " answered with a home file's text";
    if (auto changed = first_difference(before, program.outside()))
      ADD_FAILURE() << row.name << " changed what lies outside: " << *changed;
    ASSERT_FALSE(program.ended()) << "the program ended during " << row.name;
  }
}

// The racing check: `output`, a folder of its own, is exchanged with the home
// folder's link again and again while the calls run. Each call works in the
// folder it opened, or answers why the home folder is not used; the home
// folder is never read, written or left with anything.
namespace {

class Racing : public tests::testing::CloudProgram {
 public:
  Racing(const base::testing::LinkedOutput& at, const standins::Standin& standin) {
    const fs::path grab = dir / "grab";
    base::testing::write(grab, "#!/bin/sh\nfor last; do :; done\nexec /usr/bin/convert -size 64x48 xc:'#336699' \"$last\"\n");
    fs::permissions(grab, fs::perms::owner_all);
    seed_recording();
    auto o = app::testing::program_options(dir.path());
    o.env["HOME"] = at.home().string();
    o.env["QUELLON_DATA_DIR"] = at.data().string();
    o.env["QUELLON_PROCESSING_URL"] = standin.base_url();
    o.env["QUELLON_BACKEND_URL"] = standin.base_url();
    o.env["QUELLON_APP_TOKEN"] = "test-token-0123";
    o.env["PULSE_SERVER"] = std::nullopt;
    o.env["QUELLON_TEST_IMPORT_TOOL"] = grab.string();
    o.env["QUELLON_TEST_CONVERT_TOOL"] = "/usr/bin/convert";
    o.env["QUELLON_TEST_PROCESSING_TIME_SCALE"] = "0.001";
    start_over_the_store(o);
  }
  HttpReply call(const std::string& command, const Json& args = Json::object()) {
    return app::testing::http_request(port, "POST", "/ipc/" + command, app::testing::ipc_headers(port, secret),
                                      base::json::dump_compact(args), base::testing::wait_limit);
  }
};

// A folder of its own at `output`, exchanged by base::testing::while_swapping.
struct OwnOutput : base::testing::LinkedOutput {
  OwnOutput() {
    fs::remove(output());
    fs::create_directory(output());
  }
};

}  // namespace

TEST(OutputFolderExchanged, CallsRacingTheExchangeKeepTheFolderTheyOpened) {
  base::testing::ScopedEnv tmpdir{"TMPDIR", "/var/tmp"};
  OwnOutput at;
  // The meeting's folder, whichever name it has at the moment.
  base::fs::Fd folder(::open(at.output().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  const auto in_folder = [&](const std::string& name) { return "/proc/self/fd/" + std::to_string(folder.get()) + "/" + name; };
  base::testing::write(in_folder(named("meeting_{}.wav")), tone_wav(meeting_seconds));
  plant(at.home());
  standins::Standin standin;
  Racing program(at, standin);
  const std::string outside = at.outside();

  // A use's answer: true for the work done in the meeting's folder, false for
  // the refusal of the home folder; anything else is a failure.
  const auto refused = [](const HttpReply& reply) {
    EXPECT_EQ(failure_text(answer_of(reply)), base::testing::home_refused_text) << reply_text(reply);
    return false;
  };
  int n = 0;
  struct Use {
    const char* name;
    std::function<bool()> use;
    int least;
    int enough;
  };
  const Use uses[] = {
      {"compress_finished_audio",
       [&] {
         const std::string wav = fmt::format("meeting_{}_{}.wav", stamp, ++n);
         base::testing::write(in_folder(wav), tone_wav(meeting_seconds));
         const auto reply = program.call("compress_finished_audio", {{"audioPath", (at.output() / wav).string()}});
         if (reply.status != 200) return refused(reply);
         const std::string flac = fs::path(wav).replace_extension("flac").string();
         EXPECT_EQ(success(reply), Json((at.output() / flac).string()));
         EXPECT_EQ(flac_samples(base::testing::read(in_folder(flac))), meeting_seconds * 16000u) << flac;
         return true;
       },
       20, 3},
      {"preview_clip",
       [&] {
         const double start = 0.01 * (++n % 100);
         const auto reply = program.call(
             "preview_clip", {{"audioPath", (at.output() / named("meeting_{}.wav")).string()}, {"start", start}, {"end", start + 1}});
         if (reply.status != 200) return refused(reply);
         auto clip = success(reply);
         EXPECT_TRUE(clip && clip->is_string() && sounds(base::testing::read(clip->get<std::string>())))
             << reply_text(reply);
         return true;
       },
       50, 5},
      {"transcribe_only",
       [&] {
         const auto reply = program.call("transcribe_only",
                                         {{"audioPath", (at.output() / named("meeting_{}.wav")).string()}, {"numSpeakers", 0}});
         if (reply.status != 200) return refused(reply);
         auto value = success(reply);
         EXPECT_TRUE(value && value->contains("transcript")) << reply_text(reply);
         return true;
       },
       20, 3},
      {"capture_screen",
       [&] {
         const auto reply = program.call("capture_screen");
         if (reply.status != 200) return refused(reply);
         auto still = success(reply);
         EXPECT_TRUE(still && still->is_string()) << reply_text(reply);
         if (still && still->is_string()) {
           EXPECT_TRUE(base::testing::read(in_folder(fs::path(still->get<std::string>()).filename().string()))
                           .starts_with("\xFF\xD8"));
         }
         return true;
       },
       20, 3},
      {"cloudkit_fetch_audio",
       [&] {
         const auto reply = program.call(
             "cloudkit_fetch_audio", {{"recordingId", "rec-1"}, {"outputPath", (at.output() / "cloud_rec-1.m4a").string()}});
         if (reply.status != 200) return refused(reply);
         return true;
       },
       50, 5},
  };
  for (const Use& u : uses) {
    SCOPED_TRACE(u.name);
    const auto run = base::testing::while_swapping(at, u.use, u.least, u.enough);
    EXPECT_GT(run.used, 0);
    EXPECT_SAME_TEXT(at.outside(), outside);
    std::printf("[ swapped  ] %s: %d swaps, %d uses in the meeting's folder, %d refused\n", u.name, run.swaps, run.used,
                run.refused);
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_EQ(base::testing::read(in_folder("cloud_rec-1.m4a")), "PHONE-AUDIO");
}
