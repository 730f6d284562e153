// The eight exported functions: argument copies (invalid UTF-8 replaced) and
// hand-over to the bodies. Nothing may throw across the C boundary.
#define QUELLON_CLOUDKIT_BUILDING 1
#include "cloudkit_library/quellon_cloudkit.h"

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "base/utf8.hpp"
#include "cloudkit_library/events.hpp"
#include "cloudkit_library/library.hpp"
#include "cloudkit_library/poll.hpp"

namespace {

// A null pointer becomes an empty string. Otherwise bytes that are not valid UTF-8 are replaced: a
// trailing 0xFF reaches the body as U+FFFD.
std::string copy_text(const char* text) { return text == nullptr ? std::string() : base::utf8::lossy(text); }

// Unlike copy_text, this keeps null apart from "". That lets update_recording leave a field alone
// for a null argument and still replace it with an empty string.
std::optional<std::string> copy_optional(const char* text) {
  if (text == nullptr) return std::nullopt;
  return base::utf8::lossy(text);
}

// Any exception becomes code 2, the code the C side also reports for failures, so nothing unwinds
// into the C caller. The function is noexcept, so an exception that got past the catch would end
// the process.
template <class F>
std::int32_t guarded(F&& f) noexcept {
  try {
    return f();
  } catch (...) {
    return 2;
  }
}

}  // namespace

extern "C" {

int32_t quellon_cloudkit_init(void) {
  return guarded([] { return cloudkit::init_account_and_zone(); });
}

void quellon_cloudkit_poll(void) {
  try {
    cloudkit::poll_for_recordings();
  } catch (...) {
  }
}

char* quellon_cloudkit_drain_events(void) {
  try {
    auto text = cloudkit::drain_events();
    // strdup copies the text into malloc'd memory, which is why quellon_cloudkit_free_string
    // releases it with std::free. nullptr means an empty queue or a thrown exception.
    return text ? ::strdup(text->c_str()) : nullptr;
  } catch (...) {
    return nullptr;
  }
}

// std::free on null does nothing, so a null returned by drain may be passed back here.
void quellon_cloudkit_free_string(char* s) { std::free(s); }

int32_t quellon_cloudkit_fetch_audio(const char* recording_id, const char* dest_path) {
  return guarded([&] { return cloudkit::fetch_audio(copy_text(recording_id), copy_text(dest_path)); });
}

int32_t quellon_cloudkit_upload_meeting(const char* json) {
  return guarded([&] { return cloudkit::upload_meeting(copy_text(json)); });
}

int32_t quellon_cloudkit_upload_dictionary(const char* text) {
  return guarded([&] { return cloudkit::upload_dictionary(copy_text(text)); });
}

int32_t quellon_cloudkit_update_recording(const char* recording_id, const char* transcript, const char* summary) {
  return guarded([&] {
    return cloudkit::update_recording(copy_text(recording_id), copy_optional(transcript), copy_optional(summary));
  });
}

}  // extern "C"
