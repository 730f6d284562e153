/*
 * Converts RecordingNotification to and from JSON, and StartRecordingResult to JSON. Writing emits
 * every key, with null for each absent optional. Reading accepts either an object with named keys
 * or a four-element array in field order. Both forms go through read_fields, which checks each
 * value's type and throws std::invalid_argument naming the key.
 */
#include "recording/app_state.hpp"

#include <limits>
#include <string>
#include <stdexcept>

namespace recording {

namespace {

using Json = base::json::Ordered;

template <class T>
Json or_null(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

// The message reads, for example: invalid type for `startedAt`: expected i64.
[[noreturn]] void invalid(const char* key, const char* expected) {
  throw std::invalid_argument(std::string("invalid type for `") + key + "`: expected " + expected);
}

void read_fields(const Json& recording, const Json* started, const Json* source, const Json* speakers,
                 RecordingNotification& out) {
  // recording is checked before out is reset, so a bad flag leaves the target untouched; a failure
  // on a later field leaves it reset and partly filled.
  if (!recording.is_boolean()) invalid("recording", "a boolean");
  out = {};
  out.recording = recording.get<bool>();
  if (started && !started->is_null()) {
    if (!started->is_number_integer()) invalid("startedAt", "i64");
    // An integer held as unsigned above the int64 maximum, such as 2^63, cannot fit, so it is
    // refused rather than read as a negative number.
    if (started->is_number_unsigned() &&
        started->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      invalid("startedAt", "i64");
    out.startedAt = started->get<std::int64_t>();
  }
  if (source && !source->is_null()) {
    if (!source->is_string()) invalid("source", "a string");
    out.source = source->get<std::string>();
  }
  if (speakers && !speakers->is_null()) {
    // Values that are not unsigned integers, such as -1 or 2.5, are refused, as is 4294967296, one
    // past the u32 maximum.
    if (!speakers->is_number_unsigned() || speakers->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
      invalid("numSpeakers", "u32");
    out.numSpeakers = static_cast<std::uint32_t>(speakers->get<std::uint64_t>());
  }
}

}  // namespace

bool operator==(const RecordingNotification& a, const RecordingNotification& b) {
  return a.recording == b.recording && a.startedAt == b.startedAt && a.source == b.source &&
         a.numSpeakers == b.numSpeakers;
}

void to_json(Json& out, const RecordingNotification& v) {
  out = Json::object();
  out["recording"] = v.recording;
  out["startedAt"] = or_null(v.startedAt);
  out["source"] = or_null(v.source);
  out["numSpeakers"] = or_null(v.numSpeakers);
}

void from_json(const Json& in, RecordingNotification& v) {
  if (in.is_array()) {
    // An array of any other length is refused, so [true] alone is not read as a notification with
    // null fields.
    if (in.size() != 4)
      throw std::invalid_argument("invalid length " + std::to_string(in.size()) +
                                  ", expected struct RecordingNotification with 4 elements");
    // Passing the array slots as pointers lets both forms share read_fields; a JSON null in a slot
    // reads like a missing key.
    read_fields(in[0], &in[1], &in[2], &in[3], v);
    return;
  }
  if (!in.is_object()) throw std::invalid_argument("invalid type: expected struct RecordingNotification");
  auto find = [&](const char* key) -> const Json* {
    auto it = in.find(key);
    return it == in.end() ? nullptr : &*it;
  };
  const Json* recording = find("recording");
  // Only recording is required. Other missing keys arrive as null pointers and stay absent, and
  // unknown keys are ignored.
  if (!recording) throw std::invalid_argument("missing field `recording`");
  read_fields(*recording, find("startedAt"), find("source"), find("numSpeakers"), v);
}

void to_json(Json& out, const StartRecordingResult& v) {
  out = Json::object();
  out["audioPath"] = v.audioPath;
  out["audioLayout"] = or_null(v.audioLayout);
  out["systemAudioState"] = v.systemAudioState;
}

}  // namespace recording
