#pragma once
// Keeping the output folder tidy: the start-up sweep of audio that no meeting
// refers to any more, the sweep of old preview clips, and the signal-level
// check that refuses a silent recording before upload.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace recording {

namespace fs = std::filesystem;

struct SweepResult {
  std::uint32_t count = 0;
  std::uint64_t bytes = 0;
};

// Removes recordings, spool files, screen stills and intermediate audio in the
// output folder that no meeting names and that were last modified 30 days ago
// or earlier. Does nothing when meetings.json is missing, damaged or empty,
// or when the output folder cannot be used (base::open_output_root: it is
// opened once for the sweep and swept below its descriptor). Prints one
// "[orphan-sweep]" line when it removed something.
SweepResult sweep_orphan_audio();

// `<data folder>/cache/preview`, where preview clips are kept (not created).
fs::path preview_dir();

// Removes the entries of the preview folder older than `max_age_secs` whole
// seconds; entries dated in the future stay.
void sweep_preview_clips(std::uint64_t max_age_secs);

// Removes what killed jobs left in the output folder: unfinished compressions
// (`converted_<stem>.<n>-<pid>.tmp.flac`), conversions of imported
// recordings (`converted_<hash>.<n>-<pid>.tmp.wav`), the upload copies of
// recordings (`upload_<nanos>-<pid>.flac`), the private copies jobs hand their
// child programs (store::private_copy_kinds: `_tmp_summarize_<pid>_<n>.txt`
// and the like) and enrolment folders (`vp_tmp_<nanos>-<pid>`) whose owning
// process is gone (a zombie counts as gone), or that were last modified more
// than a day ago whoever owns them. A folder named without its owner
// (`vp_tmp_<nanos>`) goes only by age. An output folder that cannot be used
// is left alone. Returns how many it removed.
std::uint32_t sweep_dead_temporaries();

// The file work of the start-up hook, in order: backups of the important data
// files (`dictionary_file`: where the dictionary lives), the orphaned-audio
// sweep, the sweep of dead jobs' temporaries, and the sweep of preview clips
// older than a day.
void startup_housekeeping(const fs::path& dictionary_file);

struct SignalLevels {
  double peak_db = 0;
  double rms_db = 0;
};

// The overall peak and RMS levels (dB; -inf for digital silence) that
// ffmpeg's astats filter reports on its standard error: the last "Peak level
// dB:" and "RMS level dB:" lines, both of which must parse.
std::optional<SignalLevels> parse_astats_levels(std::string_view ffmpeg_stderr);

// Runs `ffmpeg` (the program to run; the pipeline passes its tool lookup)
// with the astats filter over the file open as `audio_fd`, which it
// inherits; nothing when it cannot run or its output lacks a level.
std::optional<SignalLevels> check_audio_signal_ffmpeg(int audio_fd, const std::string& ffmpeg = "ffmpeg");

}  // namespace recording
