#pragma once
// How the files of one recording and of one processing run are named: a
// recording's .wav/.flac twin, and the run stamp shared by a run's transcript,
// embeddings, suggestions and speaker samples, and the converted copy of an
// imported recording, the copy of a recording made for its upload, and the
// private copies jobs hand their child programs.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "base/fs.hpp"
#include "base/result.hpp"

namespace store {

// Each non-empty path followed by its twin: ".flac" (any case) gives the same
// path ending ".wav", ".wav" gives ".flac"; other paths stand alone. The rest
// of the path keeps its case; duplicates stay.
std::vector<std::string> with_audio_siblings(const std::vector<std::string>& paths);

// The stamp of `transcript_<ts>.txt`, `embeddings_<ts>.json`,
// `suggestions_<ts>.json` or `speaker_samples_<ts>.json` (any extension);
// nothing for other names and for a bare prefix.
std::optional<std::string> timestamp_from_generated_path(const std::filesystem::path& path);

// The file name of the one converted copy of the recording `source`:
// `converted_<32 hex digits>.wav`, the digits from a SHA-256 of the file's
// canonical path, size and modification time. The same unchanged file always
// gives the same name (so a retry finds the copy an earlier run made, and a
// meeting's deletion can name it from the meeting's audio path); a changed or
// moved file gives another. Nothing when `source` is not an existing regular
// file.
std::optional<std::string> converted_copy_name(const std::filesystem::path& source);
// The same for the file open as `source_fd`.
std::optional<std::string> converted_copy_name(int source_fd);

// The file name of a copy of a recording made for its upload at `nanos`
// (nanoseconds since the epoch, as the writer counts them) by this process:
// `upload_<nanos>-<pid>.flac`. Named by its writer, so a copy left behind by
// a writer that was killed is removed by the start-up sweep of dead jobs'
// temporaries once that process is gone.
std::string upload_copy_name(std::int64_t nanos);

// A kind of private copy (base::fs::PrivateCopy) a job makes in the output
// folder for a child program to read: named `<prefix><pid>_<n><suffix>` by
// its writer, so a copy left behind by a writer that was killed is removed by
// the start-up sweep of dead jobs' temporaries once that process is gone.
struct PrivateCopyKind {
  std::string_view prefix;
  std::string_view suffix;
};
// The transcript a summary is made from.
inline constexpr PrivateCopyKind summary_transcript_copy{"_tmp_summarize_", ".txt"};
// The embeddings a save of the speaker profiles reads.
inline constexpr PrivateCopyKind profile_embeddings_copy{"_tmp_embeddings_", ".json"};
// The summary a notification sends.
inline constexpr PrivateCopyKind notice_summary_copy{"_tmp_notify_", ".txt"};
// Every kind: what the sweep recognises.
inline constexpr std::array private_copy_kinds{summary_transcript_copy, profile_embeddings_copy, notice_summary_copy};

// A private copy of `text` of that kind in the folder open as `dir_fd`
// (base::fs::PrivateCopy::write_at).
base::Result<base::fs::PrivateCopy> write_private_copy(int dir_fd, PrivateCopyKind kind, std::string_view text);
// The writer's pid when `name` is a private copy of one of those kinds;
// nothing for any other name.
std::optional<pid_t> private_copy_writer(std::string_view name);

}  // namespace store
