/*
 * Defines the JSON field tables of the four store records and the store's list readers and writers
 * built on base::json_record. Lists are read from text or from an already parsed value, and
 * written compact or pretty. compact_from turns list text into compact text record by record,
 * without building the whole vector. from_json and to_json connect the records to the json
 * library, throwing on bad input. meetings_file_text checks how deeply each previousVersion nests
 * before rendering, so that a saved file stays readable within the reader's max_depth.
 */
#include "store/records.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

#include <fmt/format.h>

#include "base/large_text.hpp"

namespace base::json_record {

using store::FolderData;
using store::MeetingCapture;
using store::MeetingData;
using store::ParticipantData;

// The tables fix the member order of both renderings; `true` marks the keys a
// record must have when it is read.
template <>
const Schema& schema_for<MeetingCapture>() {
  // The member pointers bind each key to its field at compile time; the order in this array is the
  // order in which the keys are written.
  static constexpr std::array fields{
      field<&MeetingCapture::path>("path", true),
      field<&MeetingCapture::elapsedSec>("elapsedSec", true),
  };
  // A function-local static: it is built once, on the first call, and the returned reference stays
  // valid for the rest of the program.
  static const Schema schema{"struct MeetingCapture", fields};
  return schema;
}

template <>
const Schema& schema_for<ParticipantData>() {
  static constexpr std::array fields{
      field<&ParticipantData::id>("id", true),
      field<&ParticipantData::name>("name", true),
      field<&ParticipantData::originalName>("originalName", true),
      field<&ParticipantData::ambiguousCandidates>("ambiguousCandidates"),
      field<&ParticipantData::suggestedName>("suggestedName"),
      field<&ParticipantData::noName>("noName"),
  };
  static const Schema schema{"struct ParticipantData", fields};
  return schema;
}

template <>
const Schema& schema_for<MeetingData>() {
  // Only the first seven keys are required, so a record that lacks any later key is still read.
  static constexpr std::array fields{
      field<&MeetingData::id>("id", true),
      field<&MeetingData::title>("title", true),
      field<&MeetingData::date>("date", true),
      field<&MeetingData::duration>("duration", true),
      field<&MeetingData::audioPath>("audioPath", true),
      field<&MeetingData::status>("status", true),
      field<&MeetingData::participants>("participants", true),
      field<&MeetingData::summaryMarkdown>("summaryMarkdown"),
      field<&MeetingData::transcriptPath>("transcriptPath"),
      field<&MeetingData::summaryPath>("summaryPath"),
      field<&MeetingData::embeddingsPath>("embeddingsPath"),
      field<&MeetingData::errorMessage>("errorMessage"),
      field<&MeetingData::folderId>("folderId"),
      field<&MeetingData::notes>("notes"),
      field<&MeetingData::captures>("captures"),
      field<&MeetingData::transcribedLocally>("transcribedLocally"),
      field<&MeetingData::summaryError>("summaryError"),
      field<&MeetingData::source>("source"),
      field<&MeetingData::cloudRecordingId>("cloudRecordingId"),
      field<&MeetingData::userRequestedProcessing>("userRequestedProcessing"),
      field<&MeetingData::recordingType>("recordingType"),
      field<&MeetingData::audioLayout>("audioLayout"),
      field<&MeetingData::autoTitleFrom>("autoTitleFrom"),
      field<&MeetingData::numSpeakers>("numSpeakers"),
      field<&MeetingData::pendingRetries>("pendingRetries"),
      field<&MeetingData::nextRetryAt>("nextRetryAt"),
      field<&MeetingData::transcriptUpdatedAt>("transcriptUpdatedAt"),
      field<&MeetingData::accountUid>("accountUid"),
      field<&MeetingData::syncedUpdatedAt>("syncedUpdatedAt"),
      field<&MeetingData::previousVersion>("previousVersion"),
  };
  static const Schema schema{"struct MeetingData", fields};
  return schema;
}

template <>
const Schema& schema_for<FolderData>() {
  static constexpr std::array fields{
      field<&FolderData::id>("id", true),
      field<&FolderData::name>("name", true),
      field<&FolderData::accountUid>("accountUid"),
  };
  static const Schema schema{"struct FolderData", fields};
  return schema;
}

}  // namespace base::json_record

namespace store {

namespace jr = base::json_record;

namespace {

// Nesting of arrays and objects in `value` (a scalar is 0), without recursion,
// so that even an absurdly deep value cannot exhaust the stack.
std::size_t nesting(const base::json::Sorted& value) {
  // Traced for {"a":[1]}: the object pops at level 0 and sets deepest to 1, the array pops at
  // level 1 and sets it to 2, and the scalar 1 is skipped, giving 2.
  std::size_t deepest = 0;
  std::vector<std::pair<const base::json::Sorted*, std::size_t>> todo{{&value, 0}};
  while (!todo.empty()) {
    auto [v, level] = todo.back();
    todo.pop_back();
    // Scalars add no level and have no children to push.
    if (!v->is_structured()) continue;
    deepest = std::max(deepest, level + 1);
    for (const auto& child : *v) todo.emplace_back(&child, level + 1);
  }
  return deepest;
}

}  // namespace

// Both overloads of each reader share one schema and differ only in whether parsing happens here
// or was done by the caller.
base::Result<std::vector<MeetingData>> read_meetings(std::string_view text) {
  return jr::read_list_text<MeetingData>(text);
}
base::Result<std::vector<MeetingData>> read_meetings(const base::json::Ordered& value) {
  return jr::read_list_value<MeetingData>(value);
}
base::Result<std::vector<FolderData>> read_folders(std::string_view text) {
  return jr::read_list_text<FolderData>(text);
}
base::Result<std::vector<FolderData>> read_folders(const base::json::Ordered& value) {
  return jr::read_list_value<FolderData>(value);
}

// The false flag selects compact output; the pretty writers below pass true.
std::string meetings_compact(const std::vector<MeetingData>& meetings) { return jr::write_list(meetings, false); }
namespace {

// The list of R in `text` as compact text, written as it is read.
template <class R>
base::Result<base::LargeText> compact_from(std::string_view text) {
  // The reader asks for room for each record once the one before it is
  // whole (checked to its end), so that one is written then, into the same
  // slot's text; the last one once the list has been read.
  struct Rewrite {
    base::LargeText out;
    R record;
    bool holds = false;  // `record` is a whole one not yet written
    std::string one;
    void write_held() {
      if (!holds) return;
      one.clear();
      // Right after "[" the size is 1, so the first record gets no comma and every later one is
      // preceded by ",".
      if (out.size() > 1) one += ',';
      // The record is rendered into the reusable `one` buffer first, then appended to `out` in one
      // step.
      jr::Writer(one, false).record(jr::schema_for<R>(), &record);
      out += one;
      holds = false;
    }
  } rewrite;
  // Reserving the input length is an estimate only; a longer output still grows as usual.
  rewrite.out.reserve(text.size());  // the pretty file is about as long: no growing on the way
  rewrite.out += "[";
  // The callback returns the slot for the next record; before reusing that slot it writes out the
  // record already held, and then resets it so no fields carry over.
  auto read = jr::read_text(text, jr::Target{&jr::schema_for<R>(), &rewrite, [](void* state) -> void* {
                                               auto& r = *static_cast<Rewrite*>(state);
                                               r.write_held();
                                               r.record = R{};
                                               r.holds = true;
                                               return &r.record;
                                             }});
  // On a read error the partial compact text is dropped and only the reader's message is returned.
  if (!read) return base::err(read.error());
  // The last record is never followed by a callback, so it is written here after a successful
  // read.
  rewrite.write_held();
  rewrite.out += "]";
  return std::move(rewrite.out);
}

}  // namespace

base::Result<base::LargeText> meetings_compact_from(std::string_view text) { return compact_from<MeetingData>(text); }
base::Result<base::LargeText> folders_compact_from(std::string_view text) { return compact_from<FolderData>(text); }
std::string meetings_pretty(const std::vector<MeetingData>& meetings) { return jr::write_list(meetings, true); }
std::string folders_pretty(const std::vector<FolderData>& folders) { return jr::write_list(folders, true); }

namespace {

template <class R>
void read_one_value(const base::json::Ordered& value, R& out) {
  // Reading into a fresh record leaves `out` unchanged when the read fails.
  R record{};
  // The json library's from_json hook cannot return an error, so the reader's message travels in a
  // runtime_error.
  if (auto r = jr::read_value(value, jr::record_target(record)); !r) throw std::runtime_error(r.error());
  out = std::move(record);
}

}  // namespace

// Every record type goes through the same schema-driven reader and writer, so these hooks and the
// list functions produce the same keys.
void from_json(const base::json::Ordered& value, MeetingData& out) { read_one_value(value, out); }
void from_json(const base::json::Ordered& value, ParticipantData& out) { read_one_value(value, out); }
void from_json(const base::json::Ordered& value, MeetingCapture& out) { read_one_value(value, out); }
void from_json(const base::json::Ordered& value, FolderData& out) { read_one_value(value, out); }
void to_json(base::json::Ordered& out, const MeetingData& value) { out = jr::to_ordered(value); }
void to_json(base::json::Ordered& out, const ParticipantData& value) { out = jr::to_ordered(value); }
void to_json(base::json::Ordered& out, const MeetingCapture& value) { out = jr::to_ordered(value); }
void to_json(base::json::Ordered& out, const FolderData& value) { out = jr::to_ordered(value); }

base::Result<std::string> meetings_file_text(const std::vector<MeetingData>& meetings) {
  // The list is level 1 and a record level 2, so a previousVersion may use
  // the remaining levels.
  constexpr std::size_t room = jr::max_depth - 2;
  // Every meeting is checked before any text is made; the first one that nests too deeply names
  // the meeting in the error, and nothing is rendered.
  for (const MeetingData& m : meetings) {
    if (m.previousVersion && nesting(*m.previousVersion) > room) {
      return base::err(fmt::format("previousVersion of meeting {} nests deeper than {} levels", m.id, jr::max_depth));
    }
  }
  return meetings_pretty(meetings);
}

}  // namespace store
