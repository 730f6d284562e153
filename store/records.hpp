#pragma once
// The meeting, participant, capture and folder records of meetings.json and
// folders.json, their two JSON renderings and their strict readers.
//
// Compact text (no whitespace) answers the UI; pretty text (two spaces a level)
// is what the files hold. Members come out in the order of the field tables in
// records.cpp; optional members only when they hold a value, never as null.
// One bad record makes a whole list unreadable.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/json_record.hpp"
#include "base/result.hpp"

namespace base {
class LargeText;
}

namespace store {

struct MeetingCapture {
  std::string path;
  double elapsedSec = 0;
};

struct ParticipantData {
  std::string id;
  std::string name;
  std::string originalName;
  std::optional<std::vector<std::string>> ambiguousCandidates;
  std::optional<std::string> suggestedName;
  std::optional<bool> noName;
};

struct MeetingData {
  std::string id;
  std::string title;
  std::string date;
  std::string duration;
  std::string audioPath;
  std::string status;
  std::vector<ParticipantData> participants;
  std::optional<std::string> summaryMarkdown;
  std::optional<std::string> transcriptPath;
  std::optional<std::string> summaryPath;
  std::optional<std::string> embeddingsPath;
  std::optional<std::string> errorMessage;
  std::optional<std::string> folderId;
  std::optional<std::string> notes;
  std::optional<std::vector<MeetingCapture>> captures;
  std::optional<bool> transcribedLocally;
  std::optional<std::string> summaryError;
  std::optional<std::string> source;
  std::optional<std::string> cloudRecordingId;
  std::optional<bool> userRequestedProcessing;
  std::optional<std::string> recordingType;
  std::optional<std::string> audioLayout;
  std::optional<std::string> autoTitleFrom;
  std::optional<std::uint32_t> numSpeakers;
  std::optional<std::uint32_t> pendingRetries;
  std::optional<std::int64_t> nextRetryAt;
  std::optional<std::int64_t> transcriptUpdatedAt;
  std::optional<std::string> accountUid;
  std::optional<std::int64_t> syncedUpdatedAt;
  // Opaque; never null. Its members are written in byte order.
  std::optional<base::json::Sorted> previousVersion;
};

struct FolderData {
  std::string id;
  std::string name;
  std::optional<std::string> accountUid;
};

// Readers of whole lists: from file text (one JSON value followed only by
// whitespace, at most 127 levels deep) and from a command argument that the
// shell has already parsed.
base::Result<std::vector<MeetingData>> read_meetings(std::string_view text);
base::Result<std::vector<MeetingData>> read_meetings(const base::json::Ordered& value);
base::Result<std::vector<FolderData>> read_folders(std::string_view text);
base::Result<std::vector<FolderData>> read_folders(const base::json::Ordered& value);

// Writers. They cannot fail.
std::string meetings_compact(const std::vector<MeetingData>& meetings);
// The list in meetings.json's `text` as compact text, written as it is read:
// the bytes meetings_compact gives for read_meetings' list, without the list
// ever held at once, in a text of its own (the answer to a large list).
base::Result<base::LargeText> meetings_compact_from(std::string_view text);
// The same for folders.json: the bytes of read_folders' list as compact JSON.
base::Result<base::LargeText> folders_compact_from(std::string_view text);
std::string meetings_pretty(const std::vector<MeetingData>& meetings);
std::string folders_pretty(const std::vector<FolderData>& folders);

// The pretty text for meetings.json, refused when a `previousVersion` nests so
// deeply that the file would exceed the readers' 127 levels: such a file could
// not be loaded again. The save turns the error into its own failure text.
base::Result<std::string> meetings_file_text(const std::vector<MeetingData>& meetings);

// The JSON conversions the IPC dispatcher uses for command arguments and
// results. `from_json` reads by the strict rules above and throws
// std::runtime_error carrying the reader's message.
void from_json(const base::json::Ordered& value, MeetingData& out);
void from_json(const base::json::Ordered& value, ParticipantData& out);
void from_json(const base::json::Ordered& value, MeetingCapture& out);
void from_json(const base::json::Ordered& value, FolderData& out);
void to_json(base::json::Ordered& out, const MeetingData& value);
void to_json(base::json::Ordered& out, const ParticipantData& value);
void to_json(base::json::Ordered& out, const MeetingCapture& value);
void to_json(base::json::Ordered& out, const FolderData& value);

// Single records and lists of any of the four types go through the generic
// readers and writers of base/json_record.hpp, for example
// `base::json_record::write_record(meeting, /*pretty=*/false)` or
// `base::json_record::read_list_text<ParticipantData>(text)`.

}  // namespace store

namespace base::json_record {
template <>
const Schema& schema_for<store::MeetingCapture>();
template <>
const Schema& schema_for<store::ParticipantData>();
template <>
const Schema& schema_for<store::MeetingData>();
template <>
const Schema& schema_for<store::FolderData>();
}  // namespace base::json_record
