#include "processing/summaries.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/service_config.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "dictionary/dictionary.hpp"
#include "processing/child_log.hpp"
#include "processing/pipeline_child.hpp"
#include "store/audio_names.hpp"
#include "store/child_env.hpp"
#include "store/event_log.hpp"
#include "store/secrets.hpp"
#include "store/settings.hpp"

namespace processing {

namespace fs = std::filesystem;
namespace http = base::http;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t max_title_chars = 40;
constexpr auto title_request_limit = 40s;
constexpr auto refine_request_limit = 120s;

http::Request to_backend(const std::string& route, const base::json::Ordered& body, std::chrono::milliseconds limit) {
  http::Request request =
      http::post_json(base::service_config::backend_url() + route, base::json::dump_compact(body));
  request.headers.push_back({"X-App-Token", base::service_config::app_token()});
  request.timeout = limit;
  return request;
}

// Upper-case form for the speaker-label check: ASCII letters, and the long
// s whose upper case is an ASCII "S".
std::string upper_for_label_check(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    } else if (c == '\xC5' && i + 1 < text.size() && text[i + 1] == '\xBF') {  // U+017F
      out += 'S';
      ++i;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

base::json::Ordered to_json(const SummarizeResult& result) {
  base::json::Ordered out = base::json::Ordered::object();
  out["summary"] = result.summary;
  out["summary_path"] = result.summary_path;
  return out;
}

base::Result<SummarizeResult> summarize_transcript(const std::string& transcript_path,
                                                   const std::string& speaker_map_json,
                                                   const std::string& participants) {
  if (base::paths::is_bundled_app() && !store::cli_binary_path()) return base::err(store::incomplete_install_message());
  // The data folder and its output folder are opened once for this summary;
  // the transcript is read, the program's copy made and its summary found
  // beneath what was opened. An output folder that cannot be used is named
  // as the cause.
  const base::DataRoots rule = base::open_data_roots(base::paths::data_dir());
  if (rule.output_error) return base::err(rule.output_error->text());
  const base::OpenedRoot& out = *rule.output();

  // Only a transcript of the data (the data folder or the output folder,
  // wherever a link has moved it) is read (the path comes from the UI); any
  // other counts as unreadable, and so does anything but a regular file.
  auto opened = rule.open_regular(transcript_path);
  auto transcript = opened ? base::fs::read_fd(opened->get()) : base::Result<std::string>(base::err("unreadable"));
  if (!transcript || base::text::trim_white_space(*transcript).empty()) return base::err(empty_transcript_message);

  // The program reads its input by name, and a folder on the way to the
  // checked name may be swapped for a link to elsewhere once the check is
  // over: it gets a private copy of the text read through the check instead,
  // made in the opened folder, and starts in that folder with the copy's
  // name there. The name is ours and never reads as an option; user texts
  // go in the one-argument form for the same reason.
  auto copy = store::write_private_copy(out.fd(), store::summary_transcript_copy, *transcript);
  if (!copy) {
    base::log::warn(fmt::format("[summarize] private copy of the transcript: {}", copy.error()));
    return base::err("一時ファイルの作成に失敗しました。");
  }
  PipelineCommand command = pipeline_command("quellon_cli.py");
  const std::string folder = command.in_folder(out);
  std::vector<std::string> args = {"summarize", "-f", command.in_folder(out, copy->name()),
                                   "--participants=" + participants};
  if (!speaker_map_json.empty()) args.push_back("--speaker-map=" + speaker_map_json);
  // The program writes the summary into the folder checked here, not into
  // whatever the output folder's link leads to when it looks; the script
  // knows no such option.
  std::vector<std::string> cli_args = args;
  cli_args.push_back("--output-dir=" + folder);
  command.add(cli_args, args);
  command.options.env["QUELLON_DICTIONARY_PATH"] = base::utf8::lossy(dictionary::dictionary_path().native());

  const FolderSnapshot before = FolderSnapshot::take(out);
  const auto started = std::chrono::steady_clock::now();
  auto ran = run_pipeline_child(std::move(command), summary_time_limit);
  if (!ran) {
    base::log::warn(fmt::format("[summarize] the processing program could not start: {}", ran.error()));
    return base::err("処理の実行に失敗しました。");
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  store::app_lifecycle_log("summary_cli_done", {{"ms", ms.count()}, {"ok", ran->status.success()}});

  if (!ran->status.success()) {
    if (ran->timed_out) base::log::warn("[summarize] the processing program ran out of time and was stopped");
    const std::string err(base::text::trim_white_space(store::redact_known_secrets(base::utf8::lossy(ran->err))));
    if (err.empty()) return base::err("議事録の生成に失敗しました。");
    return base::err("議事録の生成に失敗しました: " + err);
  }

  auto written = run_files(out, before, is_summary_name);
  if (!written) return base::err("出力フォルダの読み込みに失敗しました。");
  const RunFile* chosen = pick_summary_file(*written, ran->out, folder);
  if (!chosen) return base::err("要約ファイルが見つかりません");
  auto summary_file = out.open_regular(chosen->name);
  auto text = summary_file ? base::fs::read_fd(summary_file->get()) : base::Result<std::string>(base::err("unreadable"));
  if (!text) return base::err("要約ファイルの読み込みに失敗しました。");
  return SummarizeResult{base::utf8::lossy(*text), base::utf8::lossy(chosen->path.native())};
}

std::optional<std::string> clean_meeting_title(std::string_view text) {
  const std::string_view title = base::text::trim_white_space(text);
  if (title.empty()) return std::nullopt;
  if (title.find('\n') != std::string_view::npos) return std::nullopt;
  if (base::utf8::count_scalars(title) > max_title_chars) return std::nullopt;
  if (upper_for_label_check(title).find("SPEAKER") != std::string::npos) return std::nullopt;
  return std::string(title);
}

std::optional<std::string> generate_meeting_title(const std::string& summary) {
  if (auto settings = store::load_settings(); settings && settings->auto_title == false) return std::nullopt;
  const std::string_view trimmed = base::text::trim_white_space(summary);
  if (trimmed.empty()) return std::nullopt;

  auto answer = http::send(to_backend("/api/meeting-title", {{"summary", std::string(trimmed)}}, title_request_limit));
  if (!answer) {
    base::log::info(fmt::format("[meeting-title] {}", answer.error().message));
    return std::nullopt;
  }
  if (!answer->success()) return std::nullopt;
  auto parsed = base::json::parse(answer->body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto title = parsed->find("title");
  if (title == parsed->end() || !title->is_string()) return std::nullopt;
  return clean_meeting_title(title->get<std::string>());
}

base::Result<std::string> refine_transcript(std::string transcript) {
  // The long text moves into the request and the answer's out of the
  // parsed reply: each is made once.
  base::json::Ordered body = base::json::Ordered::object();
  body["transcript"] = std::move(transcript);
  auto answer = http::send(to_backend("/api/refine-transcript", body, refine_request_limit));
  if (!answer) {
    base::log::info(fmt::format("[refine-transcript] {}", answer.error().message));
    return base::err("文字起こし後処理のリクエストに失敗しました。");
  }
  if (!answer->success()) return base::err("文字起こし後処理に失敗しました。");
  auto parsed = base::json::parse_owned(std::move(answer->body));
  if (!parsed || !parsed->is_object()) return base::err("文字起こし後処理のレスポンス解析に失敗しました。");
  auto refined = parsed->find("refined");
  if (refined == parsed->end() || !refined->is_string())
    return base::err("文字起こし後処理のレスポンス解析に失敗しました。");
  return std::move(refined->get_ref<std::string&>());
}

}  // namespace processing
