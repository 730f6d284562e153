#pragma once
// The meeting store's files and the operations behind the UI's commands:
// the meeting and folder lists, transcript and summary files, the UI's two
// bookkeeping files, and the removal of a deleted meeting's files from the
// output folder.
//
// Paths that come from the UI are confined: reads only inside the data folder,
// writes only directly in the output folder under the names the application
// gives those files. A refused path fails with the command's own text.
//
// A command that works in the output folder opens it once per use by its
// rule (base::open_output_root) and works beneath what it opened; when the
// folder's link leads nowhere or to a place the rule refuses, it answers
// why instead of its own failure.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/large_text.hpp"
#include "base/result.hpp"
#include "store/records.hpp"

namespace store {

namespace fs = std::filesystem;

// Largest file `read_audio_file` answers: its reply is a JSON array with one
// number per byte, up to four times the file's size.
inline constexpr std::uintmax_t read_audio_file_limit = 16 * 1024 * 1024;

// `read_all_transcripts` looks at this many of the newest transcripts and
// skips files larger than the size bound.
inline constexpr std::size_t transcripts_max_files = 300;
inline constexpr std::uintmax_t transcript_max_bytes = 400000;

base::Result<std::vector<MeetingData>> load_meetings();
// The same list as compact JSON text (what `load_meetings` answers the page),
// written record by record as the file is read, in a text of its own; the
// same failures as load_meetings.
base::Result<base::LargeText> load_meetings_compact();
base::Status<> save_meetings(const std::vector<MeetingData>& meetings);
base::Result<std::vector<FolderData>> load_folders();
// The same list as compact JSON text, as load_meetings_compact gives.
base::Result<base::LargeText> load_folders_compact();
base::Status<> save_folders(const std::vector<FolderData>& folders);

// The readers below take a path from the UI and accept it by the rule for
// paths into the data (base::open_regular_in_data): beneath the data folder
// or beneath the output folder, wherever a link has moved it.

// A file's text in the data folder, in memory of its own when large (a
// transcript can run to megabytes and be read by many calls at once).
base::Result<base::LargeText> read_transcript(const std::string& path);
base::Status<> save_transcript(const std::string& path, const std::string& content);
base::Status<> save_summary(const std::string& path, const std::string& content);
base::Result<std::vector<std::string>> read_all_transcripts();
// The texts read_all_transcripts lists, handed to `each` one at a time in
// its order, so that no more than one is held; the same failure.
base::Status<> each_recent_transcript(const std::function<void(std::string_view text)>& each);

// The line start times stored beside `transcript_<ts>.txt`; nothing for other
// names or when the file cannot be read; an error text when it is not a JSON
// array of numbers, and the rule's reason for a transcript named through an
// output folder that cannot be used.
base::Result<std::optional<std::vector<double>>> read_line_times(const std::string& transcript_path);

base::LargeText load_sync_cursor();
base::Status<> save_sync_cursor(const std::string& content);
base::LargeText load_pending_deletes();
base::Status<> save_pending_deletes(const std::string& content);

bool file_exists(const std::string& path);
// The file's bytes, in memory of their own.
base::Result<base::LargeText> read_audio_file(const std::string& path);

// The processing pipeline's clean-up of audio derived from recordings
// (preview clips, unfinished compressions): a count of files removed, or an
// error text. Run under the job registry's lock, so they must not use it.
using DerivedAudioCleanup = std::function<base::Result<std::uint32_t>(const std::vector<std::string>& recordings)>;
struct DerivedAudioCleaners {
  DerivedAudioCleanup preview_clips;
  DerivedAudioCleanup compression_temporaries;
};

// Removes the files a deleted meeting owns in the output folder, the
// converted copy of an imported recording among them, except those that
// `keep_paths` (the other meetings) still own; stops the derived-audio jobs on
// its recordings first. A path owns a recording with its two spool files, a
// summary file, or the six files of the processing run named by a run stamp,
// when it names the folder as the program spells it or by where it lies. The
// number of files removed.
base::Result<std::uint32_t> delete_meeting_files(const std::vector<std::string>& paths,
                                                 const std::vector<std::string>& keep_paths,
                                                 const DerivedAudioCleaners& cleaners = {});

}  // namespace store
