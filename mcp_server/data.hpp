#pragma once
// The server's read-only view of the application's data folder: the meetings
// and project folders as records, newest first, read afresh on every call.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"

namespace mcp {

struct Participant {
  std::optional<std::string> name;
};

struct Meeting {
  std::optional<std::string> id;
  std::optional<std::string> title;
  std::optional<std::string> date;
  std::optional<std::string> duration;
  std::optional<std::string> status;
  std::vector<Participant> participants;
  std::optional<std::string> summary_markdown;
  std::optional<std::string> transcript_path;
  std::optional<std::string> folder_id;
  std::optional<std::string> notes;
};

struct Folder {
  std::optional<std::string> id;
  std::optional<std::string> name;
};

// Folder id to folder name.
using ProjectMap = std::unordered_map<std::string, std::string>;

// The data folder: QUELLON_DATA_DIR when set (used exactly as set); else
// .quellon/data under HOME, else under USERPROFILE, else under /tmp. The
// server never looks into a development tree: where it runs says nothing
// about whose data it may read. Nothing is created or checked.
std::filesystem::path resolve_data_dir();

// Parsers of the two data files' texts, kept apart from the file reads so
// their error texts can be checked on their own.
base::Result<std::vector<Meeting>> parse_meetings(std::string_view text);
base::Result<std::vector<Folder>> parse_folders(std::string_view text);

// meetings.json in the data folder, newest first (stable by date text).
base::Result<std::vector<Meeting>> read_meetings_file();
// folders.json as a project map; empty when it cannot be read.
ProjectMap read_folders_file();
ProjectMap project_map(const std::vector<Folder>& folders);

base::Result<const Meeting*> find_meeting(const std::vector<Meeting>& meetings, std::string_view id);
std::optional<std::string> project_name(const Meeting& meeting, const ProjectMap& projects);
bool matches_project(const Meeting& meeting, std::string_view filter, const ProjectMap& projects);
base::json::Sorted meeting_to_json(const Meeting& meeting, const ProjectMap& projects);

// A whole file as UTF-8 text; the error is the system's description.
base::Result<std::string> read_text_file(const std::filesystem::path& path);
// Reads a whole file into `into` (reusing its storage) without checking the
// encoding; the error is the system's description.
base::Status<> read_file_into(const std::filesystem::path& path, std::string& into);

// A meeting's transcript, read whole as UTF-8 text. Only a file beneath the
// data folder is opened (a relative path is taken from it; a link or ".."
// leading out is refused by the kernel), and only a regular file of at most
// `max_transcript_bytes` is read, checked on the opened descriptor (opened
// without blocking, so a FIFO cannot stall the server); a file of the kernel's
// pseudo file systems is no transcript either.
base::Result<std::string> read_transcript_file(const std::filesystem::path& path);
// The same without the encoding check, into `into` (reusing its storage).
base::Status<> read_transcript_into(const std::filesystem::path& path, std::string& into);
inline constexpr std::size_t max_transcript_bytes = std::size_t(64) << 20;

// The error description of a file that is not UTF-8 text.
inline constexpr std::string_view not_utf8_text = "stream did not contain valid UTF-8";

}  // namespace mcp
