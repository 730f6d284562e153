#pragma once
// Replacing a finished recording's WAV by a lossless FLAC copy, once a meeting
// has been processed. The copy replaces the WAV only when it is demonstrably
// complete (non-empty, smaller, the same duration within a second, read from
// the headers where they tell it and by ffprobe where they do not),
// by one rename under the derived-audio registry, so a deletion of the meeting
// that runs meanwhile wins. Nothing but the recording and its preview clips is
// touched; the FLAC is 0600.
//
// Only recordings of the output folder are compressed (`meeting_*.wav`, a
// regular file, not a link), so what is written stays in the data folder.
// The output folder is opened once for a compression and worked beneath; a
// link that must not be used (base::open_output_root) is answered with why.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "recording/audio_tools.hpp"
#include "store/audio_generation.hpp"

namespace store {
struct DerivedAudioCleaners;
}

namespace recording {

// Counts compression attempts, so two attempts on one recording never share
// a temporary.
extern std::atomic<std::uint64_t> COMPRESS_SEQ;

// The duration ffprobe reports for `path` (seconds), run under `job` with
// `options` (where it starts, what it inherits); nothing when it cannot tell.
std::optional<double> probe_duration_secs(const std::string& path, store::audio_generation::Job& job,
                                          const std::string& ffprobe, const base::SpawnOptions& options = {});

// The duration a WAV's header gives (frames over the sample rate, the frames
// bounded by the bytes the file holds), read without a child process or an
// audio library; nothing for a file that is not a readable WAV or a link, and
// for what is left to ffprobe: WAVE_FORMAT_EXTENSIBLE and compressed formats,
// RF64, and a header whose sizes were never filled in.
std::optional<double> wav_header_duration_secs(const std::filesystem::path& path);

// The same from the file's first bytes `head` and its size.
std::optional<double> wav_duration_from_header(std::string_view head, std::uint64_t file_size);

// The duration a FLAC file's STREAMINFO gives (total samples over the sample
// rate), read without a child process, for the decision ffprobe would give:
// nothing for a file that is not a readable FLAC or a link, and for what is
// left to ffprobe: a total of 0 (never filled in), metadata that ends early
// or goes on past the first 16 KiB, anything before the "fLaC" mark.
std::optional<double> flac_header_duration_secs(const std::filesystem::path& path);

// The same from the file's first bytes `head`.
std::optional<double> flac_duration_from_header(std::string_view head);

// The FLAC path, or nothing when nothing was done (not a finished recording
// of the output folder, already compressed, a copy that failed or does not
// match); an error text when the job was cancelled or could not run, or why
// the output folder cannot be used.
base::Result<std::optional<std::string>> compress_audio_file_with_job(
    const std::string& path, store::audio_generation::Job& job, const AudioTools& tools = installed_audio_tools());

// Removes the unfinished compression outputs (`converted_<stem>.<n>-<n>.tmp.flac`)
// of the recordings `paths` (their .wav or .flac names) in the output folder;
// nothing when that folder cannot be used.
base::Result<std::uint32_t> delete_compression_temporaries_for(const std::vector<std::string>& paths);

// The command: a job on `audioPath`, the FLAC path or null as the answer.
base::Result<std::optional<std::string>> compress_finished_audio(const std::string& audioPath);

// What a meeting's deletion removes besides its files: its preview clips and
// its unfinished compressions.
store::DerivedAudioCleaners derived_audio_cleaners();

}  // namespace recording
