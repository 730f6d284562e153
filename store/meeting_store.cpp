#include "store/meeting_store.hpp"

#include <algorithm>
#include <cerrno>
#include <array>
#include <set>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/confine.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "base/large_text.hpp"
#include "base/paths.hpp"
#include "base/utf8.hpp"
#include "store/audio_generation.hpp"
#include "store/audio_names.hpp"
#include "store/data_guard.hpp"

namespace store {

namespace {

constexpr const char* load_failed = "データの読み込みに失敗しました。";
constexpr const char* save_failed = "データの保存に失敗しました。";
constexpr const char* folders_damaged = "データファイルが破損していたため退避しました。";
constexpr const char* read_failed = "ファイルの読み込みに失敗しました。";
constexpr const char* transcript_save_failed = "文字起こしの保存に失敗しました。";
constexpr const char* summary_save_failed = "要約の保存に失敗しました。";

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The text refused paths report where a command adds an I/O error's text.
std::string refused_text() { return base::fs::errno_text(EACCES); }

// Points the user at a copy that exists: the start-up backups when one of
// meetings.json is there, else the damaged file itself where it was kept
// (still at its own name when moving it aside failed).
std::string meetings_damaged(const fs::path& kept) {
  const fs::path backups = base::paths::data_dir() / "backups";
  for (int generation = 1; generation <= 3; ++generation) {
    if (base::fs::exists_no_follow(backups / fmt::format("meetings.json.{}", generation)))
      return fmt::format("議事録データが破損していたため退避しました。{}/ から復元できます。", base::fs::lossy(backups));
  }
  const fs::path file = kept.empty() ? base::paths::data_dir() / "meetings.json" : kept;
  return fmt::format("議事録データが破損していたため退避しました。元のファイルは {} として残しています。",
                     base::fs::lossy(file));
}

std::string folders_damaged_text(const fs::path&) { return folders_damaged; }

// Reads one list file with `read` (given the file's text): missing gives
// `none`; a file that cannot be read the load failure; a file that is not
// UTF-8 or does not parse, or a FIFO or device in its place, is moved aside
// and `damaged`(where it was kept) returned, so the next save cannot
// overwrite the only copy. The file's text has memory of its own (a list file
// can be large), given back at the end.
template <class List, class Reader>
base::Result<List> load_list(const char* file, Reader read, std::string (*damaged)(const fs::path& kept), List none) {
  const fs::path path = base::paths::data_dir() / file;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return none;
  if (is_special_file(st)) return base::err(damaged(quarantine_corrupt_file(path)));
  auto text = base::fs::read_large_file(path);
  if (!text) return base::err(load_failed);
  std::optional<base::Result<List>> list;
  if (base::utf8::is_valid(text->view())) list.emplace(read(text->view()));
  if (!list || !list->ok()) return base::err(damaged(quarantine_corrupt_file(path)));
  return std::move(*list);
}

base::Status<> save_text(const fs::path& path, const std::string& text, const char* failure) {
  if (!atomic_write_text(path, text)) return base::err(failure);
  return base::ok_status();
}

// A write target from the UI: the name of an entry directly in the output
// folder opened for this use, named with `prefix` (and `suffix` when given).
std::optional<std::string> output_file_named(const base::OpenedRoot& output, const std::string& path,
                                             std::string_view prefix, std::string_view suffix) {
  auto name = output.entry_name(path);
  if (!name) return std::nullopt;
  if (!base::utf8::is_valid(*name) || !starts_with(*name, prefix) || !ends_with(*name, suffix)) return std::nullopt;
  if (name->size() < prefix.size() + suffix.size()) return std::nullopt;
  return name;
}

// Writes `content` over the entry of the output folder that `path` names,
// whole or not at all; the folder is opened once and the file replaced
// beneath what was opened, so a link changed meanwhile leads nowhere else.
base::Status<> save_output_file(const std::string& path, const std::string& content, std::string_view prefix,
                                std::string_view suffix, const char* failure) {
  auto output = base::open_output_root();
  if (!output) return base::err(output.error().reason_or(failure));
  auto name = output_file_named(*output, path, prefix, suffix);
  if (!name) return base::err(failure);
  if (!atomic_write_text_at(output->fd(), *name, content)) return base::err(failure);
  return base::ok_status();
}

// A file's text when it is UTF-8; a large one in memory of its own.
std::optional<base::LargeText> read_utf8(base::Result<base::LargeText> text) {
  if (!text || !base::utf8::is_valid(text->view())) return std::nullopt;
  return std::move(*text);
}
std::optional<base::LargeText> read_utf8(const fs::path& path) { return read_utf8(base::fs::read_large_file(path)); }
std::optional<base::LargeText> read_utf8(const base::fs::Fd& file) { return read_utf8(base::fs::read_large_fd(file.get())); }

struct TranscriptFile {
  std::string name;
  std::optional<struct timespec> modified;
  std::optional<std::uintmax_t> size;
};

bool newer_first(const TranscriptFile& a, const TranscriptFile& b) {
  if (!a.modified || !b.modified) return a.modified.has_value() && !b.modified.has_value();
  if (a.modified->tv_sec != b.modified->tv_sec) return a.modified->tv_sec > b.modified->tv_sec;
  return a.modified->tv_nsec > b.modified->tv_nsec;
}

void add_owned_names(const fs::path& path, std::set<std::string>& names) {
  const std::string name = path.filename().native();
  static constexpr std::array<std::string_view, 4> recording_prefixes = {"meeting_", "cloud_", "converted_", "upload_"};
  for (std::string_view prefix : recording_prefixes) {
    if (starts_with(name, prefix)) {
      const std::string stem = path.stem().native();
      names.insert(name);
      names.insert(stem + ".sck-system.f32");
      names.insert(stem + ".sck-mic.f32");
      return;
    }
  }
  // Summaries are written as Markdown by the pipeline; older ones are plain text.
  if (starts_with(name, "summary_") && (ends_with(name, ".txt") || ends_with(name, ".md"))) {
    names.insert(name);
    return;
  }
  if (auto ts = store::timestamp_from_generated_path(path)) {
    for (const char* pattern : {"transcript_{}.txt", "embeddings_{}.json", "line_times_{}.json",
                                "suggestions_{}.json", "speaker_samples_{}.json", "asr_cache_{}.b64"}) {
      names.insert(fmt::format(fmt::runtime(pattern), *ts));
    }
  }
}

// Adds a cleaner's count to `total`, or collects its error text.
void run_cleaner(const DerivedAudioCleanup& cleaner, const std::vector<std::string>& candidates, std::uint32_t& total,
                 std::vector<std::string>& errors) {
  if (!cleaner) return;
  auto cleaned = cleaner(candidates);
  if (cleaned) {
    total += *cleaned;
  } else {
    errors.push_back(cleaned.error());
  }
}

}  // namespace

base::Result<std::vector<MeetingData>> load_meetings() {
  return load_list("meetings.json", [](std::string_view t) { return read_meetings(t); }, meetings_damaged,
                   std::vector<MeetingData>{});
}

base::Result<base::LargeText> load_meetings_compact() {
  return load_list("meetings.json", meetings_compact_from, meetings_damaged, base::LargeText(std::string("[]")));
}

base::Status<> save_meetings(const std::vector<MeetingData>& meetings) {
  auto text = meetings_file_text(meetings);
  if (!text) return base::err(save_failed);
  return save_text(base::paths::data_dir() / "meetings.json", *text, save_failed);
}

base::Result<std::vector<FolderData>> load_folders() {
  return load_list("folders.json", [](std::string_view t) { return read_folders(t); }, folders_damaged_text,
                   std::vector<FolderData>{});
}

base::Result<base::LargeText> load_folders_compact() {
  return load_list("folders.json", folders_compact_from, folders_damaged_text, base::LargeText(std::string("[]")));
}

base::Status<> save_folders(const std::vector<FolderData>& folders) {
  return save_text(base::paths::data_dir() / "folders.json", folders_pretty(folders), save_failed);
}

base::Result<base::LargeText> read_transcript(const std::string& path) {
  auto file = base::open_regular_in_data(path, base::paths::data_dir());
  if (!file) return base::err(read_failed);
  auto text = read_utf8(*file);
  if (!text) return base::err(read_failed);
  return std::move(*text);
}

base::Status<> save_transcript(const std::string& path, const std::string& content) {
  return save_output_file(path, content, "transcript_", ".txt", transcript_save_failed);
}

base::Status<> save_summary(const std::string& path, const std::string& content) {
  return save_output_file(path, content, "summary_", "", summary_save_failed);
}

base::Status<> each_recent_transcript(const std::function<void(std::string_view text)>& each) {
  // A folder that leads nowhere, or to a place the rule refuses, is named as
  // the cause, never listed. What is listed is what was opened and checked,
  // and each file is read beneath it.
  auto output = base::open_output_root();
  if (!output) return base::err(output.error().reason_or(std::generic_category().message(output.error().error)));
  // Only the transcripts are looked at: the folder holds several files for
  // each of them.
  auto listed = base::fs::list_folder(output->fd(), true, [](std::string_view name) {
    return starts_with(name, "transcript_") && ends_with(name, ".txt");
  });
  if (!listed) return base::err(std::generic_category().message(listed.error()));
  std::vector<TranscriptFile> files;
  for (auto& entry : *listed) {
    TranscriptFile file{std::move(entry.name), std::nullopt, std::nullopt};
    if (entry.stat_ok) {
      file.modified = entry.st.st_mtim;
      file.size = static_cast<std::uintmax_t>(entry.st.st_size);
    }
    files.push_back(std::move(file));
  }
  std::stable_sort(files.begin(), files.end(), newer_first);
  if (files.size() > transcripts_max_files) files.resize(transcripts_max_files);
  for (const auto& file : files) {
    if (file.size && *file.size > transcript_max_bytes) continue;
    auto opened = output->open_regular(file.name);
    if (!opened) continue;
    if (auto text = read_utf8(*opened)) each(text->view());
  }
  return base::ok_status();
}

base::Result<std::vector<std::string>> read_all_transcripts() {
  std::vector<std::string> texts;
  auto listed = each_recent_transcript([&](std::string_view text) { texts.emplace_back(text); });
  if (!listed) return base::err(listed.error());
  return texts;
}

base::Result<std::optional<std::vector<double>>> read_line_times(const std::string& transcript_path) {
  const auto failure = [](const std::string& why) {
    return base::err(fmt::format("行の時刻の読み込みに失敗しました ({})", why));
  };
  const fs::path path(transcript_path);
  const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  const fs::path data = base::paths::data_dir();
  // The rule's folders are opened once for this read; a transcript named
  // through an output folder that cannot be used is answered with why.
  const base::DataRoots rule = base::open_data_roots(data);
  if (auto why = rule.output_reason(); why && base::spelled_through(path, data / base::paths::output_folder_name))
    return base::err(*why);
  auto opened_folder = rule.open(folder, O_PATH | O_DIRECTORY);
  if (!opened_folder && opened_folder.error() == EACCES) return failure(refused_text());
  if (!opened_folder) return std::optional<std::vector<double>>{};
  const std::string name = path.filename().native();
  if (!base::utf8::is_valid(name) || name.size() < 15 || !starts_with(name, "transcript_") || !ends_with(name, ".txt")) {
    return std::optional<std::vector<double>>{};
  }
  const std::string stamp = name.substr(11, name.size() - 15);
  const fs::path sibling = folder / fmt::format("line_times_{}.json", stamp);
  auto file = rule.open_regular(sibling);
  if (!file && file.error() == EACCES) return failure(refused_text());
  if (!file) return std::optional<std::vector<double>>{};
  auto text = read_utf8(*file);
  if (!text) return std::optional<std::vector<double>>{};
  auto value = base::json::parse(text->view());
  if (!value) return failure(value.error());
  if (!value->is_array()) return failure(fmt::format("expected an array of numbers, found {}", base::json::describe(*value)));
  std::vector<double> times;
  times.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_number()) {
      return failure(fmt::format("expected an array of numbers, found {} in it", base::json::describe(element)));
    }
    times.push_back(element.get<double>());
  }
  return std::optional<std::vector<double>>(std::move(times));
}

base::LargeText load_sync_cursor() {
  return read_utf8(base::paths::data_dir() / "sync_cursor.json").value_or(base::LargeText(std::string("{}")));
}

base::Status<> save_sync_cursor(const std::string& content) {
  return atomic_write_text(base::paths::data_dir() / "sync_cursor.json", content);
}

base::LargeText load_pending_deletes() {
  return read_utf8(base::paths::data_dir() / "pending_deletes.json").value_or(base::LargeText(std::string("[]")));
}

base::Status<> save_pending_deletes(const std::string& content) {
  return atomic_write_text(base::paths::data_dir() / "pending_deletes.json", content);
}

bool file_exists(const std::string& path) { return base::confine_to_data(path, base::paths::data_dir()).has_value(); }

base::Result<base::LargeText> read_audio_file(const std::string& path) {
  const auto failure = [](const std::string& why) { return base::err(fmt::format("音声ファイルの読み込みに失敗: {}", why)); };
  const base::DataRoots rule = base::open_data_roots(base::paths::data_dir());
  auto file = rule.open_regular(path);
  if (!file) {
    // An output folder that leads nowhere or is refused is the cause to name.
    if (auto why = rule.output_reason()) return base::err(*why);
    return failure(base::fs::errno_text(file.error()));
  }
  struct stat st;
  if (::fstat(file->get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > read_audio_file_limit) {
    return failure(base::fs::errno_text(EFBIG));
  }
  auto bytes = base::fs::read_large_fd(file->get());
  if (!bytes) return failure(bytes.error());
  // A file that grew past the bound between the size check and the read.
  if (bytes->size() > read_audio_file_limit) return failure(base::fs::errno_text(EFBIG));
  return std::move(*bytes);
}

namespace {

// The names owned by `paths` that lie directly in the output folder, named
// as the program spells it or by where it lies (`real`, when known).
std::set<std::string> owned_names_in(const std::vector<std::string>& paths, const fs::path& spelled,
                                     const std::optional<fs::path>& real) {
  const bool has_real = real && !base::same_folder_lexically(*real, spelled);
  std::set<std::string> names;
  for (const auto& text : paths) {
    if (text.empty()) continue;
    const fs::path path(text);
    if (!path.has_filename()) continue;
    const fs::path folder = path.parent_path();
    if (!base::same_folder_lexically(folder, spelled) && !(has_real && base::same_folder_lexically(folder, *real)))
      continue;
    if (!base::utf8::is_valid(path.filename().native())) continue;
    add_owned_names(path, names);
  }
  return names;
}

// The same for the output folder as opened for this use, or as spelled when
// it could not be.
std::set<std::string> owned_names_in(const std::vector<std::string>& paths,
                                     const base::Result<base::OpenedRoot, base::OutputRootError>& output) {
  if (!output) return owned_names_in(paths, base::paths::output_dir_spelled(), std::nullopt);
  return owned_names_in(paths, output->spelled(), output->real());
}

}  // namespace

base::Result<std::uint32_t> delete_meeting_files(const std::vector<std::string>& paths,
                                                 const std::vector<std::string>& keep_paths,
                                                 const DerivedAudioCleaners& cleaners) {
  namespace jobs = store::audio_generation;
  // The output folder is opened once for the deletion, by the rule every
  // path into the data follows (base/confine.hpp): a user who moved it to
  // another disk and linked it back deletes a meeting's files where they now
  // are, as the writers put them there; a link that leads to a place the rule
  // refuses, or nowhere, deletes nothing and is named as the cause.
  auto output = base::open_output_root();
  auto keep = owned_names_in(store::with_audio_siblings(keep_paths), output);
  auto owned = owned_names_in(store::with_audio_siblings(paths), output);
  // An imported recording's converted copy is named from the recording
  // itself, wherever that is; only the name is taken from it, and that name
  // is removed in the output folder alone. Naming a file resolves its path
  // and hashes it, so the kept meetings' copies are named only once a copy
  // this deletion would remove is found in the folder.
  for (const auto& path : paths) {
    if (auto name = store::converted_copy_name(path)) owned.insert(std::move(*name));
  }
  std::optional<std::set<std::string>> kept_copies;
  const auto kept_copy = [&](const std::string& name) {
    if (!kept_copies) {
      kept_copies.emplace();
      for (const auto& path : keep_paths) {
        if (auto kept = store::converted_copy_name(path)) kept_copies->insert(std::move(*kept));
      }
    }
    return kept_copies->count(name) > 0;
  };
  // Recordings that a kept meeting shares (a twin counts as the same).
  const auto keep_keys = jobs::source_keys(keep_paths);
  const std::set<fs::path> kept_sources(keep_keys.begin(), keep_keys.end());
  std::vector<std::string> candidates;
  for (const auto& path : paths) {
    if (!path.empty() && !kept_sources.count(jobs::source_key(path))) candidates.push_back(path);
  }
  return jobs::with_deletion(candidates, [&]() -> base::Result<std::uint32_t> {
    std::uint32_t total = 0;
    std::vector<std::string> errors;
    run_cleaner(cleaners.preview_clips, candidates, total, errors);
    run_cleaner(cleaners.compression_temporaries, candidates, total, errors);
    // The names are single components removed relative to the folder's
    // descriptor, so a link planted inside the folder is unlinked itself and
    // never followed, and the link `output` in the data folder is never a
    // name removed here.
    for (const auto& name : owned) {
      if (keep.count(name)) continue;
      if (!output) {
        errors.push_back(output.error().reason_or(fmt::format("議事録のファイルを削除できませんでした ({})",
                                                              std::generic_category().message(output.error().error))));
        break;
      }
      const int folder = output->fd();
      if (name.starts_with("converted_")) {
        struct stat st {};
        if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) continue;
        if (kept_copy(name)) continue;
      }
      // Removes the entry itself: a link in the output folder is unlinked,
      // never followed.
      if (const int error = base::fs::remove_entry(folder, name); error == 0) {
        ++total;
      } else if (error != ENOENT) {
        errors.push_back(fmt::format("議事録のファイルを削除できませんでした ({})", std::generic_category().message(error)));
      }
    }
    if (!errors.empty()) return base::err(fmt::format("{}", fmt::join(errors, "\n")));
    return total;
  });
}

}  // namespace store
