/*
 * Implements the speaker operations on one meeting's transcript: turning sample spans to and from
 * JSON, renaming a speaker label line by line in a transcript file, loading per-speaker sample
 * spans from the samples file beside an embeddings or transcript path, counting participant names
 * across stored meetings, and asking the backend for name suggestions. File access goes through an
 * output root opened once per call and handed to read_in_output and replace_in_output, so the read
 * and the write of one rename use the same opened folder. Failures end in an empty result or an
 * error text.
 */
#include "speakers/transcript_speakers.hpp"

#include <algorithm>

#include "base/fs.hpp"
#include "base/http.hpp"
#include "base/paths.hpp"
#include "base/service_config.hpp"
#include "base/text.hpp"
#include "speakers/output_paths.hpp"
#include "store/audio_names.hpp"
#include "store/data_guard.hpp"
#include "store/meeting_store.hpp"

namespace speakers {

using base::json::Ordered;

base::json::Ordered to_json(const SpeakerSampleSpan& span) {
  Ordered out = Ordered::object();
  out["start"] = span.start;
  out["end"] = span.end;
  if (span.text) out["text"] = *span.text;
  return out;
}

// Picks the three fields from either form first, then validates them in one place. In the object
// form, unknown keys are ignored. For example, [3, 4] gives start 3, end 4 and no text, and [5, 6,
// "t"] gives text "t".
base::Result<SpeakerSampleSpan> read_span(const Ordered& value) {
  SpeakerSampleSpan span;
  const Ordered *start = nullptr, *end = nullptr, *text = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("start"); it != value.end()) start = &*it;
    if (auto it = value.find("end"); it != value.end()) end = &*it;
    if (auto it = value.find("text"); it != value.end()) text = &*it;
  } else if (value.is_array() && (value.size() == 2 || value.size() == 3)) {
    start = &value[0];
    end = &value[1];
    if (value.size() == 3) text = &value[2];
  } else {
    return base::err("a span is an object or an array of two or three values");
  }
  // An object without "start" or "end" leaves the pointer null and fails here, just as a string or
  // boolean value would.
  if (!start || !start->is_number() || !end || !end->is_number()) return base::err("a span needs numeric start and end");
  span.start = start->get<double>();
  span.end = end->get<double>();
  // A null text is treated the same as a missing one in both forms, so
  // {"start":7,"end":8,"text":null} gives a span without text.
  if (text && !text->is_null()) {
    if (!text->is_string()) return base::err("a span's text is a string");
    span.text = text->get<std::string>();
  }
  return span;
}

base::json::Ordered to_json(const ParticipantCount& row) {
  Ordered out = Ordered::object();
  out["count"] = row.count;
  out["name"] = row.name;
  return out;
}

// Matches the label plus colon at the very start of each line. With old name "SPEAKER_1", the line
// "SPEAKER_10: b" is not renamed, because the character after the label is '0', not ':'. A
// fullwidth colon or a leading space also prevents a match.
std::string rename_speaker_lines(std::string_view text, std::string_view old_name, std::string_view new_name) {
  const std::string prefix = std::string(old_name) + ":";
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t eol = text.find('\n', pos);
    // The last piece runs to the end of the text. When the text ends in '\n', that piece is empty
    // and is appended as is, so the trailing break survives.
    std::string_view piece = text.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    if (piece.starts_with(prefix)) {
      out += new_name;
      out += ':';
      out += piece.substr(prefix.size());
    } else {
      out += piece;
    }
    // Breaking before adding '\n' means a newline is written only where the input had one.
    if (eol == std::string_view::npos) break;
    out += '\n';
    pos = eol + 1;
  }
  return out;
}

base::Result<std::string> rename_speaker_in_transcript(const std::string& path, const std::string& old_name,
                                                       const std::string& new_name) {
  constexpr const char* read_failed = "文字起こしの読み込みに失敗しました。";
  const std::string_view from = base::text::trim_white_space(old_name);
  const std::string_view to = base::text::trim_white_space(new_name);
  // The transcript is read and written back beneath the output folder as it
  // was opened for this rename.
  auto output = open_output_for_use(read_failed);
  if (!output) return base::err(output.error());
  auto text = read_in_output(*output, path);
  if (!text) return base::err(read_failed);
  // The file is read before this check, so a path outside the output folder is refused even when
  // nothing would be renamed. Empty or equal names return the text without writing. A label that
  // occurs nowhere still goes on to be written back.
  if (from.empty() || to.empty() || from == to) return std::move(*text);
  std::string renamed = rename_speaker_lines(*text, from, to);
  if (!replace_in_output(*output, path, renamed)) return base::err("文字起こしの保存に失敗しました。");
  return renamed;
}

namespace {

// The stamp from the candidate's file name leads to speaker_samples_<stamp>.json in the same
// folder. A non-array label or an unreadable span rejects the whole file, so the caller tries its
// next path. Out-of-range spans are only dropped: {start:-1,end:2} and [3,3] both go, and a label
// left with no spans is omitted.
std::optional<SpeakerSamples> samples_beside(const base::OpenedRoot& output, const std::string& candidate) {
  const std::filesystem::path path(candidate);
  auto stamp = store::timestamp_from_generated_path(path);
  if (!stamp || !path.has_parent_path()) return std::nullopt;
  // The samples file is read only from the output folder, where the pipeline
  // writes a run's files.
  auto text = read_in_output(output, path.parent_path() / ("speaker_samples_" + *stamp + ".json"));
  if (!text) return std::nullopt;
  auto document = base::json::parse(*text);
  if (!document || !document->is_object()) return std::nullopt;
  SpeakerSamples all;
  for (const auto& [label, spans] : document->items()) {
    if (!spans.is_array()) return std::nullopt;
    std::vector<SpeakerSampleSpan> kept;
    for (const auto& value : spans) {
      auto span = read_span(value);
      if (!span) return std::nullopt;
      if (span->start >= 0 && span->end > span->start) kept.push_back(std::move(*span));
    }
    if (!kept.empty()) all[label] = std::move(kept);
  }
  return all;
}

}  // namespace

SpeakerSamples read_speaker_samples(const std::optional<std::string>& embeddings_path,
                                    const std::optional<std::string>& transcript_path) {
  if (!embeddings_path && !transcript_path) return {};
  // Nothing to hear when the output folder cannot be used.
  auto output = base::open_output_root();
  if (!output) return {};
  // The embeddings path is tried before the transcript path. A well-formed file whose spans are
  // all dropped still ends the search, giving an empty map.
  for (const auto* candidate : {&embeddings_path, &transcript_path}) {
    if (!*candidate) continue;
    if (auto found = samples_beside(*output, **candidate)) return std::move(*found);
  }
  return {};
}

// Every occurrence counts, so a name repeated within one meeting counts twice. The map yields
// names in byte order, and the stable sort by descending count keeps that order among ties. When
// the meetings cannot be loaded, the list is empty.
std::vector<ParticipantCount> list_named_participants() {
  std::map<std::string, std::uint32_t> counts;
  if (auto meetings = store::load_meetings()) {
    for (const auto& meeting : *meetings) {
      for (const auto& participant : meeting.participants) {
        const std::string name(base::text::trim_white_space(participant.name));
        // The prefix test is case-sensitive, so a participant named "Speaker" is still counted.
        if (name.empty() || name.starts_with("SPEAKER_")) continue;
        ++counts[name];
      }
    }
  }
  std::vector<ParticipantCount> rows;
  for (auto& [name, count] : counts) rows.push_back({name, count});
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ParticipantCount& l, const ParticipantCount& r) { return l.count > r.count; });
  return rows;
}

// Posts {"transcript": ...} to the configured backend with the app token header. A send failure, a
// non-success status, a body that is not an object, or any non-string value all give the same
// empty error text.
base::Result<std::map<std::string, std::string>> identify_speakers(std::string transcript) {
  Ordered body = Ordered::object();
  body["transcript"] = std::move(transcript);
  auto request = base::http::post_json(base::service_config::backend_url() + "/api/identify-speakers",
                                       base::json::dump_compact(body));
  request.headers.push_back({"X-App-Token", base::service_config::app_token()});
  auto response = base::http::send(request);
  if (!response || !response->success()) return base::err(std::string());
  auto document = base::json::parse(response->body);
  if (!document || !document->is_object()) return base::err(std::string());
  std::map<std::string, std::string> names;
  for (const auto& [label, name] : document->items()) {
    if (!name.is_string()) return base::err(std::string());
    names[label] = name.get<std::string>();
  }
  return names;
}

}  // namespace speakers
