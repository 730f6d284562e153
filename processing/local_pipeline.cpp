#include "processing/local_pipeline.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "dictionary/dictionary.hpp"
#include "processing/child_log.hpp"
#include "processing/pipeline_child.hpp"
#include "store/child_env.hpp"
#include "store/private_log.hpp"
#include "store/secrets.hpp"

namespace processing {

namespace fs = std::filesystem;

namespace {

constexpr const char* conversion_start_failed = "音声ファイルの変換に失敗しました。";
constexpr const char* conversion_failed = "音声ファイルの変換に失敗しました。対応していない形式の可能性があります。";
constexpr std::chrono::milliseconds conversion_time_limit = std::chrono::minutes(30);

bool ends_with_wav(std::string_view path) {
  if (path.size() < 4) return false;
  std::string tail(path.substr(path.size() - 4));
  for (char& c : tail)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return tail == ".wav";
}

// `converted_<secs>.wav` in the opened output folder, created empty for
// this call: the first second from now whose name is free. Its name.
base::Result<std::string> reserve_converted_copy(const base::OpenedRoot& out) {
  for (std::uint64_t secs = base::unix_seconds();; ++secs) {
    std::string name = fmt::format("converted_{}.wav", secs);
    const int fd = ::openat(out.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            base::fs::private_file_mode);
    if (fd >= 0) {
      ::close(fd);
      return name;
    }
    if (errno != EEXIST) return base::err(base::fs::errno_text(errno));
  }
}

// ffmpeg, started in the opened folder, reads the opened source and writes
// the copy there by its plain name; a failed conversion is removed beneath
// the folder's descriptor. The copy is answered opened.
base::Result<base::fs::Fd> convert_to_wav(int source, const base::OpenedRoot& out) {
  auto name = reserve_converted_copy(out);
  if (!name) return base::err(conversion_start_failed);
  // Named as local files, never as something ffmpeg might fetch or parse as
  // an option.
  base::SpawnOptions options{.new_process_group = true, .ends_with_program = true};
  const std::string input = "file:" + base::inherited_path(source, options);
  const std::string target = "file:" + base::name_in_folder(out.fd(), *name, options);
  auto ran = base::run({store::bundled_or_system_tool("ffmpeg"), "-nostdin", "-y", "-i", input, "-ar", "16000", "-ac",
                        "1", "-acodec", "pcm_s16le", target},
                       scaled_time_limit(conversion_time_limit), options);
  auto copy = ran && ran->status.success() ? base::fs::open_regular_at(out.fd(), *name)
                                           : base::Result<base::fs::Fd>(base::err(conversion_failed));
  if (!copy) {
    ::unlinkat(out.fd(), name->c_str(), 0);
    return base::err(ran ? conversion_failed : conversion_start_failed);
  }
  return std::move(*copy);
}

void write_debug_log(const std::string& text) {
  (void)store::replace_private_log(base::paths::data_dir() / "process_debug.log", store::redact_known_secrets(text));
}

}  // namespace

base::json::Ordered to_json(const ProcessResult& result) {
  base::json::Ordered out = base::json::Ordered::object();
  out["transcript"] = result.transcript;
  out["summary"] = result.summary;
  out["transcript_path"] = result.transcript_path;
  out["summary_path"] = result.summary_path;
  return out;
}

std::string process_failure_message(std::string_view stderr_text, const std::string& log_path) {
  std::optional<std::string> user_error;
  base::text::for_each_line(stderr_text, [&](std::string_view line) {
    if (user_error) return;
    const std::string_view trimmed = base::text::trim_white_space(line);
    constexpr std::string_view prefix = "USER_ERROR:";
    if (trimmed.substr(0, prefix.size()) == prefix)
      user_error = std::string(base::text::trim_white_space(trimmed.substr(prefix.size())));
  });
  if (user_error) return store::redact_known_secrets(*user_error);

  const std::string useful = extract_useful_error(stderr_text);
  const std::string log_ref = log_path.empty() ? std::string() : "\n\nログ: " + log_path;
  if (!base::text::trim_white_space(useful).empty()) return "処理に失敗しました:\n" + useful + log_ref;
  return "処理に失敗しました。音声ファイルを確認してください。" + log_ref;
}

base::Result<ProcessResult> process_meeting(const std::string& audio_path, const std::string& participants) {
  if (base::paths::is_bundled_app() && !store::cli_binary_path()) return base::err(store::incomplete_install_message());
  // The output folder is opened once for this run: the conversion, the
  // program's folder and the files it wrote are all taken from what was
  // opened. The program starts in that folder and reads the recording this
  // call opened, so a link changed meanwhile leads it nowhere else. One that
  // cannot be used is named as the cause.
  auto opened = base::open_output_root();
  if (!opened) return base::err(opened.error().text());
  const base::OpenedRoot& out = *opened;
  auto recording = base::open_regular_named(audio_path, out);
  if (!recording && !ends_with_wav(audio_path)) return base::err(conversion_failed);
  if (!recording) {
    std::error_code ec;
    const fs::path named = fs::absolute(audio_path, ec);
    return base::err("音声ファイルが見つかりません: " + base::fs::lossy(ec ? fs::path(audio_path) : named));
  }
  if (!ends_with_wav(audio_path)) {
    auto converted = convert_to_wav(recording->get(), out);
    if (!converted) return base::err(converted.error());
    recording = std::move(*converted);
  }

  PipelineCommand command = pipeline_command("quellon.py");
  const std::string wav = base::inherited_path(recording->get(), command.options);
  const std::string folder = command.in_folder(out);
  std::vector<std::string> cli_args = {"process", "-f", wav, "--output-dir", folder};
  std::vector<std::string> script_args = {"-f", wav, "--no-slack", "--output-dir", folder};
  if (!participants.empty()) {
    cli_args.push_back("--participants=" + participants);
    script_args.push_back("--participants=" + participants);
  }
  command.add(cli_args, script_args);
  command.options.env["QUELLON_DICTIONARY_PATH"] = base::utf8::lossy(dictionary::dictionary_path().native());

  const std::string header = fmt::format("using_cli: {}\ncmd: {}\naudio: {}\n", command.using_cli,
                                         base::text::debug_quoted(base::utf8::lossy(command.argv.front())), audio_path);
  write_debug_log(header);

  const FolderSnapshot before = FolderSnapshot::take(out);
  auto ran = run_pipeline_child(std::move(command), local_processing_time_limit);
  if (!ran) {
    write_debug_log(header + "SPAWN ERROR: " + ran.error());
    return base::err("処理の実行に失敗しました。");
  }
  const std::string exit = exit_text(*ran);
  const std::string out_text = base::utf8::lossy(ran->out);
  const std::string err_text = base::utf8::lossy(ran->err);
  write_debug_log(header + "exit: " + exit + "\n\n--- stdout ---\n" + out_text + "\n--- stderr ---\n" + err_text);
  auto log = persist_subprocess_log(audio_path, header, exit, out_text, err_text);

  if (!ran->status.success()) {
    if (ran->timed_out) base::log::warn("[process_meeting] the processing program ran out of time and was stopped");
    return base::err(process_failure_message(err_text, log ? base::utf8::lossy(log->native()) : std::string()));
  }

  auto transcripts = run_files(out, before, is_transcript_name);
  if (!transcripts) return base::err("出力フォルダの読み込みに失敗しました。");
  auto summaries = run_files(out, before, is_summary_name);
  if (!summaries) return base::err("出力フォルダの読み込みに失敗しました。");
  // Runs started together write into one folder at the same time, so the
  // newest file there may be another run's: the names this run reports are
  // its own. The newest is kept for a program that reports none.
  const RunFile* transcript = pick_process_file(*transcripts, ran->out, folder);
  if (!transcript) return base::err("文字起こしファイルが見つかりません");
  const RunFile* summary = pick_process_file(*summaries, ran->out, folder);
  if (!summary) return base::err("要約ファイルが見つかりません");

  const auto read_run_file = [&](const RunFile& file) -> base::Result<std::string> {
    auto fd = out.open_regular(file.name);
    if (!fd) return base::err(base::fs::errno_text(fd.error()));
    return base::fs::read_fd(fd->get());
  };
  auto transcript_text = read_run_file(*transcript);
  if (!transcript_text) return base::err("文字起こしファイルの読み込みに失敗しました。");
  auto summary_text = read_run_file(*summary);
  if (!summary_text) return base::err("要約ファイルの読み込みに失敗しました。");
  return ProcessResult{base::utf8::lossy(*transcript_text), base::utf8::lossy(*summary_text),
                       base::utf8::lossy(transcript->path.native()), base::utf8::lossy(summary->path.native())};
}

}  // namespace processing
