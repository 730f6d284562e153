#pragma once
// Preview clips: short mono 16 kHz WAV stretches cut out of a meeting's
// recording (WAV or FLAC) for the speaker-naming views to play. They live in
// `preview_dir()`, are reused when the same stretch is asked for again, are
// swept after a day, and are removed with their recording (its FLAC
// replacement or the meeting's deletion). Cutting runs as a derived-audio job,
// so deleting the meeting stops it.
//
// The recording may lie anywhere (an imported file), but it must be an
// existing regular file named by an absolute path; ffmpeg reads it as a local
// file only. One named through the output folder is read below that folder
// by its rule: a link there that leads nowhere or must not be used is
// answered with why. What is written stays in the preview folder, mode 0600.
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "recording/audio_tools.hpp"
#include "store/audio_generation.hpp"

namespace recording {

inline constexpr const char* preview_range_message = "試聴の区間が正しくありません";
inline constexpr const char* preview_cut_failed_message = "音声の切り出しに失敗しました";
// A clip needs more than a bare WAV header to be played.
inline constexpr std::uint64_t wav_header_bytes = 44;
inline constexpr std::uint64_t preview_max_age_secs_per_clip = 86400;
inline constexpr double preview_max_seconds = 30;

// Counts clip attempts, so concurrent cuts of one stretch never share a
// temporary.
extern std::atomic<std::uint64_t> CLIP_SEQ;

// "clip_" + the SipHash-1-3 (keys 0) of the path's UTF-8 bytes followed by
// 0xFF, as 16 lower-case hex digits, + "_". The text is hashed as given.
std::string preview_clip_prefix(const std::string& path);

// The shortest decimal that reads back as `value`, without an exponent and
// without ".0" for whole numbers.
std::string shortest_decimal(double value);

base::Result<std::string> make_preview_clip_with_job(const std::string& path, store::audio_generation::Job& job, double start,
                                                      double end, const AudioTools& tools = installed_audio_tools());

// Removes the clips of `paths` and of their .wav/.flac twins; the number
// removed, or the errors joined by line breaks.
base::Result<std::uint32_t> delete_preview_clips_for_checked(const std::vector<std::string>& paths);

// The command: a job on `audioPath`, the clip's path as the answer.
base::Result<std::string> preview_clip(const std::string& audioPath, double start, double end);

}  // namespace recording
