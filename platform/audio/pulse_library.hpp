#pragma once
// PulseAudio's client libraries, loaded on first use (base/loaded_library):
// recording, the microphone and the dictation sounds need them, an idle
// program does not. A missing library fails the action that wanted sound
// with a text naming it.
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include "base/loaded_library.hpp"

namespace platform::audio {

#define QUELLON_PULSE_FUNCTIONS(X) \
  X(pa_channel_map_init_extend) \
  X(pa_context_connect) \
  X(pa_context_disconnect) \
  X(pa_context_errno) \
  X(pa_context_get_server_info) \
  X(pa_context_get_sink_info_by_name) \
  X(pa_context_get_source_info_list) \
  X(pa_context_get_state) \
  X(pa_context_new_with_proplist) \
  X(pa_context_set_state_callback) \
  X(pa_context_set_subscribe_callback) \
  X(pa_context_subscribe) \
  X(pa_context_unref) \
  X(pa_operation_get_state) \
  X(pa_operation_unref) \
  X(pa_proplist_free) \
  X(pa_proplist_gets) \
  X(pa_proplist_new) \
  X(pa_proplist_sets) \
  X(pa_stream_connect_record) \
  X(pa_stream_disconnect) \
  X(pa_stream_drop) \
  X(pa_stream_get_state) \
  X(pa_stream_new) \
  X(pa_stream_peek) \
  X(pa_stream_readable_size) \
  X(pa_stream_set_read_callback) \
  X(pa_stream_set_state_callback) \
  X(pa_stream_unref) \
  X(pa_strerror) \
  X(pa_threaded_mainloop_free) \
  X(pa_threaded_mainloop_get_api) \
  X(pa_threaded_mainloop_in_thread) \
  X(pa_threaded_mainloop_lock) \
  X(pa_threaded_mainloop_new) \
  X(pa_threaded_mainloop_signal) \
  X(pa_threaded_mainloop_start) \
  X(pa_threaded_mainloop_stop) \
  X(pa_threaded_mainloop_unlock) \
  X(pa_threaded_mainloop_wait)

struct PulseApi {
  QUELLON_LIBRARY_TABLE(QUELLON_PULSE_FUNCTIONS)
};

// The simple API serves the short sounds played without a context of ours.
#define QUELLON_PULSE_SIMPLE_FUNCTIONS(X) X(pa_simple_new) X(pa_simple_write) X(pa_simple_drain) X(pa_simple_free)

struct PulseSimpleApi {
  QUELLON_LIBRARY_TABLE(QUELLON_PULSE_SIMPLE_FUNCTIONS)
};

inline constexpr const char* pulse_library_file = "libpulse.so.0";
inline constexpr const char* pulse_simple_library_file = "libpulse-simple.so.0";

inline base::Result<const PulseApi*> pulse_library() {
  return base::loaded_library::table<PulseApi>(pulse_library_file);
}

// The simple API together with libpulse, which its error texts come from.
struct PulseSimple {
  const PulseApi& pulse;
  const PulseSimpleApi& simple;
};

inline base::Result<PulseSimple> pulse_simple_library() {
  auto pulse = pulse_library();
  if (!pulse) return base::err(pulse.error());
  auto simple = base::loaded_library::table<PulseSimpleApi>(pulse_simple_library_file);
  if (!simple) return base::err(simple.error());
  return PulseSimple{**pulse, **simple};
}

}  // namespace platform::audio
